// The discovered table without a network: records built from resolved
// services, address ranking over interface lists, pruning, look-up by each
// key, the JSON form, and the browse loop's generation rules fed by hand.
#include "discovery/lan_discovery.h"

#include <gtest/gtest.h>

#include <thread>

namespace tervin::discovery {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;

wan::InterfaceNet iface(std::string name, std::string addr, std::string mask) {
  wan::InterfaceNet n;
  n.name = std::move(name);
  n.addr = make_address(addr);
  n.netmask = make_address(mask);
  n.up = n.multicast = true;
  return n;
}

MdnsEvent resolved(std::string instance, std::vector<std::string> txt, std::vector<std::string> addrs = {"10.0.0.5"},
                   std::uint16_t port = 39481) {
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::ServiceResolved;
  e.service_type = kServiceType;
  e.full_name = instance + "." + kServiceType;
  e.host = instance + ".local.";
  e.port = port;
  for (const auto& a : addrs) e.addresses.push_back(make_address(a));
  e.txt = std::move(txt);
  return e;
}

MdnsEvent removed(std::string instance) {
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::ServiceRemoved;
  e.service_type = kServiceType;
  e.full_name = instance + "." + kServiceType;
  return e;
}

TEST(LanTable, LocalNetworksComeFromOrdinaryIpv4Interfaces) {
  const std::vector<wan::InterfaceNet> list = {
      iface("lo", "127.0.0.1", "255.0.0.0"),          iface("eth0", "192.168.1.4", "255.255.255.0"),
      iface("eth0", "fe80::1", "ffff:ffff:ffff:ffff::"), iface("wlan0", "169.254.3.3", "255.255.0.0"),
      iface("docker0", "172.17.0.1", "255.255.0.0"),    iface("veth12", "10.200.0.1", "255.255.255.0"),
      iface("eth1", "10.1.0.2", "255.255.0.0"),
  };
  const auto nets = lan_ipv4_addresses(list);
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0], LocalNet(make_address_v4("192.168.1.4"), make_address_v4("255.255.255.0")));
  EXPECT_EQ(nets[1], LocalNet(make_address_v4("10.1.0.2"), make_address_v4("255.255.0.0")));
}

TEST(LanTable, AddressRanksFollowTheTable) {
  const std::vector<wan::InterfaceNet> list = {iface("eth0", "192.168.1.4", "255.255.255.0"),
                                               iface("tun0", "100.64.0.1", "255.192.0.0"),
                                               iface("eth1", "198.18.0.1", "255.254.0.0"),
                                               iface("eth2", "10.9.0.1", "0.0.0.0")};
  const auto local = lan_ipv4_addresses(list);
  struct Case {
    const char* addr;
    int rank;
  };
  const Case cases[] = {
      {"192.168.1.20", 0},   {"192.168.2.20", 2}, {"10.9.9.9", 2},  // eth2's mask 0 makes no local network
      {"172.16.0.1", 2},     {"172.32.0.1", 1},   {"203.0.113.7", 1},   {"8.8.8.8", 1},
      {"100.64.0.9", 4},     {"100.127.255.1", 4}, {"100.128.0.1", 1},  // rank 4 before the local test
      {"198.18.0.7", 5},     {"198.19.255.1", 5}, {"198.20.0.1", 1},   {"169.254.9.9", 5},
      {"2001:db8::1", 3},    {"fd00::1", 3},      {"fd7a:115c:a1e0::5", 4}, {"fd7a:115c:a1e1::5", 3},
      {"fe80::1", 6},        {"febf::1", 6},      {"fec0::1", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(address_rank(make_address(c.addr), local), c.rank) << c.addr;
  // 198.18.0.7 lies inside eth1's network but keeps rank 5.
  EXPECT_EQ(local.size(), 3u);

  // The Part's example list and tie-breaks: IPv4 before IPv6, then bytes.
  MdnsEvent e = resolved("tervin-abcdefgh", {"id=abcdefgh-1"},
                         {"fe80::1", "2001:db8::1", "10.9.9.9", "192.168.1.20", "203.0.113.7", "192.168.1.20"});
  const std::vector<LocalNet> lan = {{make_address_v4("192.168.1.4"), make_address_v4("255.255.255.0")}};
  auto p = peer_from_resolved(e, lan);
  ASSERT_TRUE(p);
  std::vector<std::string> got;
  for (const auto& a : p->addresses) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20", "203.0.113.7", "10.9.9.9", "2001:db8::1", "fe80::1"}));
  EXPECT_TRUE(peer_address_rank(make_address("10.0.0.2"), make_address("10.0.0.10"), {}));
  EXPECT_FALSE(peer_address_rank(make_address("10.0.0.10"), make_address("10.0.0.2"), {}));
  EXPECT_TRUE(peer_address_rank(make_address("100.64.0.1"), make_address("fd7a:115c:a1e0::1"), {}));
  EXPECT_FALSE(peer_address_rank(make_address("10.0.0.2"), make_address("10.0.0.2"), {}));
}

TEST(LanTable, RecordsTakeTxtValuesAndDefaults) {
  struct Case {
    std::vector<std::string> txt;
    std::optional<DiscoveredPeer> want;
  };
  const std::string full = std::string("tervin-aaaaaaaa.") + kServiceType;
  auto peer = [&](std::string name, std::string os, std::uint32_t v, std::string code = "", std::string pk = "") {
    return DiscoveredPeer{"aaaaaaaa-1", name, os, {make_address("10.0.0.5")}, 39481, v, code, pk};
  };
  const Case cases[] = {
      {{"v=1", "id=aaaaaaaa-1", "name=Desk", "os=windows", "code=123456789", "pk=abc"},
       peer("Desk", "windows", 1, "123456789", "abc")},
      {{"id=aaaaaaaa-1"}, peer(full, "unknown", 1)},
      {{"id=aaaaaaaa-1", "v=+2"}, peer(full, "unknown", 2)},
      {{"id=aaaaaaaa-1", "v=two"}, peer(full, "unknown", 1)},
      {{"id=aaaaaaaa-1", "v="}, peer(full, "unknown", 1)},
      {{"id=aaaaaaaa-1", "v=4294967296"}, peer(full, "unknown", 1)},
      {{"id=aaaaaaaa-1", "v=-3"}, peer(full, "unknown", 1)},
      {{"ID=aaaaaaaa-1", "Name=N", "name=second"}, peer("N", "unknown", 1)},
      {{"id=aaaaaaaa-1", "name="}, peer("", "unknown", 1)},
      {{"id="}, std::nullopt},
      {{"name=x", "id"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = peer_from_resolved(resolved("tervin-aaaaaaaa", c.txt), {});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.txt.size();
    if (got) {
      EXPECT_EQ(*got, *c.want) << discovered_peer_debug(*got);
    }
  }
}

TEST(LanTable, AnnouncementHasTheFixedNamesAndTxtOrder) {
  auto s = tervin_service("0123456789abcdef", "Büro", "windows", 5000, "123456789", "PK");
  EXPECT_EQ(s.service_type, "_tervin._udp.local.");
  EXPECT_EQ(s.instance, "tervin-01234567");
  EXPECT_EQ(s.host, "tervin-01234567.local.");
  EXPECT_EQ(s.full_name(), "tervin-01234567._tervin._udp.local.");
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.txt, (std::vector<std::string>{"v=1", "id=0123456789abcdef", "name=Büro", "os=windows",
                                             "code=123456789", "pk=PK"}));
  auto bare = tervin_service("abc", "n", "windows", 1, "", "");
  EXPECT_EQ(bare.instance, "tervin-abc");
  EXPECT_EQ(bare.txt, (std::vector<std::string>{"v=1", "id=abc", "name=n", "os=windows"}));
}

TEST(LanTable, PruneAndFindByEachKey) {
  DiscoveredTable t;
  auto add = [&](std::string id, std::string code, std::string pk) {
    t[id] = DiscoveredPeer{id, "n-" + id, "windows", {make_address("10.0.0.5")}, 1, 1, code, pk};
  };
  add("abcdefgh-1111", "123456789", "PK1");
  add("abcdefgh-2222", "", "");  // shares its first 8 characters with the one above
  add("zyxwvuts-3333", "987654321", "");
  add("short", "", "PK4");

  EXPECT_EQ(find_discovered_peer(t, "zyxwvuts-3333")->device_id, "zyxwvuts-3333");
  EXPECT_EQ(find_discovered_peer(t, "PK1")->device_id, "abcdefgh-1111");
  EXPECT_EQ(find_discovered_peer(t, "987 654 321")->device_id, "zyxwvuts-3333");
  EXPECT_EQ(find_discovered_peer(t, "987-654-321")->device_id, "zyxwvuts-3333");
  EXPECT_FALSE(find_discovered_peer(t, ""));           // an empty endpoint id never matches
  EXPECT_FALSE(find_discovered_peer(t, "98765432"));   // eight digits
  EXPECT_FALSE(find_discovered_peer(t, "zyxwvuts"));
  EXPECT_FALSE(find_discovered_peer(DiscoveredTable{}, "short"));

  DiscoveredTable u = t;
  prune_discovered(u, "tervin-zyxwvuts._tervin._udp.local.");
  EXPECT_EQ(u.size(), 3u);
  EXPECT_FALSE(u.count("zyxwvuts-3333"));
  prune_discovered(u, "tervin-abcdefgh._tervin._udp.local.");
  EXPECT_EQ(u.size(), 1u);  // both ids beginning with abcdefgh
  prune_discovered(u, "tervin-short._tervin._udp.local.");
  EXPECT_TRUE(u.empty());
  DiscoveredTable w = t;
  prune_discovered(w, "someone-else._tervin._udp.local.");
  EXPECT_EQ(w.size(), 4u);
}

TEST(LanTable, JsonHasTheMembersInOrder) {
  DiscoveredPeer p{"id-1", "Desk \"A\"", "windows", {make_address("192.168.1.20"), make_address("fe80::1")}, 39481, 1,
                   "123456789", "PK"};
  EXPECT_EQ(discovered_peers_json({p}).value(),
            "[{\"device_id\":\"id-1\",\"device_name\":\"Desk \\\"A\\\"\",\"os\":\"windows\",\"addresses\":"
            "[\"192.168.1.20\",\"fe80::1\"],\"port\":39481,\"protocol_version\":1,\"device_code\":\"123456789\","
            "\"endpoint_id\":\"PK\"}]");
  EXPECT_EQ(discovered_peers_json({}).value(), "[]");
  p.device_name = "\xff";
  EXPECT_FALSE(discovered_peers_json({p}));
}

TEST(LanTable, BrowseLoopKeepsToItsGeneration) {
  auto state = std::make_shared<DiscoveryStateCell>();
  auto q1 = std::make_shared<MdnsEventQueue>();
  {
    auto g = state->lock();
    g->browsing = true;
    g->browse_generation = 1;
  }
  std::thread t1(mdns_browse_loop, q1, state, std::optional<std::string>("own-device"), 1);
  q1->push(resolved("tervin-peer0001", {"id=peer0001-a", "name=A"}));
  q1->push(resolved("tervin-own-devi", {"id=own-device", "name=me"}));
  q1->push(resolved("tervin-peer0002", {"id=peer0002-b", "name=B"}));
  q1->push(resolved("tervin-peer0001", {"id=peer0001-a", "name=A2"}));  // the later one wins
  q1->push(resolved("tervin-noid0000", {"name=no id"}));
  q1->push(removed("tervin-peer0002"));
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 200; ++i) {
      {
        auto g = state->lock();
        if (pred(*g)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(wait_for([](DiscoveryState& s) {
    return s.discovered.size() == 1 && s.discovered.count("peer0001-a") && s.discovered["peer0001-a"].device_name == "A2";
  }));

  // A newer browse: the old loop may neither add nor remove nor clear the flag.
  {
    auto g = state->lock();
    g->browse_generation = 2;
    g->discovered.clear();
  }
  q1->push(resolved("tervin-late0000", {"id=late0000-x"}));
  q1->close();
  t1.join();
  {
    auto g = state->lock();
    EXPECT_TRUE(g->discovered.empty());
    EXPECT_TRUE(g->browsing);
  }

  // The current loop ending on its own clears the flag.
  auto q2 = std::make_shared<MdnsEventQueue>();
  std::thread t2(mdns_browse_loop, q2, state, std::nullopt, 2);
  q2->push(resolved("tervin-peer0003", {"id=peer0003-c"}));
  MdnsEvent stopped;
  stopped.kind = MdnsEvent::Kind::SearchStopped;
  q2->push(stopped);
  t2.join();
  auto g = state->lock();
  EXPECT_FALSE(g->browsing);
  EXPECT_EQ(g->discovered.size(), 1u);
}

TEST(LanTable, EventQueueIsBounded) {
  MdnsEventQueue q;
  for (std::size_t i = 0; i < kEventQueueCapacity + 500; ++i) q.push(removed("x"));
  EXPECT_EQ(q.dropped(), 500u);
  q.close();
  std::size_t n = 0;
  while (q.pop()) ++n;
  EXPECT_EQ(n, kEventQueueCapacity);
}

}  // namespace
}  // namespace tervin::discovery
