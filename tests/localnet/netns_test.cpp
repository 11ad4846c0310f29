// The adapter and route probes against a network the test builds: a fresh
// network namespace with an overlay-network adapter, ordinary and virtual
// adapters, a TUN-style fake-ip adapter and local proxy listeners. The
// namespace belongs to one thread of this process and vanishes with it, so
// nothing is left behind when an expectation fails or the process dies.
#include "wan/address_rules.h"
#include "wan/local_network.h"
#include "wan/local_proxy.h"

#include "loopback_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tervin::wan {
namespace {

using asio::ip::make_address;

// Runs `ip` with args; its exit status (127 when it cannot be started).
// Spawned from a thread, the child inherits that thread's network namespace.
int ip(std::vector<std::string> args) {
  static const char* const kCandidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  const char* path = nullptr;
  for (const char* c : kCandidates) {
    if (::access(c, X_OK) == 0) {
      path = c;
      break;
    }
  }
  if (path == nullptr) return 127;
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs body on a thread of its own inside a new network namespace. Returns a
// reason to skip when no namespace can be made here, else "".
std::string run_in_fresh_netns(const std::function<void()>& body) {
  std::string skip;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return skip;
}

// An adapter the test can address. Kernels without the dummy link type get
// one end of a veth pair instead (its peer stays down and has no address).
bool add_adapter(const std::string& name, int n) {
  if (ip({"link", "add", name, "type", "dummy"}) != 0 &&
      ip({"link", "add", name, "type", "veth", "peer", "name", "nspeer" + std::to_string(n)}) != 0) {
    return false;
  }
  return ip({"link", "set", name, "up"}) == 0;
}

std::vector<std::string> texts(const auto& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(LocalNetworkNamespace, AdaptersRoutesProxyAndTunAsBuilt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to build a network namespace";
  for (const char* v :
       {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
    ::unsetenv(v);
  }
  const LocalProbeTargets saved = local_probe_targets();
  std::string setup_skip;

  const std::string skip = run_in_fresh_netns([&] {
    if (ip({"link", "set", "lo", "up"}) != 0) {
      setup_skip = "the ip tool is missing or cannot configure the namespace";
      return;
    }
    // Creation order is the enumeration order the expectations rely on.
    const char* const names[] = {"lan0", "utun7", "eth9", "docker9", "tailscale0", "Meta"};
    for (int i = 0; i < 6; ++i) {
      if (!add_adapter(names[i], i)) {
        setup_skip = std::string("cannot add adapter ") + names[i];
        return;
      }
    }
    const std::vector<std::vector<std::string>> config = {
        {"addr", "add", "172.20.0.9/24", "dev", "lan0"},
        {"-6", "addr", "add", "2a00:aaaa::9/64", "dev", "lan0", "nodad"},
        {"addr", "add", "10.88.0.1/24", "dev", "utun7"},
        {"addr", "add", "10.77.0.5/24", "dev", "eth9"},
        {"-6", "addr", "add", "2a00:1450:4001::5/64", "dev", "eth9", "nodad"},
        {"addr", "add", "192.168.77.1/24", "dev", "docker9"},
        {"addr", "add", "100.100.7.7/32", "dev", "tailscale0"},
        {"-6", "addr", "add", "fd7a:115c:a1e0::7/128", "dev", "tailscale0", "nodad"},
        {"addr", "add", "198.18.0.1/16", "dev", "Meta"},
        {"route", "add", "default", "dev", "eth9"},
        {"-6", "route", "add", "default", "dev", "eth9"},
    };
    for (const auto& c : config) {
      ASSERT_EQ(ip(c), 0) << "ip " << c[0] << " " << c[1] << " " << c[2];
    }

    // The overlay adapter's addresses, IPv4 first.
    const auto overlay = tailscale_addresses();
    EXPECT_EQ(texts(overlay), (std::vector<std::string>{"100.100.7.7", "fd7a:115c:a1e0::7"}));
    for (const auto& a : overlay) EXPECT_EQ(classify_addr(a), AddrClass::Overlay);

    // Route probes aimed inside the namespace (nothing is sent by a UDP
    // connect, and these subnets exist only here).
    set_local_probe_targets({{make_address("10.77.0.99"), 53},
                             {asio::ip::udp::endpoint{make_address("2a00:1450:4001::99"), 53},
                              asio::ip::udp::endpoint{make_address("2a00:1450:4001::98"), 53}}});
    // The routed source first (eth9 holds the default route), then ordinary
    // adapters, then virtual ones; overlay and fake-ip addresses never.
    EXPECT_EQ(texts(probe_local_ipv4()),
              (std::vector<std::string>{"10.77.0.5", "172.20.0.9", "10.88.0.1", "192.168.77.1"}));
    // The routed source wins over lan0's earlier global address.
    const auto v6 = probe_local_ipv6();
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->to_string(), "2a00:1450:4001::5");

    // Local proxy ports: both of the first two listen, only the first is named
    // and the second is never tried.
    LoopbackListener clash_verge(7897);
    LoopbackListener clash(7890);
    ASSERT_TRUE(clash_verge.ok() && clash.ok());
    const LocalNetworkEnv env = detect_local_proxy();
    EXPECT_TRUE(env.proxy_detected);
    EXPECT_EQ(env.proxy_detail, "Clash Verge / Mihomo (127.0.0.1:7897)");
    EXPECT_TRUE(clash_verge.was_connected());
    EXPECT_FALSE(clash.was_connected());
    // The fake-ip adapter replaces the tunnel-named one found before it.
    EXPECT_TRUE(env.tun_detected);
    EXPECT_EQ(env.tun_interface, "Meta (198.18.0.1)");
    EXPECT_TRUE(env.has_ipv6);
  });
  set_local_probe_targets(saved);
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (!setup_skip.empty()) GTEST_SKIP() << setup_skip;

  // Back in the test's own namespace none of that exists.
  for (const auto& a : tailscale_addresses()) EXPECT_NE(a.to_string(), "100.100.7.7");
}

}  // namespace
}  // namespace tervin::wan
