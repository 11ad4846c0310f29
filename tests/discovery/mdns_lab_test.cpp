// The mDNS engine over real multicast between two network namespaces joined
// by a veth pair: our responder found by our querier, updates, goodbyes, TTL
// expiry, browse stop and restart, hostile and flooding packets, and the
// start and browse failures.
#include "discovery/dns_message.h"
#include "discovery/lan_discovery.h"
#include "support/netns_lab.h"
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace tervin::discovery {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::NetnsLab;
using testing::run_in_netns;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 8000ms) {
  return tervin::testing::eventually(pred, limit);
}

std::optional<DiscoveredPeer> peer(LanDiscovery& d, const std::string& id) {
  for (auto& p : list_discovered_peers(d))
    if (p.device_id == id) return p;
  return std::nullopt;
}

bool browsing(LanDiscovery& d) { return d.discovery_state->lock()->browsing; }

// Sends raw packets to the mDNS group from inside a namespace.
class Injector {
 public:
  Injector(const std::string& ns, const std::string& iface_addr) {
    run_in_netns(ns, [&] {
      sock_.open(udp::v4());
      sock_.set_option(asio::socket_base::reuse_address(true));
      int one = 1;
      ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sock_.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort));
      sock_.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(iface_addr)));
    });
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    sock_.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address("224.0.0.251"), kMdnsPort));
  }
  void send(const DnsMessage& m) { send(encode_dns_message(m).value()); }

 private:
  asio::io_context io_;
  udp::socket sock_{io_};
};

DnsMessage announcement(const std::string& instance, const std::string& id, std::uint32_t ttl, std::uint8_t last) {
  const std::string full = instance + "." + kServiceType, host = instance + ".local.";
  DnsMessage m;
  m.flags = kFlagResponse;
  m.answers.push_back({kServiceType, dns_type::PTR, kClassIn, false, ttl, PtrData{full}});
  m.answers.push_back({full, dns_type::SRV, kClassIn, true, ttl, SrvData{0, 0, 7000, host}});
  m.answers.push_back({full, dns_type::TXT, kClassIn, true, ttl, TxtData{{"v=1", "id=" + id}}});
  m.answers.push_back({host, dns_type::A, kClassIn, true, ttl, AData{{10, 77, 0, last}}});
  return m;
}

class MdnsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
    lab_.emplace();
    a_ = lab_->add_ns("a");
    b_ = lab_->add_ns("b");
    lab_->link(a_, "eth0", "10.77.0.1/24", b_, "eth0", "10.77.0.2/24");
  }
  std::shared_ptr<LanDiscovery> discovery_in(const std::string& ns) {
    auto d = run_in_netns(ns, [] { return create_lan_discovery(); });
    EXPECT_TRUE(d) << d.error().display();
    return d ? *d : nullptr;
  }
  void browse_in(const std::string& ns, LanDiscovery& d, std::optional<std::string> own) {
    auto r = run_in_netns(ns, [&] { return start_mdns_browse(d, own); });
    ASSERT_TRUE(r) << r.error().display();
  }
  std::optional<NetnsLab> lab_;
  std::string a_, b_;
};

TEST_F(MdnsLab, OurAnnouncementIsFoundUpdatedAndWithdrawn) {
  auto host = discovery_in(a_);
  auto viewer = discovery_in(b_);
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(register_mdns_service(*host, "aaaaaaaa-1111", "Host A", "windows", 39481, "123456789", "PK-A"));
  // The viewer announces itself too and must not list itself.
  ASSERT_TRUE(register_mdns_service(*viewer, "bbbbbbbb-2222", "Viewer", "windows", 39482, "", ""));
  browse_in(b_, *viewer, "bbbbbbbb-2222");

  ASSERT_TRUE(eventually([&] { return peer(*viewer, "aaaaaaaa-1111").has_value(); }));
  auto p = *peer(*viewer, "aaaaaaaa-1111");
  EXPECT_EQ(p.device_name, "Host A");
  EXPECT_EQ(p.os, "windows");
  EXPECT_EQ(p.port, 39481);
  EXPECT_EQ(p.protocol_version, 1u);
  EXPECT_EQ(p.device_code, "123456789");
  EXPECT_EQ(p.endpoint_id, "PK-A");
  ASSERT_FALSE(p.addresses.empty());
  EXPECT_EQ(p.addresses.front().to_string(), "10.77.0.1");  // on the viewer's own network: first
  EXPECT_FALSE(peer(*viewer, "bbbbbbbb-2222"));
  EXPECT_EQ(find_discovered_peer(*viewer, "123 456 789")->device_id, "aaaaaaaa-1111");

  // A new registration under the same name replaces the record.
  ASSERT_TRUE(register_mdns_service(*host, "aaaaaaaa-1111", "Host A2", "windows", 40000, "", "PK-A"));
  ASSERT_TRUE(eventually([&] {
    auto q = peer(*viewer, "aaaaaaaa-1111");
    return q && q->device_name == "Host A2" && q->port == 40000 && q->device_code.empty();
  }));
  EXPECT_EQ(list_discovered_peers(*viewer).size(), 1u);

  // Shutting the host's engine down says goodbye.
  host->daemon->shutdown();
  ASSERT_TRUE(eventually([&] { return list_discovered_peers(*viewer).empty(); }, 3000ms));
  EXPECT_TRUE(browsing(*viewer));
}

TEST_F(MdnsLab, BrowseStartStopAndRestart) {
  auto host = discovery_in(a_);
  auto viewer = discovery_in(b_);
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(register_mdns_service(*host, "cccccccc-3333", "C", "windows", 1, "", ""));
  browse_in(b_, *viewer, std::nullopt);
  browse_in(b_, *viewer, std::nullopt);  // a second start changes nothing
  EXPECT_EQ(viewer->discovery_state->lock()->browse_generation, 1u);
  ASSERT_TRUE(eventually([&] { return peer(*viewer, "cccccccc-3333").has_value(); }));

  ASSERT_TRUE(stop_mdns_browse(*viewer));
  EXPECT_FALSE(browsing(*viewer));
  ASSERT_TRUE(stop_mdns_browse(*viewer));  // nothing to stop
  EXPECT_EQ(list_discovered_peers(*viewer).size(), 1u);  // the table is kept

  browse_in(b_, *viewer, std::nullopt);
  {
    auto g = viewer->discovery_state->lock();
    EXPECT_EQ(g->browse_generation, 2u);
    EXPECT_TRUE(g->browsing);
  }
  ASSERT_TRUE(eventually([&] { return peer(*viewer, "cccccccc-3333").has_value(); }));

  // The daemon going away ends the browse thread, which clears the flag.
  viewer->daemon->shutdown();
  ASSERT_TRUE(eventually([&] { return !browsing(*viewer); }, 2000ms));
}

TEST_F(MdnsLab, RecordsExpireAndHostilePacketsCostBoundedMemory) {
  auto viewer = discovery_in(b_);
  ASSERT_TRUE(viewer);
  browse_in(b_, *viewer, std::nullopt);
  Injector inject(a_, "10.77.0.1");

  // Two seconds to live and no goodbye: the record goes when its TTL ends.
  inject.send(announcement("tervin-shortliv", "shortliv-1", 2, 1));
  ASSERT_TRUE(eventually([&] { return peer(*viewer, "shortliv-1").has_value(); }, 3000ms));
  ASSERT_TRUE(eventually([&] { return !peer(*viewer, "shortliv-1").has_value(); }, 4000ms));

  // Hostile packets are dropped and counted.
  const std::uint64_t dropped_before = viewer->daemon->dropped_packets_for_testing();
  inject.send({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1});  // pointer loop
  inject.send({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1});  // truncated record
  std::vector<std::uint8_t> many = {0, 0, 0x84, 0, 0, 0, 0x27, 0x10, 0, 0, 0, 0};  // 10,000 answers claimed
  for (int i = 0; i < 400; ++i) many.insert(many.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 10, 0, 0, 1});
  inject.send(many);
  ASSERT_TRUE(eventually([&] { return viewer->daemon->dropped_packets_for_testing() >= dropped_before + 3; }));

  // A flood of distinct services fills the cache to its bound, no further.
  for (int i = 0; i < 3000; ++i) {
    char inst[32];
    std::snprintf(inst, sizeof inst, "flood-%05d", i);
    inject.send(announcement(inst, std::string("flood-id-") + std::to_string(i), 120, 9));
    if (i % 200 == 0) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(viewer->daemon->cache_size_for_testing(), kMaxCacheRecords / 2);  // the flood did arrive
  EXPECT_LE(viewer->daemon->cache_size_for_testing(), kMaxCacheRecords);
  EXPECT_LE(list_discovered_peers(*viewer).size(), kMaxCacheRecords);

  // The engine still works afterwards.
  inject.send(announcement("tervin-afterwar", "afterwar-1", 120, 1));
  EXPECT_TRUE(eventually([&] { return peer(*viewer, "afterwar-1").has_value(); }, 3000ms));
}

TEST_F(MdnsLab, StartFailsWhenThePortIsHeldAndBrowseWithoutAnInterface) {
  const std::string lone = lab_->add_ns("lone");
  // Only loopback, which carries no multicast: the engine starts, browsing fails.
  auto d = discovery_in(lone);
  ASSERT_TRUE(d);
  auto r = run_in_netns(lone, [&] { return start_mdns_browse(*d, std::nullopt); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("mDNS discovery error: mdns browse failed: ", 0), 0u) << r.error().display();
  EXPECT_FALSE(browsing(*d));

  // Port 5353 held without address sharing, for both families.
  const std::string held = lab_->add_ns("held");
  asio::io_context io;
  udp::socket s4(io), s6(io);
  run_in_netns(held, [&] {
    s4.open(udp::v4());
    s4.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort));
    s6.open(udp::v6());
    s6.set_option(asio::ip::v6_only(true));
    s6.bind(udp::endpoint(asio::ip::address_v6::any(), kMdnsPort));
  });
  auto e = run_in_netns(held, [] { return create_lan_discovery(); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display().rfind("mDNS discovery error: mdns daemon init failed: ", 0), 0u)
      << e.error().display();
}

}  // namespace
}  // namespace tervin::discovery

namespace tervin::discovery {
namespace {

// No IPv4 on the link at all: the announcement travels over ff02::fb.
TEST(MdnsLabV6, FoundOverIpv6Only) {
  if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  NetnsLab lab;
  const std::string a = lab.add_ns("v6a"), b = lab.add_ns("v6b");
  lab.link(a, "eth0", "fd00:77::1/64", b, "eth0", "fd00:77::2/64");
  auto host = run_in_netns(a, [] { return create_lan_discovery(); });
  auto viewer = run_in_netns(b, [] { return create_lan_discovery(); });
  ASSERT_TRUE(host && viewer);
  ASSERT_TRUE(register_mdns_service(**host, "dddddddd-4444", "Six", "windows", 4444, "", ""));
  // The links' addresses may still be tentative: interfaces are rescanned while browsing.
  ASSERT_TRUE(eventually([&] { return run_in_netns(b, [&] { return start_mdns_browse(**viewer, std::nullopt); }).has_value(); }));
  ASSERT_TRUE(eventually([&] {
    auto p = peer(**viewer, "dddddddd-4444");
    return p && std::any_of(p->addresses.begin(), p->addresses.end(),
                            [](const auto& x) { return x.to_string() == "fd00:77::1"; });
  }, 10000ms));
  const auto six = peer(**viewer, "dddddddd-4444");
  ASSERT_TRUE(six);
  for (const auto& x : six->addresses) EXPECT_TRUE(x.is_v6()) << x.to_string();
}

}  // namespace
}  // namespace tervin::discovery

namespace tervin::discovery {
namespace {

// A querier on a port of its own (a plain DNS tool) gets a unicast answer
// with its id and short TTLs; a flood of such queries gets a bounded number.
TEST_F(MdnsLab, LegacyQueriesGetBoundedUnicastAnswers) {
  auto host = discovery_in(a_);
  ASSERT_TRUE(host);
  ASSERT_TRUE(register_mdns_service(*host, "eeeeeeee-5555", "Legacy", "windows", 5555, "", ""));
  int fd = run_in_netns(b_, [] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr iface{};
    ::inet_pton(AF_INET, "10.77.0.2", &iface);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    timeval tv{0, 200000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  });
  ASSERT_GE(fd, 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  DnsMessage q;
  q.id = 0x1234;
  q.questions.push_back({kServiceType, dns_type::PTR, kClassIn, false});
  const auto wire = encode_dns_message(q).value();

  std::optional<DnsMessage> reply;
  for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    std::uint8_t buf[9000];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0)
      if (auto m = decode_dns_message({buf, static_cast<std::size_t>(n)})) reply = std::move(*m);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0x1234);
  EXPECT_TRUE(reply->is_response());
  ASSERT_EQ(reply->questions.size(), 1u);
  ASSERT_FALSE(reply->answers.empty());
  EXPECT_EQ(std::get<PtrData>(reply->answers[0].data).target, "tervin-eeeeeeee._tervin._udp.local.");
  for (const auto* sec : {&reply->answers, &reply->additionals})
    for (const auto& r : *sec) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cache_flush);
    }
  EXPECT_TRUE(std::any_of(reply->additionals.begin(), reply->additionals.end(),
                          [](const DnsRecord& r) { return r.type == dns_type::SRV; }));

  std::this_thread::sleep_for(1100ms);  // a fresh one-second window
  for (int i = 0; i < 300; ++i)
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  int answers = 0;
  std::uint8_t buf[9000];
  while (::recv(fd, buf, sizeof buf, 0) > 0) ++answers;
  EXPECT_GT(answers, 0);
  EXPECT_LE(answers, 2 * 64);  // at most two one-second windows
  ::close(fd);
}

}  // namespace
}  // namespace tervin::discovery
