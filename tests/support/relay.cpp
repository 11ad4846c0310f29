// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "support/relay.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "async/runtime.h"
#include "identity/crypto.h"
#include "servers/test_pki.h"
#include "support/certs.h"
#include "support/runtime.h"
#include "vantel/relay_client.h"

namespace tervin::testing {

namespace {
// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each chunk is written back before the next read, so a peer that reads slowly also slows the
// reading here. Both a read error and the end of the stream leave the loop, and finish() then lets
// the peer's read_to_end() complete.
asio::awaitable<void> echo_stream(quic::BiStream s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.recv.read(buf);
    if (!n || !*n) break;
    if (!co_await s.send.write_all({buf.data(), **n})) break;
  }
  (void)s.send.finish();
}

// Every stream gets its own coroutine, so a stalled one does not hold up the others. The loop ends
// when accept_bi() fails.
asio::awaitable<void> echo_streams(vantel::Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}
}  // namespace

RelayPki make_relay_pki(const std::vector<std::string>& ips) {
  RelayPki p;
  p.dir = make_temp_dir("vantel-pki");
  std::string san = "subjectAltName=DNS:localhost";
  for (auto& ip : ips) san += ",IP:" + ip;
  std::string d = p.dir;
  // The steps are chained with &&, so the first failure gives a non-zero status. The names go
  // through ext.cnf at signing time because `openssl x509 -req` does not copy extensions from the
  // request by default. The certificates expire after two days.
  std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj /CN=relay-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr "
      "-subj /CN=relay >/dev/null 2>&1 && "
      "printf '%s\\n' '" + san + "' | sed 's/^subjectAltName=/subjectAltName = /' > ext.cnf && "
      "openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out relay.pem "
      "-extfile ext.cnf >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  p.ca_pem = slurp(d + "/ca.pem");
  p.cert_path = d + "/relay.pem";
  p.key_path = d + "/relay.key";
  p.ca_der = pem_to_der(p.ca_pem);
  if (p.ca_der.empty()) throw std::runtime_error("bad CA PEM");
  return p;
}

std::unique_ptr<LabProcess> spawn_local(std::vector<std::string> argv) {
  std::string out = make_temp_dir("vantel-proc") + "/output";
  // Linux ties the parent-death signal to the thread that forked, not to the whole process. Call
  // this from a thread that outlives the child, or the child is killed when that thread ends.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A test or bench that dies must not leave its relay running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // A program that cannot be executed does not throw here; it shows up as exit status 127.
  return std::make_unique<LabProcess>(pid, out);
}

const char* relay_program() { return TERVIN_RELAY_BIN; }

void LocalRelay::start(std::vector<std::string> extra, const std::string& token, std::uint16_t fixed_port) {
  // The certificates are made once and kept across stop() and start(), so clients that trust
  // ca_der accept a restarted relay. With fixed_port 0 the system picks the port; passing the
  // earlier port keeps the url the same.
  if (pki.dir.empty()) pki = make_relay_pki({"127.0.0.1", "::1"});
  std::vector<std::string> argv{relay_program(), "--listen", "127.0.0.1:" + std::to_string(fixed_port), "--cert",
                                pki.cert_path, "--key", pki.key_path};
  if (!token.empty()) {
    token_path = pki.dir + "/tokens";
    // The temporary stream is closed at the end of this statement, so the token is in the file
    // before the relay starts.
    std::ofstream(token_path) << token << "\n";
    argv.push_back("--token-file");
    argv.push_back(token_path);
  }
  for (auto& e : extra) argv.push_back(e);
  // The new process starts before the assignment destroys an earlier one, so call stop() first
  // when reusing its port.
  proc = spawn_local(argv);
  if (!proc->wait_for_output("relay listening on 127.0.0.1:", std::chrono::seconds(5))) {
    throw std::runtime_error("relay did not start: " + proc->output());
  }
  auto o = proc->output();
  auto pos = o.find("relay listening on 127.0.0.1:");
  port = static_cast<std::uint16_t>(std::atoi(o.c_str() + pos + 29));
  url = "https://127.0.0.1:" + std::to_string(port);
}

// proc is kept, so its output can still be read afterwards. A relay that outlasts the five seconds
// is killed when proc is destroyed.
void LocalRelay::stop() {
  if (proc) {
    proc->kill(SIGTERM);
    proc->wait(std::chrono::seconds(5));
  }
}

vantel::EndpointSettings local_settings(const std::string& relay_url, const std::vector<std::uint8_t>& ca_der,
                                        const std::string& token) {
  vantel::EndpointSettings s;
  if (!relay_url.empty()) {
    wan::RelayEntry e{relay_url, std::nullopt, std::nullopt};
    if (!token.empty()) e.access_token = token;
    s.relays = std::vector<wan::RelayEntry>{e};
  }
  s.relay_tls.mode = vantel::RelayTls::Mode::CustomRoots;
  s.relay_tls.roots = {ca_der};
  // Each call makes a new key, so two calls give two endpoint identities. Reuse one settings value
  // to keep an identity.
  s.secret_key = identity::new_endpoint_key();
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  return s;
}

vantel::Endpoint bind_endpoint(vantel::EndpointSettings s) {
  auto ep = vantel::Endpoint::bind(std::move(s));
  if (!ep) throw std::runtime_error(ep.error().cause());
  return *ep;
}

asio::awaitable<void> echo_server(vantel::Endpoint ep) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    // Awaited inside the loop, so connections are accepted one at a time; one that fails is
    // skipped.
    auto conn = co_await in->accept();
    if (conn) asio::co_spawn(co_await asio::this_coro::executor, echo_streams(*conn), asio::detached);
  }
}

// c is held by reference and must outlive the awaitable, while msg is owned by the coroutine. The
// answer is read with a limit of 1 << 20, or 1,048,576 bytes.
asio::awaitable<Result<std::vector<std::uint8_t>>> round_trip(const vantel::Connection& c,
                                                              std::vector<std::uint8_t> msg) {
  auto s = co_await c.open_bi();
  if (!s) co_return std::move(s).error();
  if (auto w = co_await s->send.write_all(msg); !w) co_return std::move(w).error();
  (void)s->send.finish();
  co_return co_await s->recv.read_to_end(1 << 20);
}


// Shared between the Flooder and its detached coroutine, which may still be running when the
// Flooder is gone. stopped is atomic because the two can be on different threads.
struct Flooder::State {
  std::shared_ptr<vantel::RelayClient> client;
  std::atomic<bool> stopped{false};
};

Flooder::Flooder(const std::string& relay_url, const std::vector<std::uint8_t>& ca_der,
                 std::optional<vantel::EndpointId> to)
    : st_(std::make_shared<State>()) {
  auto key = identity::new_endpoint_key();
  // The public key has to be read before key is moved into the client below.
  const vantel::EndpointId target = to ? *to : key.public_key();
  st_->client = std::make_shared<vantel::RelayClient>(
      wan::RelayEntry{relay_url, std::nullopt, std::nullopt},
      vantel::RelayTls{vantel::RelayTls::Mode::CustomRoots, {ca_der}}, std::move(key), vantel::RelayCallbacks{});
  st_->client->start();
  asio::co_spawn(
      async::new_strand(),
      [st = st_, target]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> junk(1200, 0xa5);
        while (!st->stopped.load()) {
          // Checked on every round, so sending also pauses if the connection drops later.
          if (!st->client->connected()) {
            co_await sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          bool taken = true;
          // A burst is at most 256 packets, or 307,200 bytes, and ends at the first refusal.
          for (int i = 0; i < 256 && taken; ++i) taken = st->client->send(target, junk);
          if (taken) {
            // Yields between full bursts so that other work on the executor gets a turn.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          } else {
            co_await sleep_for(std::chrono::milliseconds(1));  // the relay is behind: its queue is full
          }
        }
      },
      asio::detached);
}

Flooder::~Flooder() { stop(); }

bool Flooder::connected() const { return st_->client->connected(); }

void Flooder::stop() {
  // exchange() lets only the first call stop the client, so an explicit stop() followed by the
  // destructor does it once. The counters stay readable because st_ still holds the client.
  if (!st_->stopped.exchange(true)) st_->client->stop();
}

std::uint64_t Flooder::packets_sent() const { return st_->client->packets_sent(); }
std::uint64_t Flooder::packets_dropped() const { return st_->client->packets_dropped(); }

}  // namespace tervin::testing
