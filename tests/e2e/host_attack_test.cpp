// What unauthenticated peers can do to a host started through the C ABI. The
// host runs in a child process (this program re-run with one disabled test
// enabled), so its peak memory is its own; the attackers and a client with
// the right code run here, on loopback. Each attack comes from 32 loopback
// source addresses (or one, for the silent hold) and is renewed while it
// runs; the client must get its session in the middle of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "e2e/e2e_support.h"
#include "quic/endpoint.h"
#include "quic/profile.h"
#include "quic/tls.h"

namespace tervin::e2e {
namespace {

constexpr const char* kHostDirEnv = "TERVIN_ATTACKED_HOST_DIR";
constexpr const char* kCode = "246810";

// The host side: started by the parent only (disabled in ordinary runs).
TEST(HostAttackChild, DISABLED_Serve) {
  const char* dir = std::getenv(kHostDirEnv);
  if (!dir) GTEST_SKIP();
  RuntimeHandle* rt = tervin_runtime_create_with_dir("Attacked Host", dir);
  char code[16];
  std::snprintf(code, sizeof code, "%s", kCode);
  const std::uint16_t port = tervin_start_host(rt, 0, code, sizeof code, nullptr, nullptr, nullptr, nullptr);
  std::printf("\nHOST PORT %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);  // the parent has gone: no orderly teardown needed
}

std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The host in its own process, with a watchdog that ends it if it grows far
// past any bound a test checks (old code would take the machine's memory).
class HostProcess {
 public:
  HostProcess() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    dir_ = std::filesystem::temp_directory_path() / ("tervin-attacked-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Everything the child needs is built before fork: only exec-safe calls after it.
    std::vector<std::string> env_text{std::string(kHostDirEnv) + "=" + dir_.string()};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=HostAttackChild.DISABLED_Serve", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
      std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    FILE* out = ::fdopen(from_child[0], "r");
    char line[256];
    while (out && std::fgets(line, sizeof line, out)) {
      unsigned p = 0;
      if (std::sscanf(line, "HOST PORT %u", &p) == 1) {
        port = static_cast<std::uint16_t>(p);
        break;
      }
    }
    out_ = out;
    watchdog_ = std::thread([this] {
      while (!stop_.load()) {
        const std::uint64_t rss = status_kib(pid_, "VmRSS:");
        peak_rss_kib_.store(std::max(peak_rss_kib_.load(), rss));
        if (rss > kKillKib) {
          killed_.store(true);
          ::kill(pid_, SIGKILL);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~HostProcess() {
    stop_.store(true);
    watchdog_.join();
    ::close(stdin_);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    if (out_) std::fclose(out_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint64_t rss_kib() const { return status_kib(pid_, "VmRSS:"); }
  // Starts a new peak measurement: the kernel's high-water mark and the
  // watchdog's sampled peak both restart from the current size.
  void reset_peak() {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    peak_rss_kib_.store(rss_kib());
  }
  std::uint64_t peak_kib() const { return std::max(status_kib(pid_, "VmHWM:"), peak_rss_kib_.load()); }
  bool killed() const { return killed_.load(); }

  std::uint16_t port = 0;

 private:
  static constexpr std::uint64_t kKillKib = 1536 * 1024;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::thread watchdog_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  std::atomic<std::uint64_t> peak_rss_kib_{0};
};

enum class Attack { FirstFrameBomb, PrefixOnly, SilentHold };

// A 16 MiB frame of empty application entries, as one unauthenticated peer's first frame.
const std::vector<std::uint8_t>& bomb_frame() {
  static const std::vector<std::uint8_t> frame = [] {
    const std::uint32_t body = 16u * 1024u * 1024u - 6;  // key, 4-byte length, even run of entries
    const std::uint32_t entries = body - 5;
    std::vector<std::uint8_t> f;
    f.reserve(4 + body);
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(body >> s));
    f.push_back(0x6A);  // list_apps_resp
    f.push_back(static_cast<std::uint8_t>(entries | 0x80));
    f.push_back(static_cast<std::uint8_t>((entries >> 7) | 0x80));
    f.push_back(static_cast<std::uint8_t>((entries >> 14) | 0x80));
    f.push_back(static_cast<std::uint8_t>(entries >> 21));
    for (std::uint32_t i = 0; i < entries / 2; ++i) f.insert(f.end(), {0x0A, 0x00});
    return f;
  }();
  return frame;
}

struct AttackState {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<int> connected{0};
  std::atomic<int> refused{0};
  std::mutex mu;
  std::string refusal;
};

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// One attacking connection slot, renewed until the attack stops.
asio::awaitable<void> attacker(quic::Endpoint ep, asio::ip::udp::endpoint target, Attack attack,
                               std::shared_ptr<AttackState> st) {
  using namespace asio::experimental::awaitable_operators;
  while (!st->stop.load()) {
    auto conn = co_await ep.connect(target);
    if (!conn) {
      st->refused.fetch_add(1);
      {
        std::lock_guard lk(st->mu);
        st->refusal = conn.error().display();
      }
      co_await sleep_ms(50);
      continue;
    }
    st->connected.fetch_add(1);
    std::optional<quic::BiStream> bi;
    if (attack != Attack::SilentHold) {
      auto opened = co_await conn->open_bi();
      if (opened) bi = std::move(*opened);
    }
    if (bi && attack == Attack::PrefixOnly) {
      const std::uint8_t prefix[] = {0x01, 0x00, 0x00, 0x00};
      (void)co_await bi->send.write_all(prefix);
    }
    if (bi && attack == Attack::FirstFrameBomb) {
      const auto& f = bomb_frame();
      for (std::size_t at = 0; at < f.size() && !st->stop.load(); at += 64 * 1024) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, f.size() - at);
        if (!co_await bi->send.write_all(std::span(f).subspan(at, n))) break;
      }
    }
    // Hold until the host lets go, then come again.
    while (!st->stop.load() && !conn->close_reason()) co_await sleep_ms(20);
    conn->close(0, "attack over");
  }
  st->running.fetch_sub(1);
}

struct AttackRun {
  std::shared_ptr<AttackState> state = std::make_shared<AttackState>();
  std::vector<quic::Endpoint> endpoints;

  AttackRun(Attack attack, std::uint16_t port) {
    auto cfg = quic::make_client_config(std::make_shared<quic::PinnedOrTofuVerifier>(), quic::lan_transport_config());
    if (!cfg) throw std::runtime_error(cfg.error().display());
    const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < 32; ++i) {
      // 32 sources, or one holding every slot for the silent hold.
      const int source = attack == Attack::SilentHold ? 2 : 2 + i;
      if (attack != Attack::SilentHold || i == 0) {
        quic::EndpointOptions opts;
        opts.default_client = *cfg;
        auto ep = quic::Endpoint::bind(
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(source)), 0), opts);
        if (!ep) throw std::runtime_error(ep.error().display());
        endpoints.push_back(*ep);
      }
      state->running.fetch_add(1);
      asio::co_spawn(async::new_strand(), attacker(endpoints.back(), target, attack, state), asio::detached);
    }
  }
  ~AttackRun() {
    state->stop.store(true);
    for (int i = 0; i < 500 && state->running.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& ep : endpoints) ep.close(0, "attack over");
  }
};

TEST(HostUnderAttack, StaysSmallAndAdmitsTheRightCode) {
  HostProcess host;
  ASSERT_NE(host.port, 0);
  Peer* client = Peer::make("Right Code Client");
  auto session_once = [&](const char* during) {
    client->clear();
    ASSERT_EQ(client->connect(host.port, kCode), 0);
    EXPECT_TRUE(client->wait_text("connected to host: Attacked Host", std::chrono::seconds(20)))
        << during << ": the client saw only:\n"
        << [&] {
             std::string all;
             for (const auto& t : client->text_copy()) all += "  " + t + "\n";
             return all;
           }();
    tervin_disconnect(client->rt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  session_once("before any attack");  // warms every path the host takes for a session

  const struct {
    Attack attack;
    const char* name;
  } rows[] = {{Attack::FirstFrameBomb, "first-frame bomb"},
              {Attack::PrefixOnly, "prefix-only frame"},
              {Attack::SilentHold, "silent hold"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t idle = host.rss_kib();
    host.reset_peak();
    {
      AttackRun run(row.attack, host.port);
      // Let the attack take hold before the right client comes.
      for (int i = 0; i < 200 && run.state->connected.load() < 32; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      session_once(row.name);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (row.attack == Attack::SilentHold) {
        // The source past its cap is told why, in words.
        EXPECT_GT(run.state->refused.load(), 0);
        std::lock_guard lk(run.state->mu);
        EXPECT_NE(run.state->refusal.find("host busy"), std::string::npos) << run.state->refusal;
      }
    }
    ASSERT_FALSE(host.killed()) << "host grew past 1.5 GB";
    const std::uint64_t peak = host.peak_kib();
    const std::uint64_t grown_mb = peak > idle ? (peak - idle) / 1024 : 0;
    std::printf("[ figure ] %s: host idle %llu MB, peak %llu MB, +%llu MB\n", row.name,
                static_cast<unsigned long long>(idle / 1024), static_cast<unsigned long long>(peak / 1024),
                static_cast<unsigned long long>(grown_mb));
#ifndef __SANITIZE_ADDRESS__
    // (Under AddressSanitizer freed memory stays in its quarantine: no bound there.)
    EXPECT_LT(grown_mb, 100u);
#endif
  }
  tervin_runtime_destroy(client->rt);
}

}  // namespace
}  // namespace tervin::e2e
