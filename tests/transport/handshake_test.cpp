/*
 * Runs the client and host handshakes against each other, and each against a hand-written peer, to
 * fix who gets in and which error each side sees. A client is accepted for the right code or for a
 * trusted key that it proves on this very connection. Wrong codes are counted by a limiter that
 * all attempts of a test share and whose clock the test moves by hand. Each side holds its
 * connection so that giving up early closes it with a reason the peer can read.
 */
#include <gtest/gtest.h>

#include "transport_test_support.h"

using namespace tervin;
using namespace tervin::transport;
using namespace tervin::transport::testing;

namespace {

struct Outcome {
  Result<ClientHandshakeOutcome> client;
  Result<HostHandshakeOutcome> host;
  // Runs until both sides are done, not just the client.
  std::chrono::milliseconds client_elapsed;
  // Kept so that a test can still wait for the close after both results are in.
  quic::Connection client_conn;
};

struct HandshakeFixture : ::testing::Test {
  Endpoints eps;
  TempDir dir;
  HandshakeIdentity client_id = make_identity("client-dev", "Client PC", 1);
  HandshakeIdentity host_id = make_identity("host-dev", "Host PC", 2);
  // The limiter reads this through its clock function, so a test ends a lock by moving it forward.
  // It is declared before the limiter so that it has its value before the clock can be called.
  MonoTime fake_now = MonoTime{} + std::chrono::hours(10);
  std::shared_ptr<AttemptLimiter> limiter = std::make_shared<AttemptLimiter>([this] { return fake_now; });

  Outcome attempt(std::string pin, std::string code = "123456") {
    auto [c, s] = eps.connect();
    const auto t0 = std::chrono::steady_clock::now();
    // Every attempt has a new connection but the same limiter and the same address key, so wrong
    // codes add up from one call to the next.
    auto r = run(handshake_both(c, s, client_id, host_id, pin, code, limiter, "127.0.0.1", dir.path, dir.path));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return Outcome{std::move(r.first), std::move(r.second), elapsed, c};
  }

  // Waits until the client's connection reports its close.
  quic::CloseReason closed(quic::Connection c) {
    return run([](quic::Connection c) -> asio::awaitable<quic::CloseReason> { co_return co_await c.closed(); }(c));
  }
};

}  // namespace

TEST_F(HandshakeFixture, RightCodeBuildsBothSessionsWithVerifiedKeys) {
  auto o = attempt("123456");
  ASSERT_TRUE(o.client) << o.client.error().display();
  ASSERT_TRUE(o.host) << o.host.error().display();
  EXPECT_EQ(o.client->host_key, key_text_of(host_id));
  EXPECT_EQ(o.host->peer_key, key_text_of(client_id));
  EXPECT_EQ(o.client->ack.device_name(), "Host PC");
  EXPECT_EQ(o.client->started.session->peer_os, "windows");
  EXPECT_EQ(o.host->hello.device_id(), "client-dev");
  EXPECT_EQ(o.host->hello.protocol_version(), 1u);
  EXPECT_EQ(o.host->started.session->peer_device_name, "Client PC");
  EXPECT_FALSE(o.host->started.session->peer_is_web);
  {
    // The session may use its state from other threads, so even a read takes the lock.
    std::shared_lock lk(o.host->started.session->host_diag->mu);
    EXPECT_EQ(o.host->started.session->host_diag->state.host_name, "Host PC");
  }
  // A successful attempt leaves no entry for the address behind.
  EXPECT_EQ(limiter->key_count(), 0u);
}

TEST_F(HandshakeFixture, WrongCodeIsRefusedAfterTheDelayOnBothSides) {
  auto o = attempt("000000");
  ASSERT_FALSE(o.client);
  ASSERT_FALSE(o.host);
  // The text names the device code and the password together, so the client cannot tell which of
  // them was wrong.
  EXPECT_EQ(o.client.error().display(), "设备代码不存在或访问密码错误");
  EXPECT_EQ(o.client.error().kind(), ErrorKind::Message);
  EXPECT_EQ(o.host.error().display(), "设备代码不存在或访问密码错误");
  EXPECT_GE(o.client_elapsed, std::chrono::milliseconds(300));
  (void)closed(o.client_conn);
}

TEST_F(HandshakeFixture, HostCloseCodeMapsToTheRefusalText) {
  // A client that sends its Hello and then neither reads nor closes: the
  // host's close with code 1 reaches it, and that code alone names the refusal.
  auto [c, s] = eps.connect();
  // The values are passed as parameters because those are copied into the coroutine's frame.
  // Captures would live in the lambda object and be gone if the coroutine outlived it.
  auto r = run([](HandshakeFixture* f, quic::Connection c, quic::Connection s) -> asio::awaitable<Result<HostHandshakeOutcome>> {
    auto bi = co_await c.open_bi();
    ControlEnvelope e;
    e.set_seq(1);
    e.mutable_hello()->set_device_id("d");
    e.mutable_hello()->set_pairing_pin("nope");
    (void)co_await bi->send.write_all(wire::encode_length_prefixed(e)->span());
    // The Hello is written before this side accepts, as the stream becomes visible to the host
    // only with its first data.
    CloseOnDrop guard(ConnectionBackend::plain(s), kHandshakeAbortedReason);
    auto hb = co_await guard.get().accept_bi();
    auto out = co_await host_accept_handshake(std::move(guard), std::move(hb->send), std::move(hb->recv), f->host_id,
                                              "123456", f->limiter, "k", session_config(f->dir.path));
    (void)co_await c.closed();
    co_return out;
  }(this, c, s));
  ASSERT_FALSE(r);
  // The close was already awaited inside the coroutine; asking again on an ended connection still
  // gives the reason.
  const auto why = closed(c);
  EXPECT_EQ(why.kind, quic::CloseReason::Kind::ApplicationClosed);
  // Code 1 marks a refused login, whereas an aborted handshake closes with 0.
  EXPECT_EQ(why.code, 1u);
  EXPECT_EQ(why.reason, "auth rejected");
  EXPECT_EQ(auth_failure_text(ConnectionBackend::plain(c)), "设备代码不存在或访问密码错误");
}

TEST_F(HandshakeFixture, EmptyCodesNeverMatch) {
  // A plain comparison would find these two equal, so an empty code has to be ruled out
  // separately.
  auto o = attempt("", "");
  ASSERT_FALSE(o.client);
  EXPECT_EQ(o.client.error().display(), "设备代码不存在或访问密码错误");
}

TEST_F(HandshakeFixture, LimiterLocksAfterFifthWrongCodeAndTrustedPeerStillGetsIn) {
  for (int i = 0; i < 4; ++i) {
    auto o = attempt("bad");
    ASSERT_FALSE(o.client);
    EXPECT_EQ(o.client.error().display(), "设备代码不存在或访问密码错误") << i;
  }
  // The fifth wrong code already gets the lock text itself, and after it even the right code is
  // turned away.
  auto fifth = attempt("bad");
  ASSERT_FALSE(fifth.client);
  EXPECT_EQ(fifth.client.error().display(), "尝试次数过多，请稍后再试");
  auto locked = attempt("123456");
  ASSERT_FALSE(locked.client);
  EXPECT_EQ(locked.client.error().display(), "尝试次数过多，请稍后再试");

  const std::string client_key = key_text_of(client_id);
  host_id.trusted_fingerprint_matches = [client_key](std::string_view dev, std::string_view key) {
    return dev == "client-dev" && key == client_key;
  };
  // A proven trusted key comes before both the lock and the code, so this attempt passes although
  // the code is wrong and the address is locked.
  auto trusted = attempt("wrong");
  EXPECT_TRUE(trusted.client) << trusted.client.error().display();
  EXPECT_TRUE(trusted.host);

  fake_now += std::chrono::seconds(600);
  // With trust removed, the last attempt depends on the code and on the lock having ended.
  host_id.trusted_fingerprint_matches = nullptr;
  EXPECT_TRUE(attempt("123456").client) << "the lock ends after 600 s";
}

TEST_F(HandshakeFixture, FifteenthWrongCodeOverallLocksTheHost) {
  // Fourteen addresses with one wrong code each stay far below the limit of five per address. The
  // attempt that follows is the first from its own address but the fifteenth in total.
  for (int i = 0; i < 14; ++i) ASSERT_EQ(limiter->check("10.0.0." + std::to_string(i), false), 1);
  auto o = attempt("bad");
  ASSERT_FALSE(o.client);
  EXPECT_EQ(o.client.error().display(), "尝试次数过多，请稍后再试");
  auto right = attempt("123456");
  EXPECT_FALSE(right.client) << "every untrusted client is locked out";
}

namespace {

// A client that speaks the handshake by hand.
struct RawClient {
  quic::Connection conn;
  quic::BiStream bi;
};

// Opening sends nothing yet; the host sees the stream once raw_send has written to it.
asio::awaitable<Result<RawClient>> raw_open(quic::Connection c) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::move(bi).error();
  co_return RawClient{c, std::move(*bi)};
}

asio::awaitable<Result<void>> raw_send(RawClient& rc, const ControlEnvelope& env) {
  // The encoded frame stays in this coroutine until the write is done, because the write only gets
  // a view of its bytes.
  auto f = wire::encode_length_prefixed(env);
  co_return co_await rc.bi.send.write_all(f->span());
}

ControlEnvelope hello_env(const std::string& device, const std::string& pin, const std::string& proof) {
  ControlEnvelope e;
  e.set_seq(1);
  auto* h = e.mutable_hello();
  h->set_protocol_version(1);
  h->set_device_id(device);
  h->set_os("windows");
  h->set_pairing_pin(pin);
  // The field carries the whole proof: 64 characters of key text, then the part that was made for
  // one connection.
  h->set_public_key(proof);
  return e;
}

}  // namespace

TEST_F(HandshakeFixture, ReplayedOrForeignProofIsNotTrusted) {
  const std::string client_key = key_text_of(client_id);
  // Accepts the key whatever the device id, so nothing but the check of the proof can keep these
  // clients out.
  host_id.trusted_fingerprint_matches = [client_key](std::string_view, std::string_view key) {
    return key == client_key;
  };
  // The trusted client's genuine proof, made on a first connection.
  auto [c1, s1] = eps.connect();
  const std::string proof_on_first = make_auth_proof(client_id, ConnectionBackend::plain(c1));
  // Dropping the first 64 characters removes the other identity's key. Joined to the trusted key
  // below, the rest claims that key with a proof made by a different one.
  const std::string foreign =
      make_auth_proof(make_identity("client-dev", "x", 9), ConnectionBackend::plain(c1)).substr(64);

  // Both proofs come with a wrong code on new connections. That makes two failures under one
  // address key, too few for a lock, so the ordinary refusal text is expected.
  for (const std::string& proof : {proof_on_first, client_key + foreign}) {
    auto [c, s] = eps.connect();
    auto r = run([](HandshakeFixture* f, quic::Connection c, quic::Connection s,
                    std::string proof) -> asio::awaitable<Result<HostHandshakeOutcome>> {
      auto rc = co_await raw_open(c);
      if (!rc) co_return std::move(rc).error();
      (void)co_await raw_send(*rc, hello_env("client-dev", "wrong", proof));
      CloseOnDrop guard(ConnectionBackend::plain(s), kHandshakeAbortedReason);
      auto bi = co_await guard.get().accept_bi();
      if (!bi) co_return std::move(bi).error();
      co_return co_await host_accept_handshake(std::move(guard), std::move(bi->send), std::move(bi->recv),
                                               f->host_id, "123456", f->limiter, "k", session_config(f->dir.path));
    }(this, c, s, proof));
    ASSERT_FALSE(r) << "a proof not made on this connection must not pass as the trusted key";
    EXPECT_EQ(r.error().display(), "设备代码不存在或访问密码错误");
  }
}

TEST_F(HandshakeFixture, FirstMessageNotHelloAndSilentPeer) {
  {
    auto [c, s] = eps.connect();
    auto r = run([](HandshakeFixture* f, quic::Connection c, quic::Connection s) -> asio::awaitable<Result<HostHandshakeOutcome>> {
      auto rc = co_await raw_open(c);
      ControlEnvelope ping;
      ping.set_seq(3);
      ping.mutable_ping()->set_timestamp_us(1);
      (void)co_await raw_send(*rc, ping);
      CloseOnDrop guard(ConnectionBackend::plain(s), kHandshakeAbortedReason);
      auto bi = co_await guard.get().accept_bi();
      co_return co_await host_accept_handshake(std::move(guard), std::move(bi->send), std::move(bi->recv),
                                               f->host_id, "123456", f->limiter, "k", session_config(f->dir.path));
    }(this, c, s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "protocol error: expected Hello as first control message");
    const auto why = closed(c);
    // A protocol error is not a refused login: the guard closes with code 0 and its own reason.
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(why.reason, "handshake aborted");
  }
  {
    // Completes QUIC, opens the stream, never sends a Hello: the caller's
    // limit drops the handshake and the guard closes the connection.
    auto [c, s] = eps.connect();
    const bool timed_out = run([](HandshakeFixture* f, quic::Connection c, quic::Connection s) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto rc = co_await raw_open(c);
      // A write of zero bytes. Whether the host then waits for the stream or for the Hello, it
      // gets no further.
      static const std::uint8_t nothing[1] = {0};
      (void)co_await rc->bi.send.write_all(std::span<const std::uint8_t>(nothing, 0));
      auto host_side = [&]() -> asio::awaitable<Result<HostHandshakeOutcome>> {
        CloseOnDrop guard(ConnectionBackend::plain(s), kHandshakeAbortedReason);
        auto bi = co_await guard.get().accept_bi();
        if (!bi) co_return std::move(bi).error();
        co_return co_await host_accept_handshake(std::move(guard), std::move(bi->send), std::move(bi->recv),
                                                 f->host_id, "123456", f->limiter, "k", session_config(f->dir.path));
      };
      asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      // The operator finishes with whichever side ends first and cancels the other. Index 1 means
      // the timer won; the cancelled host coroutine is torn down and its guard closes the
      // connection.
      auto r = co_await (host_side() || limit.async_wait(asio::use_awaitable));
      co_return r.index() == 1;
    }(this, c, s));
    EXPECT_TRUE(timed_out) << "the host handshake has no limit of its own";
    const auto why = closed(c);
    EXPECT_EQ(why.kind, quic::CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(why.reason, "handshake aborted");
  }
}

TEST_F(HandshakeFixture, ClientSideRefusalsAndConsumedSlot) {
  // The connection is handed over in an optional, and an empty one counts as already used. The
  // call fails without any peer to talk to.
  std::optional<ConnectionBackend> empty;
  auto r = run(client_handshake(empty, client_id, "x", false, false, session_config(dir.path)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "protocol error: pending transport already consumed");

  // A host that answers with something other than a HelloAck.
  auto [c, s] = eps.connect();
  auto r2 = run([](HandshakeFixture* f, quic::Connection c, quic::Connection s) -> asio::awaitable<Result<ClientHandshakeOutcome>> {
    using namespace asio::experimental::awaitable_operators;
    std::optional<ConnectionBackend> pending = ConnectionBackend::plain(c);
    auto fake_host = [&]() -> asio::awaitable<bool> {
      auto bi = co_await s.accept_bi();
      (void)co_await read_control_frame(bi->recv);
      // With no field set the message encodes to nothing, so the frame is a bare length prefix. It
      // is a valid frame, but not a HelloAck.
      ControlEnvelope empty_env;  // zero bytes: no payload
      auto fr = wire::encode_length_prefixed(empty_env);
      (void)co_await bi->send.write_all(fr->span());
      // Keeps the stream alive long enough for the client to read the answer before it is dropped
      // here.
      co_await sleep_for(std::chrono::milliseconds(200));
      co_return true;
    };
    auto [cr, ok] = co_await (client_handshake(pending, f->client_id, "x", false, false,
                                               session_config(f->dir.path)) && fake_host());
    (void)ok;
    co_return std::move(cr);
  }(this, c, s));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "protocol error: expected HelloAck from host");
  // The client holds its connection in the same way as the host, so its failure reaches the other
  // end as an aborted handshake.
  EXPECT_EQ(closed(s).reason, "handshake aborted");
}
