// Connection ends over loopback: application close, refusal, idle time-out,
// stream limits and endpoint binding.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic/pair.h"
#include "quic/plain.h"

namespace tervin::quic {
namespace {

using asio::ip::udp;
using testing::make_pair_conn;
using testing::run;
using namespace asio::experimental::awaitable_operators;

TEST(QuicClose, ApplicationCloseCodeAndReasonReachThePeer) {
  run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    auto bi = co_await p.client_conn.open_bi();
    std::uint8_t b = 1;
    co_await bi->send.write_all({&b, 1});
    auto s = co_await p.server_conn.accept_bi();
    EXPECT_TRUE(s.has_value());
    p.server_conn.close(1, "auth rejected");
    auto reason = co_await p.client_conn.closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(reason.code, 1u);
    EXPECT_EQ(reason.reason, "auth rejected");
    EXPECT_EQ(reason.display(), "closed by peer: auth rejected (code 1)");
    EXPECT_FALSE(reason.timed_out());
    std::uint8_t buf[4];
    auto r = co_await bi->recv.read(buf);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().display(), "QUIC read error: connection lost: closed by peer: auth rejected (code 1)");
    }
    auto local = p.server_conn.close_reason();
    EXPECT_TRUE(local && local->kind == CloseReason::Kind::LocallyClosed);
    auto again = co_await p.client_conn.open_bi();
    EXPECT_FALSE(again.has_value());
    co_return true;
  }());
}

TEST(QuicClose, RefusedAttemptNeverCompletesHandshake) {
  run([]() -> asio::awaitable<bool> {
    auto id = testing::make_identity();
    EndpointOptions so;
    so.server = *make_server_config(id, lan_transport_config());
    auto server = *Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), so);
    EndpointOptions co;
    co.default_client = *make_client_config(nullptr, lan_transport_config());
    auto client = *Endpoint::bind(udp::endpoint(asio::ip::address_v4::any(), 0), co);
    auto refuser = async::spawn([](Endpoint s) -> asio::awaitable<bool> {
      auto inc = co_await s.accept();
      if (!inc) co_return false;
      EXPECT_EQ(inc->remote_address().address(), asio::ip::make_address("127.0.0.1"));
      EXPECT_EQ(inc->local_ip(), asio::ip::make_address("127.0.0.1"));
      inc->refuse();
      co_return true;
    }(server));
    auto c = co_await client.connect(server.local_endpoint());
    EXPECT_TRUE(co_await refuser.join());
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().display(), "QUIC connection error: aborted by peer: transport error 0x2");
    }
    EXPECT_EQ(server.connection_count(), 0u);
    co_return true;
  }());
}

TEST(QuicClose, VanishedPeerTimesOutAfterIdlePeriod) {
  auto vanished = std::make_shared<std::atomic<bool>>(false);
  EndpointOptions client_opts;
  client_opts.drop = [vanished](Direction, std::span<const std::uint8_t>) { return vanished->load(); };
  run([&]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn(lan_transport_config(), {}, client_opts);
    auto start = std::chrono::steady_clock::now();
    vanished->store(true);  // the client neither sends nor hears anything
    auto reason = co_await p.server_conn.closed();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reason.timed_out()) << reason.display();
    EXPECT_EQ(reason.display(), "timed out");
    EXPECT_GE(waited, std::chrono::milliseconds(7900));
    EXPECT_LT(waited, std::chrono::seconds(15));
    co_return true;
  }());
}

TEST(QuicClose, PeerStreamLimitHoldsAndIsRegranted) {
  run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    std::vector<BiStream> open;
    for (int i = 0; i < 100; ++i) {
      auto s = co_await p.client_conn.open_bi();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return false;
      std::uint8_t b = static_cast<std::uint8_t>(i);
      co_await s->send.write_all({&b, 1});
      open.push_back(std::move(*s));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    auto blocked = co_await (p.client_conn.open_bi() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(blocked.index(), 1u) << "the 101st stream must wait";
    // Completing one stream in both directions gives the credit back.
    auto first = co_await p.server_conn.accept_bi();
    std::uint8_t b;
    co_await first->recv.read_exact({&b, 1});
    EXPECT_TRUE(first->send.finish().has_value());
    EXPECT_TRUE(open[0].send.finish().has_value());
    auto end = co_await open[0].recv.read({&b, 1});
    EXPECT_TRUE(end.has_value() && !end->has_value());
    auto eof = co_await first->recv.read({&b, 1});
    EXPECT_TRUE(eof.has_value() && !eof->has_value());
    auto next = co_await p.client_conn.open_bi();
    EXPECT_TRUE(next.has_value());
    co_return true;
  }());
}

TEST(QuicEndpoint, UnspecifiedIpv4BindServesBothFamiliesAndConflictIsIo) {
  auto id = testing::make_identity();
  auto ep = bind_quic_endpoint(id, udp::endpoint(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(ep.has_value()) << ep.error().display();
  auto port = ep->local_endpoint().port();
  auto again = bind_quic_endpoint(id, udp::endpoint(asio::ip::address_v4::any(), port));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  run([&]() -> asio::awaitable<bool> {
    const char* targets[] = {"127.0.0.1", "::1"};
    for (const char* t : targets) {
      auto addr = asio::ip::make_address(t);
      EndpointOptions co;
      co.default_client = *make_client_config(nullptr, lan_transport_config());
      auto local = addr.is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0) : udp::endpoint(asio::ip::address_v4::any(), 0);
      auto client = *Endpoint::bind(local, co);
      auto accepted = async::spawn(testing::accept_one(*ep));
      auto c = co_await client.connect(udp::endpoint(addr, port));
      EXPECT_TRUE(c.has_value()) << t;
      auto s = co_await accepted.join();
      EXPECT_TRUE(s.has_value()) << t;
      if (s) {
        EXPECT_EQ(s->remote_address().address(), addr) << t;
        EXPECT_EQ(s->local_ip(), addr) << t;
      }
      if (c) {
        EXPECT_EQ(c->remote_address(), udp::endpoint(addr, port));
      }
    }
    co_return true;
  }());
}

TEST(QuicClose, KeepAliveHoldsAnIdleConnectionPastTheIdleTime) {
  run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    co_await testing::sleep_for(std::chrono::milliseconds(9500));  // beyond the LAN profile's 8 s
    EXPECT_FALSE(p.client_conn.close_reason().has_value());
    EXPECT_FALSE(p.server_conn.close_reason().has_value());
    auto s = co_await p.client_conn.open_uni();
    EXPECT_TRUE(s.has_value());
    co_return true;
  }());
}

TEST(QuicClose, CancelledConnectLeavesNothingBehind) {
  run([]() -> asio::awaitable<bool> {
    // A socket that never answers.
    udp::socket hole(async::runtime(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EndpointOptions co;
    co.default_client = *make_client_config(nullptr, lan_transport_config());
    auto client = *Endpoint::bind(udp::endpoint(asio::ip::address_v4::any(), 0), co);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto r = co_await (client.connect(hole.local_endpoint()) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    co_await client.wait_idle();
    EXPECT_EQ(client.connection_count(), 0u);
    co_return true;
  }());
}

TEST(QuicEndpoint, ClosedEndpointReleasesItsPort) {
  std::uint16_t port = 0;
  run([&]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    port = p.server.local_endpoint().port();
    p.server.close(0, "bye");
    auto reason = co_await p.client_conn.closed();
    EXPECT_EQ(reason.display(), "closed by peer: bye (code 0)");
    co_await p.server.wait_idle();
    co_return true;
  }());
  // The socket goes once the connections have drained; a new bind may race it briefly.
  Result<Endpoint> again = CoreError::io("not tried");
  for (int i = 0; i < 200 && !again; ++i) {
    again = Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(again.has_value());
}

TEST(QuicClose, PeerThatForgotTheConnectionAnswersWithStatelessReset) {
  auto mute = std::make_shared<std::atomic<bool>>(false);
  EndpointOptions server_opts;
  server_opts.drop = [mute](Direction d, std::span<const std::uint8_t>) { return d == Direction::Send && mute->load(); };
  run([&]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn(lan_transport_config(), server_opts, {});
    // The server drops its connection without the client hearing the close.
    mute->store(true);
    p.server_conn.close(5, "gone");
    p.server_conn = Connection();
    co_await p.server.wait_idle();
    EXPECT_FALSE(p.client_conn.close_reason().has_value());
    mute->store(false);
    auto s = co_await p.client_conn.open_uni();
    EXPECT_TRUE(s.has_value());
    if (s) co_await s->write_all(std::vector<std::uint8_t>(500, 3));
    auto reason = co_await p.client_conn.closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::Reset) << reason.display();
    EXPECT_EQ(reason.display(), "reset by peer");
    co_return true;
  }());
}

TEST(QuicClose, ReasonTexts) {
  using K = CloseReason::Kind;
  struct Case {
    CloseReason r;
    const char* text;
  };
  const Case cases[] = {
      {{K::ApplicationClosed, 1, "auth rejected"}, "closed by peer: auth rejected (code 1)"},
      {{K::ApplicationClosed, 2, ""}, "closed by peer: 2"},
      {{K::ConnectionClosed, 0x178, ""}, "aborted by peer: the cryptographic handshake failed: error 120"},
      {{K::ConnectionClosed, 0x2, "x"}, "aborted by peer: transport error 0x2: x"},
      {{K::LocallyClosed, 0, "session closed"}, "closed"},
      {{K::TimedOut, 0, ""}, "timed out"},
      {{K::Reset, 0, ""}, "reset by peer"},
      {{K::TransportError, 0x12a, "TLS certificate fingerprint mismatch: expected a, got b"},
       "TLS certificate fingerprint mismatch: expected a, got b"},
      {{K::VersionMismatch, 0, ""}, "peer doesn't implement any supported version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.display(), c.text);
    EXPECT_EQ(c.r.timed_out(), c.r.kind == K::TimedOut);
  }
}

}  // namespace
}  // namespace tervin::quic
