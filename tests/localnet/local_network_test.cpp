#include "wan/active_path.h"
#include "wan/local_network.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tervin::wan {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::make_address_v6;

InterfaceAddr ifa(const char* name, const char* addr) { return {name, make_address(addr)}; }

std::vector<std::string> texts(const auto& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(LocalIpv4, RoutedFirstThenOrdinaryThenVirtualAdapters) {
  struct Case {
    const char* name;
    std::vector<asio::ip::address> routed;
    std::vector<InterfaceAddr> interfaces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"routed sources lead, deduplicated",
       {make_address("192.168.1.7"), make_address("192.168.1.7"), make_address("10.0.0.3")},
       {ifa("eth0", "10.0.0.3"), ifa("eth1", "172.16.4.4")},
       {"192.168.1.7", "10.0.0.3", "172.16.4.4"}},
      {"routed public, overlay, fake-ip and loopback sources dropped",
       {make_address("8.8.8.8"), make_address("100.64.0.9"), make_address("198.18.0.1"),
        make_address("127.0.0.1"), make_address("2a00::1")},
       {},
       {}},
      {"virtual adapters last, ordinary in list order",
       {},
       {ifa("docker0", "172.17.0.1"), ifa("eth0", "192.168.0.10"), ifa("lo", "127.0.0.1"),
        ifa("wlan0", "10.1.0.5"), ifa("veth9", "172.17.0.1"), ifa("tailscale0", "100.100.1.1"),
        ifa("Meta", "198.18.0.1"), ifa("eth0", "203.0.113.4"), ifa("eth0", "fd00::2")},
       {"192.168.0.10", "10.1.0.5", "172.17.0.1"}},
      {"a virtual address also on an ordinary adapter stays in the ordinary place",
       {},
       {ifa("wg0", "10.9.0.1"), ifa("eth0", "10.9.0.1")},
       {"10.9.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(select_local_ipv4(c.routed, c.interfaces)), c.want);
  }
}

TEST(LocalIpv6, RoutedGlobalThenFirstOrdinaryAdapter) {
  const std::vector<InterfaceAddr> adapters = {
      ifa("lo", "::1"), ifa("wg0", "2a00::10"), ifa("eth0", "fe80::1"), ifa("eth0", "2002::1"),
      ifa("eth0", "2a00::20"), ifa("eth1", "2a00::30")};
  const std::vector<asio::ip::address> routed_other = {make_address("fd00::5"),
                                                       make_address("2001::9")};
  const std::vector<asio::ip::address> routed_global = {make_address("fd00::5"),
                                                        make_address("2a00::99")};
  EXPECT_EQ(select_local_ipv6(routed_global, adapters), make_address_v6("2a00::99"));
  EXPECT_EQ(select_local_ipv6(routed_other, adapters), make_address_v6("2a00::20"));
  EXPECT_EQ(select_local_ipv6({}, std::vector<InterfaceAddr>{ifa("tun0", "2a00::1")}), std::nullopt);
  EXPECT_EQ(select_local_ipv6({}, {}), std::nullopt);
}

TEST(TailscaleAddresses, OnlyOverlayAddressesOfTailscaleAdapters) {
  const std::vector<InterfaceAddr> adapters = {
      ifa("tailscale0", "fd7a:115c:a1e0::1"), ifa("eth0", "100.64.0.2"),
      ifa("Tailscale", "100.101.102.103"),    ifa("tailscale0", "100.101.102.103"),
      ifa("tailscale0", "fe80::1"),           ifa("tailscal", "100.64.0.3"),
      ifa("tailscale0", "192.168.1.1"),       ifa("tailscale1", "100.64.0.4"),
      ifa("tailscale0", "fd7a:115c:a1e0::1")};
  EXPECT_EQ(texts(tailscale_addresses_from(adapters)),
            (std::vector<std::string>{"100.101.102.103", "100.64.0.4", "fd7a:115c:a1e0::1"}));
  EXPECT_TRUE(tailscale_addresses_from({}).empty());
}

TEST(Ipv6PortBindable, FreeTakenAndZero) {
  EXPECT_EQ(ipv6_port_bindable(0), 0);
  // Hold a port on [::] so the probe's bind must fail.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 sockets on this machine";
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::uint16_t taken = ntohs(sa.sin6_port);
  EXPECT_EQ(ipv6_port_bindable(taken), 0);
  ::close(fd);
  // Freed again, the same port binds (and the probe closed its own socket:
  // a second probe succeeds too).
  EXPECT_EQ(ipv6_port_bindable(taken), taken);
  EXPECT_EQ(ipv6_port_bindable(taken), taken);
}

TEST(RouteProbe, LoopbackTargetsGiveLoopbackSources) {
  EXPECT_EQ(routed_source_addr({make_address("127.0.0.1"), 53}), make_address("127.0.0.1"));
  const auto v6 = routed_source_addr({make_address("::1"), 53});
  if (v6) {
    EXPECT_EQ(*v6, make_address("::1"));
  }
}

TEST(RouteProbe, ProbesPointedAtLoopbackFindNoPublicSource) {
  const LocalProbeTargets saved = local_probe_targets();
  set_local_probe_targets({{make_address("127.0.0.1"), 53},
                           {asio::ip::udp::endpoint{make_address("::1"), 53},
                            asio::ip::udp::endpoint{make_address("::1"), 54}}});
  for (const auto& a : probe_local_ipv4()) {
    EXPECT_FALSE(a.is_loopback()) << a.to_string();
  }
  if (auto v6 = probe_local_ipv6()) {
    EXPECT_NE(*v6, asio::ip::address_v6::loopback());
  }
  set_local_probe_targets(saved);
}

TEST(RouteProbe, DefaultTargetsArePublicResolvers) {
  const auto t = default_local_probe_targets();
  EXPECT_TRUE(t.dns_v4.address().is_v4());
  EXPECT_EQ(t.dns_v4.port(), 53);
  for (const auto& e : t.dns_v6) {
    EXPECT_TRUE(e.address().is_v6());
    EXPECT_EQ(e.port(), 53);
  }
}

class FakeConnection : public PathSnapshotSource {
 public:
  explicit FakeConnection(std::vector<PathSnapshot> snaps) : snaps_(std::move(snaps)) {}
  PathSnapshot path_snapshot() const override {
    const auto& s = snaps_[std::min(calls_, snaps_.size() - 1)];
    ++calls_;
    return s;
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<PathSnapshot> snaps_;
  mutable std::size_t calls_ = 0;
};

NetworkPath ip_path(std::uint64_t id, const char* ip, unsigned short port, std::chrono::nanoseconds rtt) {
  NetworkPath p;
  p.id = id;
  p.transport = NetworkPath::Transport::Ip;
  p.ip = {make_address(ip), port};
  p.rtt = rtt;
  return p;
}

NetworkPath relay_path(std::uint64_t id) {
  NetworkPath p;
  p.id = id;
  p.transport = NetworkPath::Transport::Relay;
  p.rtt = std::chrono::milliseconds(80);
  return p;
}

TEST(ActivePath, KindRemoteAndRtt) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    NetworkPath path;
    std::string remote;
    std::uint32_t rtt_ms;
    DiagPathKind kind;
  };
  NetworkPath other;
  other.transport = NetworkPath::Transport::Other;
  other.other_text = "custom:abc";
  other.rtt = 1500us;
  const Case cases[] = {
      {"relay", relay_path(1), "", 80, DiagPathKind::WanRelay},
      {"lan", ip_path(1, "192.168.1.9", 4000, 3ms + 900us), "192.168.1.9:4000", 3, DiagPathKind::Lan},
      {"overlay v4", ip_path(1, "100.64.1.2", 41641, 20ms), "100.64.1.2:41641", 20,
       DiagPathKind::Overlay},
      {"overlay v6", ip_path(1, "fd7a:115c:a1e0::3", 5, 1s), "[fd7a:115c:a1e0::3]:5", 1000,
       DiagPathKind::Overlay},
      {"mapped overlay", ip_path(1, "::ffff:100.64.0.1", 5, 0ms), "[::ffff:100.64.0.1]:5", 0,
       DiagPathKind::Overlay},
      {"public", ip_path(1, "8.8.8.8", 443, 12s), "8.8.8.8:443", 9999, DiagPathKind::WanDirect},
      {"public v6", ip_path(1, "2a00::1", 443, 9999ms + 999us), "[2a00::1]:443", 9999,
       DiagPathKind::WanDirect},
      {"link-local v6 is LAN", ip_path(1, "fe80::1", 9, 1ms), "[fe80::1]:9", 1, DiagPathKind::Lan},
      {"other transport", other, "custom:abc", 1, DiagPathKind::WanDirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn({PathSnapshot{{c.path}, c.path.id}});
    const auto info = active_path_info(conn);
    EXPECT_EQ(info.remote, c.remote);
    EXPECT_EQ(info.rtt_ms, c.rtt_ms);
    EXPECT_EQ(info.kind, c.kind);
  }
}

TEST(ActivePath, SelectedPathElseFreshSnapshotsFirst) {
  using namespace std::chrono_literals;
  const auto lan = ip_path(7, "10.0.0.2", 1, 2ms);
  const auto wan = ip_path(8, "8.8.8.8", 2, 30ms);
  {
    FakeConnection conn({PathSnapshot{{lan, wan}, 8}});
    EXPECT_EQ(active_path_info(conn).remote, "8.8.8.8:2");
    EXPECT_EQ(conn.calls(), 1u);
  }
  {
    // The selected id is not in the snapshot: a fresh snapshot's first path.
    FakeConnection conn({PathSnapshot{{lan}, 9}, PathSnapshot{{wan, lan}, std::nullopt}});
    EXPECT_EQ(active_path_info(conn).remote, "8.8.8.8:2");
    EXPECT_EQ(conn.calls(), 2u);
  }
  {
    FakeConnection conn({PathSnapshot{{}, std::nullopt}, PathSnapshot{{}, std::nullopt}});
    const auto info = active_path_info(conn);
    EXPECT_EQ(info.remote, "");
    EXPECT_EQ(info.rtt_ms, 0u);
    EXPECT_EQ(info.kind, DiagPathKind::WanRelay);
  }
  {
    FakeConnection conn({PathSnapshot{{relay_path(3)}, 3}});
    const auto info = active_path_info(conn);
    EXPECT_EQ(info.kind, DiagPathKind::WanRelay);
    EXPECT_EQ(info.remote, "");
  }
}

}  // namespace
}  // namespace tervin::wan
