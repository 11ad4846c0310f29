// A host or a client of a session over the relay, run inside a lab namespace
// behind a NAT router by the hole-punch lab tests (its sockets must be opened
// there). Both use the lab's STUN servers.
//   tervin_holepunch_peer host RELAY_URL CA_DER STUN,STUN,STUN
//       prints "ID <hex>", "READY"; per ping received "HOSTROUTE <label>"
//       (once its session holds a live direct path, or after 2 s)
//   tervin_holepunch_peer client RELAY_URL CA_DER STUN,STUN,STUN HOST_ID
//       prints "ROUTE <label>" once the session has a live direct path (or
//       "NODIRECT" after 15 s), then "PONG <bytes>" for a ping answered while
//       the direct connection received that many bytes, then "DONE"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "log/log.h"
#include "connect/p2p_host_fixture.h"
#include "transport/handshake.h"
#include "transport/session.h"
#include "wan/stun_probe.h"

using namespace tervin;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

vantel::EndpointSettings settings(const std::string& url, const std::string& ca) {
  auto s = tervin::testing::local_settings(url, read_file(ca));
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  return s;
}

void use_stun(const std::string& list) {
  std::vector<std::string> servers;
  std::stringstream in(list);
  for (std::string s; std::getline(in, s, ',');) servers.push_back(s);
  wan::set_stun_servers_for_testing(servers);
}

asio::awaitable<void> answer_pings(std::shared_ptr<transport::StartedSession> st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto e = co_await st->control.recv();
    if (!e) co_return;
    if (e->payload_case() != transport::ControlEnvelope::kPing) continue;
    // The direct path's reader starts before its stage puts the path into
    // the session's slot, so a ping sent over it can arrive first.
    for (int i = 0; i < 40 && !transport::live_direct_path(*st->session->direct_path); ++i) {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    say("HOSTROUTE " + transport::route_label(*st->session).label);
    transport::ControlEnvelope pong;
    pong.set_seq(e->seq());
    pong.mutable_pong()->set_timestamp_us(e->ping().timestamp_us());
    transport::enqueue_control_message(*st->session, std::move(pong));
  }
}

int run_host(const std::string& url, const std::string& ca) {
  host::testing::Device device("Lab Host");
  auto ep = vantel::Endpoint::bind(settings(url, ca));
  if (!ep) {
    say("ERROR " + ep.error().display());
    return 1;
  }
  tervin::testing::run([](vantel::Endpoint e) -> asio::awaitable<bool> {
    co_await e.relay_connected_wait();
    co_return true;
  }(*ep));
  auto installer = [](transport::StartedSession s, std::string, std::string) {
    auto st = std::make_shared<transport::StartedSession>(std::move(s));
    async::spawn(answer_pings(st)).detach();
  };
  host::testing::ScratchDir inbox;
  transport::SessionConfig cfg;
  cfg.data_dir = inbox.path;
  auto task = async::spawn(connect::testing::P2pHost::serve(*ep, device.snapshot(), installer, cfg));
  say("ID " + vantel::endpoint_id_text(ep->id()));
  say("READY");
  for (;;) std::this_thread::sleep_for(1s);
}

asio::awaitable<Result<transport::ClientHandshakeOutcome>> dial(vantel::Endpoint ep, vantel::EndpointAddr target,
                                                                transport::HandshakeIdentity id,
                                                                transport::SessionConfig cfg) {
  auto conn = co_await ep.connect(target, "tervin/1");
  if (!conn) co_return std::move(conn).error();
  std::optional<transport::ConnectionBackend> pending = transport::ConnectionBackend::peer_to_peer(*conn);
  co_return co_await transport::client_handshake(pending, std::move(id), "123456", false, false, std::move(cfg));
}

asio::awaitable<std::optional<transport::ControlEnvelope>> next_pong(transport::StartedSession& st) {
  for (;;) {
    auto e = co_await st.control.recv();
    if (!e || e->payload_case() == transport::ControlEnvelope::kPong) co_return e;
  }
}

int run_client(const std::string& url, const std::string& ca, const std::string& host_id) {
  host::testing::Device device("Lab Client");
  auto ep = vantel::Endpoint::bind(settings(url, ca));
  if (!ep) {
    say("ERROR " + ep.error().display());
    return 1;
  }
  auto id = vantel::parse_endpoint_id(host_id);
  if (!id) {
    say("ERROR bad host id");
    return 1;
  }
  vantel::EndpointAddr target;
  target.id = *id;
  target.relay_urls = {url};
  host::testing::ScratchDir inbox;
  transport::SessionConfig cfg;
  cfg.data_dir = inbox.path;
  auto hs = tervin::testing::run(dial(*ep, target, transport::handshake_identity(device.snapshot()), cfg));
  if (!hs) {
    say("ERROR " + hs.error().display());
    return 1;
  }
  auto& st = hs->started;
  const auto end = std::chrono::steady_clock::now() + 15s;
  std::optional<transport::DirectPath> path;
  while (!path && std::chrono::steady_clock::now() < end) {
    path = transport::live_direct_path(*st.session->direct_path);
    if (!path) std::this_thread::sleep_for(50ms);
  }
  if (!path) {
    say("NODIRECT");
    say("DONE");
    std::_Exit(0);
  }
  say("ROUTE " + transport::route_label(*st.session).label);
  const auto before = path->connection.stats().bytes_received;
  transport::ControlEnvelope ping;
  ping.set_seq(7);
  ping.mutable_ping()->set_timestamp_us(4242);
  transport::enqueue_control_message(*st.session, ping);
  auto pong = tervin::testing::run(next_pong(st), std::chrono::seconds(10));
  if (pong && pong->pong().timestamp_us() == 4242)
    say("PONG " + std::to_string(path->connection.stats().bytes_received - before));
  say("DONE");
  std::_Exit(0);  // the sessions close with the process
}

}  // namespace

int main(int argc, char** argv) {
  async::runtime();
  tervin::log::get("tervin_core::holepunch")->set_level(spdlog::level::debug);
  if (argc == 5 && std::strcmp(argv[1], "host") == 0) {
    use_stun(argv[4]);
    return run_host(argv[2], argv[3]);
  }
  if (argc == 6 && std::strcmp(argv[1], "client") == 0) {
    use_stun(argv[4]);
    return run_client(argv[2], argv[3], argv[5]);
  }
  std::fprintf(stderr, "usage: tervin_holepunch_peer host|client RELAY_URL CA_DER STUN,STUN,STUN [HOST_ID]\n");
  return 2;
}
