// The relay under load and faults: many endpoints at once, a relay that dies
// and comes back, garbage sent to an endpoint's own socket and through the
// relay.
#include <gtest/gtest.h>

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/detached.hpp>
#include <random>

#include "vantel/fixture.h"
#include "vantel/relay_client.h"

namespace tervin::vantel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using tervin::testing::echo_server;
using tervin::testing::round_trip;
Endpoint bind_ep(EndpointSettings s) { return tervin::testing::bind_endpoint(std::move(s)); }

// Echoes 20 messages on `c`, every fourth of `big` bytes and the others of
// 1000, byte k of message i being k * seed + i; how many came back intact.
asio::awaitable<int> echoed_messages(Connection c, std::size_t big, unsigned seed) {
  int good = 0;
  for (unsigned i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> msg(i % 4 == 0 ? big : 1000);
    for (std::size_t k = 0; k < msg.size(); ++k) msg[k] = static_cast<std::uint8_t>(k * seed + i);
    auto r = co_await round_trip(c, msg);
    if (r && *r == msg) ++good;
  }
  co_return good;
}

TEST(RelayFaults, ConnectionCarriesOnAfterTheRelayRestarts) {
  LocalRelay relay;
  relay.start();
  auto host = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  auto client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(eventually([&] { return host.relay_connected() && client.relay_connected(); }));
  asio::co_spawn(async::new_strand(), echo_server(host), asio::detached);
  auto conn = run(client.connect({host.id(), {relay.url}, {}}, "tervin/1"));
  ASSERT_TRUE(conn) << conn.error().cause();
  std::vector<std::uint8_t> msg(5000, 7);
  ASSERT_TRUE(run(round_trip(*conn, msg)));

  relay.proc->kill(SIGKILL);
  relay.proc->wait(5s);
  EXPECT_TRUE(eventually([&] { return !client.relay_connected(); }));
  EXPECT_NE(client.relay_status()[0].last_failure.find("relay"), std::string::npos);
  std::this_thread::sleep_for(1500ms);
  LocalRelay again;
  again.pki = relay.pki;
  again.start({}, "", relay.port);
  // Both reconnect on their own (with back-off) and the same connection,
  // well within its idle time-out, carries on.
  ASSERT_TRUE(eventually([&] { return host.relay_connected() && client.relay_connected(); }, 15s))
      << client.relay_status()[0].debug_text();
  auto back = run(round_trip(*conn, msg), 20s);
  ASSERT_TRUE(back) << back.error().cause();
  EXPECT_EQ(*back, msg);
  EXPECT_FALSE(conn->close_reason());
  conn->close(0, "done");
  run(client.close());
  run(host.close());
  again.stop();
}

TEST(RelayFaults, TwoHundredEndpointsAtOnce) {
  LocalRelay relay;
  relay.start({"--threads", "4"});
  constexpr int kPairs = 100;
  std::vector<Endpoint> hosts, clients;
  for (int i = 0; i < kPairs; ++i) {
    hosts.push_back(bind_ep(local_settings(relay.url, relay.pki.ca_der)));
    clients.push_back(bind_ep(local_settings(relay.url, relay.pki.ca_der)));
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < kPairs; ++i) {
          if (!hosts[i].relay_connected() || !clients[i].relay_connected()) return false;
        }
        return true;
      },
      30s));
  for (auto& h : hosts) asio::co_spawn(async::new_strand(), echo_server(h), asio::detached);
  auto all = [](std::vector<Endpoint> hs, std::vector<Endpoint> cs) -> asio::awaitable<int> {
    int good = 0;
    std::vector<Connection> conns;
    for (std::size_t i = 0; i < hs.size(); ++i) {
      // A named address: g++ 12 mishandles temporaries inside co_await.
      EndpointAddr target{hs[i].id(), hs[i].addr().relay_urls, {}};
      auto c = co_await cs[i].connect(target, "tervin/1");
      if (!c) continue;
      std::vector<std::uint8_t> msg(2000, static_cast<std::uint8_t>(i));
      auto r = co_await round_trip(*c, msg);
      if (r && r->size() == 2000 && (*r)[0] == static_cast<std::uint8_t>(i)) ++good;
      conns.push_back(*c);
    }
    for (auto& c : conns) c.close(0, "done");
    co_return good;
  };
  EXPECT_EQ(run(all(hosts, clients), 120s), kPairs);
  for (auto& e : hosts) run(e.close());
  for (auto& e : clients) run(e.close());
}

// Two clients flood the relay with junk for the host of a pair: they lose
// their own packets (at the relay or in their own queue), while the pair's
// round trips and bulk echoes all come back intact.
TEST(RelayFaults, FloodingClientsLoseTheirOwnPacketsAndThePairCarriesOn) {
  LocalRelay relay;
  relay.start({"--threads", "2"});
  auto host = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  auto client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(eventually([&] { return host.relay_connected() && client.relay_connected(); }));
  asio::co_spawn(async::new_strand(), echo_server(host), asio::detached);
  auto conn = run(client.connect({host.id(), {relay.url}, {}}, "tervin/1"));
  ASSERT_TRUE(conn) << conn.error().cause();
  Flooder f1(relay.url, relay.pki.ca_der, host.id()), f2(relay.url, relay.pki.ca_der, host.id());
  ASSERT_TRUE(eventually([&] { return f1.connected() && f2.connected(); }));
  ASSERT_TRUE(eventually([&] { return f1.packets_sent() + f2.packets_sent() > 20'000; }, 20s));
  EXPECT_EQ(run(echoed_messages(*conn, 256 * 1024, 7), 120s), 20);
  EXPECT_FALSE(conn->close_reason().has_value());
  const auto flood_sent = f1.packets_sent() + f2.packets_sent();
  const auto flood_dropped = f1.packets_dropped() + f2.packets_dropped();
  f1.stop();
  f2.stop();
  conn->close(0, "done");
  run(client.close());
  run(host.close());
  relay.stop();
  // "relay stopped: P packets (B bytes) forwarded, D dropped"
  auto out = relay.proc->output();
  auto at = out.find(" forwarded, ");
  ASSERT_NE(at, std::string::npos) << out;
  const auto relay_dropped = std::stoull(out.substr(at + 12));
  EXPECT_GT(flood_dropped + relay_dropped, 0u) << "flood sent " << flood_sent;
  std::printf("flood: %llu packets sent, %llu refused by their own queue, %llu dropped at the relay\n",
              static_cast<unsigned long long>(flood_sent), static_cast<unsigned long long>(flood_dropped),
              static_cast<unsigned long long>(relay_dropped));
}

// Any bytes on the endpoint's socket: ignored, and the endpoint keeps serving.
TEST(BadInput, GarbageDatagramsLeaveTheEndpointServing) {
  auto host = bind_ep(local_settings("", {}));
  auto client = bind_ep(local_settings("", {}));
  asio::co_spawn(async::new_strand(), echo_server(host), asio::detached);
  auto target = host.bound_sockets()[0];
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  std::mt19937 rng(7);
  auto forged_id = identity::new_endpoint_key().public_key();
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> d(rng() % 1400);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    // Every kind of header: data, probe, pong, unknown; with random tails.
    if (!d.empty()) d[0] = static_cast<std::uint8_t>(i % 5);
    if (d.size() > 33 && i % 2) std::copy(forged_id.begin(), forged_id.end(), d.begin() + 1);
    s.send_to(asio::buffer(d), target);
  }
  auto conn = run(client.connect({host.id(), {}, {target}}, "tervin/1"), 20s);
  ASSERT_TRUE(conn) << conn.error().cause();
  // Data datagrams forged as the connected client's reach the engine: an
  // empty one among them.
  const EndpointId client_id = client.id();
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> d(1 + 32 + (i % 50 == 0 ? 0 : rng() % 1300));
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    d[0] = 1;
    std::copy(client_id.begin(), client_id.end(), d.begin() + 1);
    s.send_to(asio::buffer(d), target);
  }
  std::vector<std::uint8_t> msg(3000, 1);
  auto back = run(round_trip(*conn, msg));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msg);
  // Many small exchanges on one stream, as a control stream makes them.
  auto many = [](Connection c) -> asio::awaitable<int> {
    auto s = co_await c.open_bi();
    if (!s) co_return -1;
    std::vector<std::uint8_t> m(64, 3), b(64);
    int n = 0;
    for (; n < 300; ++n) {
      if (!co_await s->send.write_all(m)) break;
      if (!co_await s->recv.read_exact(b)) break;
    }
    co_return n;
  };
  EXPECT_EQ(run(many(*conn), 20s), 300);
  conn->close(0, "done");
  run(client.close());
  run(host.close());
}


// A version 1 long-header packet of `type` (0 Initial, 2 Handshake) with a
// destination id of `dcid_len` bytes, `size` bytes in all.
std::vector<std::uint8_t> long_packet(std::uint8_t type, std::size_t dcid_len, std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> p(size, fill);
  p[0] = static_cast<std::uint8_t>(0xc0 | (type << 4));
  p[1] = 0, p[2] = 0, p[3] = 0, p[4] = 1;
  p[5] = static_cast<std::uint8_t>(dcid_len);
  p[6 + dcid_len] = 8;  // source id length
  return p;
}

// Sends `packets` to `to` through the relay in small rounds the relay takes
// whole; false when the client refused one.
bool send_paced(vantel::RelayClient& c, const EndpointId& to, const std::vector<std::uint8_t>& pkt, int count) {
  for (int i = 0; i < count; ++i) {
    if (!c.send(to, pkt)) return false;
    if (i % 25 == 24) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A stranger (a relay client with a key of its own, no connection with the
// host) sends junk at the host while a session runs: none of it reaches the
// host's QUIC engine, the session carries on, and a stream of packets that
// could each open a connection is cut to the budget for new sources.
TEST(RelayFaults, JunkFromAStrangerStopsBeforeTheEngine) {
  LocalRelay relay;
  relay.start({"--threads", "2"});
  auto host = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  auto client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(eventually([&] { return host.relay_connected() && client.relay_connected(); }));
  asio::co_spawn(async::new_strand(), echo_server(host), asio::detached);
  auto conn = run(client.connect({host.id(), {relay.url}, {}}, "tervin/1"));
  ASSERT_TRUE(conn) << conn.error().cause();
  const auto refused_before = host.refused_datagrams();

  auto stranger = std::make_shared<vantel::RelayClient>(
      wan::RelayEntry{relay.url, std::nullopt, std::nullopt},
      vantel::RelayTls{vantel::RelayTls::Mode::CustomRoots, {relay.pki.ca_der}}, identity::new_endpoint_key(),
      vantel::RelayCallbacks{});
  stranger->start();
  ASSERT_TRUE(eventually([&] { return stranger->connected(); }));

  struct Junk {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> short_header(1200, 0x33);
  short_header[0] = 0x43;
  const std::vector<Junk> junk = {
      {"long header of an unknown version", std::vector<std::uint8_t>(1200, 0xa5)},
      {"short header", short_header},
      {"Initial below 1200 bytes", long_packet(0, 8, 1199, 0x11)},
      {"Handshake packet", long_packet(2, 8, 1200, 0x22)},
      {"Initial with a 4-byte destination id", long_packet(0, 4, 1200, 0x44)},
      {"empty datagram", {}},
  };
  constexpr int kEach = 200;
  std::thread sender([&] {
    for (auto& j : junk) EXPECT_TRUE(send_paced(*stranger, host.id(), j.bytes, kEach)) << j.what;
  });
  EXPECT_EQ(run(echoed_messages(*conn, 64 * 1024, 5), 60s), 20);
  sender.join();
  const auto sent = static_cast<std::uint64_t>(kEach * junk.size());
  EXPECT_TRUE(eventually([&] { return host.refused_datagrams() - refused_before == sent; }, 10s))
      << "refused " << host.refused_datagrams() - refused_before << " of " << sent;
  EXPECT_FALSE(conn->close_reason().has_value());

  // Packets that pass for a client's first Initial: the source's budget
  // lets the first few through, the rest stop before the engine.
  const auto before_initials = host.refused_datagrams();
  constexpr int kInitials = 100;
  ASSERT_TRUE(send_paced(*stranger, host.id(), long_packet(0, 8, 1200, 0x55), kInitials));
  EXPECT_TRUE(eventually([&] { return host.refused_datagrams() - before_initials >= kInitials - 20; }, 10s))
      << "refused " << host.refused_datagrams() - before_initials << " of " << kInitials;
  EXPECT_EQ(run(echoed_messages(*conn, 64 * 1024, 5), 60s), 20);
  stranger->stop();
  conn->close(0, "done");
  run(client.close());
  run(host.close());
}

}  // namespace
}  // namespace tervin::vantel
