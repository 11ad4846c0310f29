// The plain path: one-target client connects, profile rules, guards and
// the endpoint's answers to packets it cannot route.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic/pair.h"
#include "quic/plain.h"

namespace tervin::quic {
namespace {

using asio::ip::udp;
using testing::run;

struct Host {
  ServerIdentity id = testing::make_identity();
  std::string fingerprint = cert_fingerprint_hex(id.cert_der);
  Endpoint ep = *bind_quic_endpoint(id, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Accepts every attempt in the background.
  async::Task<void> acceptor = async::spawn([](Endpoint ep) -> asio::awaitable<void> {
    while (auto inc = co_await ep.accept()) {
      async::spawn([](Incoming inc) -> asio::awaitable<void> {
        auto c = co_await inc.accept();
        if (!c) co_return;
        c->admit();  // the host's listener holds every peer small until admitted
        co_await c->closed();
      }(std::move(*inc))).detach();
    }
  }(ep));
};

TEST(QuicPlain, ClientReportsFingerprintAndPinnedConnectsFollow) {
  Host h;
  run([&]() -> asio::awaitable<bool> {
    auto target = h.ep.local_endpoint();
    auto tofu = co_await bind_quic_client(std::nullopt, target);
    EXPECT_TRUE(tofu.has_value());
    if (!tofu) co_return false;
    EXPECT_EQ(tofu->fingerprint, h.fingerprint);
    EXPECT_EQ(cert_fingerprint_hex(tofu->connection), h.fingerprint);
    auto pinned = co_await bind_quic_client(h.fingerprint, target);
    EXPECT_TRUE(pinned.has_value());
    auto wrong = co_await bind_quic_client(std::string(64, 'a'), target);
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_EQ(wrong.error().kind(), ErrorKind::QuicConnection);
      EXPECT_EQ(wrong.error().cause(), "TLS certificate fingerprint mismatch: expected " + std::string(64, 'a') +
                                           ", got " + h.fingerprint);
    }
    co_return true;
  }());
}

TEST(QuicPlain, Ipv6TargetFromDualStackHost) {
  auto id = testing::make_identity();
  auto ep = *bind_quic_endpoint(id, udp::endpoint(asio::ip::address_v4::any(), 0));
  auto acc = async::spawn(testing::accept_one(ep));
  run([&]() -> asio::awaitable<bool> {
    auto c = co_await bind_quic_client(std::nullopt, udp::endpoint(asio::ip::make_address("::1"), ep.local_endpoint().port()));
    EXPECT_TRUE(c.has_value());
    auto s = co_await acc.join();
    EXPECT_TRUE(s.has_value());
    if (s) {
      EXPECT_EQ(s->remote_address().address(), asio::ip::make_address("::1"));
    }
    co_return true;
  }());
}

TEST(QuicPlain, ClientEndpointLivesAsLongAsItsConnection) {
  Host h;
  run([&]() -> asio::awaitable<bool> {
    auto c = co_await bind_quic_client(h.fingerprint, h.ep.local_endpoint());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return false;
    // The function's own endpoint handle is gone; streams still work.
    auto s = co_await c->connection.open_uni();
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE((co_await s->write_all(std::vector<std::uint8_t>(100000, 1))).has_value());
    EXPECT_TRUE(s->finish().has_value());
    EXPECT_TRUE((co_await s->finished()).has_value());
    co_return true;
  }());
}

TEST(QuicPlain, ProfileRules) {
  struct Case {
    const char* ip;
    bool client_lan;
    bool punched_lan;
  };
  const Case cases[] = {
      {"192.168.1.20", true, true}, {"10.0.0.1", true, true},      {"127.0.0.1", true, true},
      {"8.8.8.8", false, false},    {"100.64.0.7", false, true},   {"fd7a:115c:a1e0::1", true, true},
      {"2001:db8::1", false, false}, {"::ffff:100.64.0.7", false, true},
  };
  for (const auto& c : cases) {
    auto ip = asio::ip::make_address(c.ip);
    EXPECT_EQ(client_profile_for(ip)->idle_timeout, c.client_lan ? std::chrono::seconds(8) : std::chrono::seconds(20))
        << c.ip;
    EXPECT_EQ(punched_profile_for(ip)->idle_timeout, c.punched_lan ? std::chrono::seconds(8) : std::chrono::seconds(20))
        << c.ip;
  }
  auto lan = lan_transport_config();
  auto wan = wan_transport_config();
  EXPECT_EQ(lan->keep_alive_interval, std::chrono::seconds(2));
  EXPECT_EQ(wan->keep_alive_interval, std::chrono::seconds(4));
  EXPECT_EQ(lan->initial_rtt, std::chrono::milliseconds(4));
  EXPECT_EQ(wan->initial_rtt, std::chrono::milliseconds(40));
  EXPECT_EQ(lan->stream_receive_window, 16u << 20);
  EXPECT_EQ(lan->receive_window, 32u << 20);
  EXPECT_EQ(lan->send_window, 32u << 20);
  EXPECT_EQ(wan->stream_receive_window, 8u << 20);
  EXPECT_EQ(wan->receive_window, 16u << 20);
  EXPECT_EQ(wan->send_window, 16u << 20);
  EXPECT_EQ(lan->initial_congestion_window, 2'097'152u);
  EXPECT_EQ(wan->initial_congestion_window, 12'000u);
  for (const auto& p : {lan, wan}) {
    EXPECT_EQ(p->initial_mtu, 1200);
    EXPECT_EQ(p->min_mtu, 1200);
    EXPECT_FALSE(p->mtu_discovery);
    EXPECT_EQ(p->max_concurrent_bidi_streams, 100u);
    EXPECT_EQ(p->max_concurrent_uni_streams, 100u);
  }
  EXPECT_NE(lan_transport_config(), lan);  // built fresh on every call
}

TEST(QuicProfiles, OnlyTheLanProfileBurstsAfterAQuietSpell) {
  EXPECT_EQ(lan_transport_config()->pacing_burst, 384u << 10);
  EXPECT_EQ(wan_transport_config()->pacing_burst, 0u);
}

TEST(QuicPlain, PunchedSocketConfigsConnectOverCallersSockets) {
  auto id = testing::make_identity();
  auto peer = asio::ip::make_address("127.0.0.1");
  auto server_cfg = direct_punch_server_tls(id, peer);
  ASSERT_TRUE(server_cfg.has_value());
  auto client_cfg = direct_punch_client_tls(cert_fingerprint_hex(id.cert_der), peer);
  ASSERT_TRUE(client_cfg.has_value());
  auto bad = direct_punch_server_tls(ServerIdentity{{1}, {2}}, peer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().cause().rfind("direct punch server tls failed: ", 0), 0u);
  run([&]() -> asio::awaitable<bool> {
    udp::socket a(async::runtime(), udp::endpoint(peer, 0));
    udp::socket b(async::runtime(), udp::endpoint(peer, 0));
    auto b_addr = b.local_endpoint();
    EndpointOptions so;
    so.server = *server_cfg;
    auto server = *Endpoint::from_socket(std::move(b), so);
    EndpointOptions co;
    co.default_client = *client_cfg;
    auto client = *Endpoint::from_socket(std::move(a), co);
    auto acc = async::spawn(testing::accept_one(server));
    auto c = co_await client.connect(b_addr);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE((co_await acc.join()).has_value());
    co_return true;
  }());
}

TEST(QuicPlain, CloseOnDropClosesWhenTheHolderIsCancelled) {
  run([]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await testing::make_pair_conn();
    auto loser = [](Connection c) -> asio::awaitable<void> {
      CloseOnDrop guard(c);
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    };
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await (loser(p.client_conn) || t.async_wait(asio::use_awaitable));
    auto reason = co_await p.server_conn.closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "race lost");
    co_return true;
  }());
}

// Raw datagrams the endpoint cannot route get the protocol's answers.
TEST(QuicEndpoint, AnswersUnknownVersionAndUnknownConnectionId) {
  auto id = testing::make_identity();
  EndpointOptions so;
  so.server = *make_server_config(id, lan_transport_config());
  auto foreign = std::make_shared<std::atomic<int>>(0);
  so.on_foreign = [foreign](const udp::endpoint&, std::span<const std::uint8_t>) { foreign->fetch_add(1); };
  auto server = *Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), so);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto to = server.local_endpoint();
  auto exchange = [&](const std::vector<std::uint8_t>& pkt) -> std::vector<std::uint8_t> {
    ::sendto(fd, pkt.data(), pkt.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    std::vector<std::uint8_t> out(2048);
    auto n = ::recv(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  // A long header with version 0x1a2a3a4a, 8-byte ids, padded to 1200 bytes.
  std::vector<std::uint8_t> vn(1200, 0);
  vn[0] = 0xc0;
  vn[1] = 0x1a, vn[2] = 0x2a, vn[3] = 0x3a, vn[4] = 0x4a;
  vn[5] = 8;
  for (int i = 0; i < 8; ++i) vn[6 + i] = static_cast<std::uint8_t>(i + 1);
  vn[14] = 8;
  for (int i = 0; i < 8; ++i) vn[15 + i] = static_cast<std::uint8_t>(0x10 + i);
  auto reply = exchange(vn);
  ASSERT_GE(reply.size(), 7u + 16u + 4u);
  EXPECT_EQ(reply[0] & 0x80, 0x80);
  EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);  // version 0: Version Negotiation
  bool offers_v1 = false;
  for (std::size_t i = 7 + 16; i + 4 <= reply.size(); i += 4) {
    offers_v1 |= reply[i] == 0 && reply[i + 1] == 0 && reply[i + 2] == 0 && reply[i + 3] == 1;
  }
  EXPECT_TRUE(offers_v1);
  // A short header for an id nobody owns earns a shorter stateless reset.
  std::vector<std::uint8_t> sh(100, 0x55);
  sh[0] = 0x40;
  auto reset = exchange(sh);
  ASSERT_FALSE(reset.empty());
  EXPECT_LT(reset.size(), sh.size());
  EXPECT_EQ(reset[0] & 0xc0, 0x40);
  // Plain junk is handed to the foreign-datagram hook.
  std::vector<std::uint8_t> junk{0x00, 0x01, 0x02};
  ::sendto(fd, junk.data(), junk.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  for (int i = 0; i < 500 && foreign->load() == 0; ++i) ::usleep(10000);
  EXPECT_EQ(foreign->load(), 1);
  ::close(fd);
}

}  // namespace
}  // namespace tervin::quic
