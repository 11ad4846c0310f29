#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "transport_test_support.h"
#include "wan/address_rules.h"

using namespace tervin;
using namespace tervin::transport;
using namespace tervin::transport::testing;

namespace {

ControlEnvelope ping(std::uint64_t seq) {
  ControlEnvelope e;
  e.set_seq(seq);
  e.mutable_ping()->set_timestamp_us(seq * 10);
  return e;
}

asio::awaitable<Result<void>> raw_uni(ConnectionBackend conn, Bytes bytes) {
  auto s = co_await open_uni_stream(conn);
  if (!s) co_return std::move(s).error();
  if (auto r = co_await write_stream_chunk(*s, bytes); !r) co_return r;
  (void)s->finish();
  co_return ok();
}

}  // namespace

TEST(Session, ControlEnvelopesArriveInOrderBothWays) {
  SessionPair p;
  for (std::uint64_t i = 10; i < 310; ++i) ASSERT_TRUE(enqueue_control_message(p.cs(), ping(i)));
  for (std::uint64_t i = 10; i < 310; ++i) {
    auto e = next_of(p.host->started.control, ControlEnvelope::kPing);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq(), i);
    EXPECT_EQ(e->ping().timestamp_us(), i * 10);
  }
  ASSERT_TRUE(enqueue_control_message(p.hs(), ping(7)));
  auto back = next_of(p.client->started.control, ControlEnvelope::kPing);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq(), 7u);
}

// Messages go out from the sending thread while the pump is idle and
// through the pump otherwise (frames queued beside them, a busy pump): every
// sender's messages still arrive, in its order.
TEST(Session, ConcurrentSendersKeepTheirOrder) {
  SessionPair p;
  constexpr std::uint64_t kThreads = 4, kEach = 120;  // below the 512-entry backlog rule
  std::vector<std::thread> senders;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&p, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        EXPECT_TRUE(enqueue_control_message(p.cs(), ping(t * 1000 + i)));
        if (i % 16 == 0) {
          EXPECT_TRUE(send_keyframe_request(p.cs()));
        }
      }
    });
  }
  for (auto& th : senders) th.join();
  std::vector<std::uint64_t> next(kThreads, 0);
  for (std::uint64_t n = 0; n < kThreads * kEach; ++n) {
    auto e = next_of(p.host->started.control, ControlEnvelope::kPing);
    ASSERT_TRUE(e) << n << " of " << kThreads * kEach;
    const std::uint64_t t = e->seq() / 1000;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(e->seq() % 1000, next[t]) << "sender " << t;
    next[t] = e->seq() % 1000 + 1;
  }
}

TEST(Session, KeyframeRequestGoesOutOnTheControlStream) {
  SessionPair p;
  ASSERT_TRUE(send_keyframe_request(p.cs()));
  auto e = next_of(p.host->started.control, ControlEnvelope::kRequestKeyframe);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq(), 0u);
  EXPECT_EQ(e->request_keyframe().window_id(), 0u);
}

TEST(Session, VideoAndAudioFramesKeepEveryHeaderField) {
  SessionPair p;
  VideoFrame v{Bytes(5000, 0x42), 0x1122334455667788ull, 77, 1280, 720, 0x81, 2};
  EXPECT_FALSE(send_video_frame(p.cs(), v));
  auto got = recv_for(p.host->started.video);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.codec, 2);
  EXPECT_EQ(got->header.flags, 0x81);
  EXPECT_EQ(got->header.window_id, 77u);
  EXPECT_EQ(got->header.timestamp, 0x1122334455667788ull);
  EXPECT_EQ(got->header.width, 1280);
  EXPECT_EQ(got->header.height, 720);
  EXPECT_EQ(got->payload, v.payload);

  AudioFrame a{Bytes(960, 0x17), 42, 0xCAFEBABE, 0x02, 0x09, 3};
  ASSERT_TRUE(send_audio_frame(p.cs(), a));
  AudioFrame empty{{}, 43, 1, 0, 0, 1};
  ASSERT_TRUE(send_audio_frame(p.cs(), empty));
  auto ga = recv_for(p.host->started.audio);
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->header.codec, 3);
  EXPECT_EQ(ga->header.format_byte_1, 0x02);
  EXPECT_EQ(ga->header.format_byte_2, 0x09);
  EXPECT_EQ(ga->header.format_word, 0xCAFEBABEu);
  EXPECT_EQ(ga->header.timestamp, 42u);
  EXPECT_EQ(ga->payload, a.payload);
  auto ge = recv_for(p.host->started.audio);
  ASSERT_TRUE(ge);
  EXPECT_EQ(ge->header.timestamp, 43u);
  EXPECT_TRUE(ge->payload.empty());

  a.payload.resize(65536);
  auto big = send_audio_frame(p.cs(), a);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "protocol error: audio frame too large: 65536");
}

TEST(Session, UnknownStreamTypeAndCorruptHeadersEndOnlyTheirStream) {
  SessionPair p;
  const ConnectionBackend& c = p.cs().connection;
  ASSERT_TRUE(run(raw_uni(c, Bytes{4, 1, 2, 3})));
  Bytes corrupt_video{1};
  Bytes bad = build_media_frame(VideoFrame{{1}, 0, 5, 0, 0, 1, 1});
  bad[0] = 9;
  corrupt_video.insert(corrupt_video.end(), bad.begin(), bad.end());
  ASSERT_TRUE(run(raw_uni(c, corrupt_video)));
  Bytes corrupt_audio{2};
  Bytes abad = *build_audio_frame(AudioFrame{{1}, 0, 0, 0, 0, 1});
  abad[0] = 0;
  corrupt_audio.insert(corrupt_audio.end(), abad.begin(), abad.end());
  ASSERT_TRUE(run(raw_uni(c, corrupt_audio)));
  Bytes truncated{1, 1, 1};  // ends inside a header
  ASSERT_TRUE(run(raw_uni(c, truncated)));

  Bytes good{1};
  Bytes f = build_media_frame(VideoFrame{{9, 9}, 3, 6, 1, 1, 1, 1});
  good.insert(good.end(), f.begin(), f.end());
  ASSERT_TRUE(run(raw_uni(c, good)));
  auto got = recv_for(p.host->started.video);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.window_id, 6u);
  EXPECT_EQ(got->payload, (Bytes{9, 9}));

  // The session itself carries on.
  ASSERT_TRUE(enqueue_control_message(p.cs(), ping(99)));
  EXPECT_TRUE(next_of(p.host->started.control, ControlEnvelope::kPing));
}

TEST(Session, RouteLabelCloseAndTimeOut) {
  SessionPair p;
  const RouteReport r = route_label(p.cs());
  EXPECT_EQ(r.label, "QUIC LAN (IPv4 UDP)");
  EXPECT_EQ(r.route.kind, kPathLan);
  EXPECT_EQ(r.route.remote, wan::socket_addr_text(p.eps.server_addr));
  EXPECT_EQ(r.path_count, 1u);
  EXPECT_FALSE(r.is_ipv6);
  EXPECT_GT(r.packets_sent, 0u);
  EXPECT_EQ(session_route_info(p.cs()).remote, r.route.remote);

  EXPECT_FALSE(session_timed_out(p.cs()));
  close_session(p.cs());
  close_session(p.cs());
  EXPECT_FALSE(session_timed_out(p.cs()));
  // The host sees its session end: its incoming control channel closes.
  while (recv_for(p.host->started.control)) {
  }
  const auto why = p.hs().connection.close_reason();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->reason, "session closed");
  while (recv_for(p.client->started.control)) {
  }
  EXPECT_FALSE(enqueue_control_message(p.cs(), ping(1))) << "the session has ended";
}

TEST(Session, ProbeRequestIsAnsweredAndNeverReachesTheApplication) {
  SessionPair p;
  {
    HostDiagState st = default_host_diag_state();
    st.host_name = "Host PC";
    st.target_fps = 30;
    host_diag_state_update(p.hs(), st);
  }
  std::promise<DiagProbeResponse> answer;
  {
    std::lock_guard lk(p.cs().probe_table->mu);
    p.cs().probe_table->pending[55] = [&answer](DiagProbeResponse r) { answer.set_value(std::move(r)); };
  }
  ControlEnvelope req;
  req.set_seq(31);
  req.mutable_diag_probe_req()->set_probe_id(55);
  req.mutable_diag_probe_req()->set_client_send_us(1234);
  req.mutable_diag_probe_req()->set_echo_bytes(10'000'000);
  ASSERT_TRUE(enqueue_control_message(p.cs(), req));
  ASSERT_TRUE(enqueue_control_message(p.cs(), ping(32)));
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  const DiagProbeResponse r = fut.get();
  EXPECT_EQ(r.client_send_us(), 1234u);
  EXPECT_EQ(r.host_name(), "Host PC");
  EXPECT_EQ(r.target_fps(), 30u);
  EXPECT_EQ(r.downlink_payload().size(), 524'288u);
  // The host application sees the ping but not the probe.
  auto e = recv_for(p.host->started.control);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload_case(), ControlEnvelope::kPing);
}

TEST(Session, BrokenControlStreamEndsTheSession) {
  // A peer that sends a frame announcing 16 MiB + 1 bytes: the host's
  // control reader ends, and with it the session (closed, not lingering).
  // A host session started on a stream whose first frame header is oversized.
  SessionPair p;
  auto [c, s] = p.eps.connect();
  auto started = run([](SessionPair* pp, quic::Connection c, quic::Connection s) -> asio::awaitable<std::optional<StartedSession>> {
    auto bi = co_await c.open_bi();
    // The oversized header makes the stream known to the host and is the first thing its reader meets.
    const std::uint8_t header[4] = {0x01, 0x00, 0x00, 0x01};
    (void)co_await bi->send.write_all(header);
    auto hb = co_await s.accept_bi();
    StartedSession st = start_session(ConnectionBackend::plain(s), std::move(hb->send), std::move(hb->recv), false,
                                      "windows", "raw", true, false, session_config(pp->host_dir.path));
    co_return std::optional<StartedSession>(std::move(st));
  }(&p, c, s));
  ASSERT_TRUE(started);
  while (recv_for(started->control)) {
  }
  const auto why = run([](quic::Connection c) -> asio::awaitable<quic::CloseReason> { co_return co_await c.closed(); }(c));
  EXPECT_EQ(why.reason, "session closed");
  EXPECT_FALSE(enqueue_control_message(*started->session, ping(1)));
}

TEST(Session, FailedControlWritesEndTheSession) {
  SessionPair p;
  auto [c, s] = p.eps.connect();
  auto started = run([](SessionPair* pp, quic::Connection c, quic::Connection s) -> asio::awaitable<std::optional<StartedSession>> {
    auto bi = co_await c.open_bi();
    (void)co_await bi->send.write_all(wire::encode_length_prefixed(ping(1))->span());
    auto hb = co_await s.accept_bi();
    StartedSession st = start_session(ConnectionBackend::plain(s), std::move(hb->send), std::move(hb->recv), false,
                                      "windows", "raw", true, false, session_config(pp->host_dir.path));
    // The peer refuses everything the host sends on the control stream.
    bi->recv.stop(5);
    co_await sleep_for(std::chrono::milliseconds(100));
    co_return std::optional<StartedSession>(std::move(st));
  }(&p, c, s));
  ASSERT_TRUE(started);
  // Keep sending until the refused writes end the pump.
  for (std::uint64_t i = 0; i < 10000 && enqueue_control_message(*started->session, ping(i)); ++i) {
    if (started->session->connection.close_reason()) break;
    run_void(sleep_for(std::chrono::milliseconds(5)));
  }
  const auto why = run([](quic::Connection c) -> asio::awaitable<quic::CloseReason> { co_return co_await c.closed(); }(c));
  EXPECT_EQ(why.reason, "session closed");
  while (recv_for(started->control)) {
  }
}

TEST(Session, DeferredAudioRetriesAreBounded) {
  SessionPair p;
  std::size_t most = 0;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    ASSERT_TRUE(send_audio_frame_deferred(p.client->started.session, AudioFrame{Bytes(100, 1), i, 0, 0, 0, 1}));
    most = std::max(most, deferred_audio_pending(p.cs()));
  }
  EXPECT_LE(most, 96u);
  // What arrives arrives once; the newest retries are the ones kept.
  std::set<std::uint64_t> seen;
  std::uint64_t newest = 0;
  for (;;) {
    auto f = run([](async::Receiver<IncomingAudioFrame>* rx) -> asio::awaitable<std::optional<IncomingAudioFrame>> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
      auto r = co_await (rx->recv() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::move(std::get<0>(r));
      co_return std::nullopt;
    }(&p.host->started.audio));
    if (!f) break;
    EXPECT_TRUE(seen.insert(f->header.timestamp).second);
    newest = std::max(newest, f->header.timestamp);
  }
  EXPECT_EQ(newest, 1999u);
  close_session(p.cs());
  EXPECT_FALSE(send_audio_frame_deferred(p.client->started.session, AudioFrame{{1}, 0, 0, 0, 0, 1}));
}

TEST(Session, IdleTimeOutIsToldApart) {
  SessionPair p;
  EXPECT_FALSE(session_timed_out(p.hs()));
  p.eps.blackhole->store(true);  // the client vanishes without a word
  while (recv_for(p.host->started.control, 60s)) {
  }
  EXPECT_TRUE(session_timed_out(p.hs()));
}

TEST(Session, GuardsCloseOnlyWhatTheyStillHold) {
  Endpoints eps;
  auto [c1, s1] = eps.connect();
  auto [c2, s2] = eps.connect();
  auto [c3, s3] = eps.connect();
  {
    CloseOnDrop taken(ConnectionBackend::plain(c1), "handshake aborted");
    (void)taken.take();
    CloseOnDrop held(ConnectionBackend::plain(c2), "handshake aborted");
    ConnectCandidate loser;
    loser.connection = ConnectionBackend::plain(c3);
  }
  EXPECT_FALSE(c1.close_reason());
  const auto wait = [](quic::Connection c) {
    return run([](quic::Connection c) -> asio::awaitable<quic::CloseReason> { co_return co_await c.closed(); }(c));
  };
  EXPECT_EQ(wait(s2).reason, "handshake aborted");
  const auto lost = wait(s3);
  EXPECT_EQ(lost.code, 0u);
  EXPECT_EQ(lost.reason, "race lost");
}

TEST(Session, WebPeerSessionHoldsUnmarkedAudioBack) {
  Endpoints eps;
  TempDir dir;
  auto [c, s] = eps.connect();
  auto pair = run([](quic::Connection c, quic::Connection s,
                     std::filesystem::path d) -> asio::awaitable<std::pair<StartedSession, StartedSession>> {
    auto cb = co_await c.open_bi();
    (void)co_await cb->send.write_all(wire::encode_length_prefixed(ping(1))->span());
    auto sb = co_await s.accept_bi();
    SessionConfig cfg = session_config(d);
    StartedSession host = start_session(ConnectionBackend::plain(s), std::move(sb->send), std::move(sb->recv), true,
                                        "Web", "browser", true, false, cfg);
    StartedSession client = start_session(ConnectionBackend::plain(c), std::move(cb->send), std::move(cb->recv),
                                          false, "windows", "host", false, true, cfg);
    co_return std::make_pair(std::move(host), std::move(client));
  }(c, s, dir.path));
  Session& host = *pair.first.session;
  ASSERT_TRUE(host.peer_is_web);
  ASSERT_TRUE(send_audio_frame(host, AudioFrame{{1}, 1, 0, 0x00, 0, 1}));
  ASSERT_TRUE(send_audio_frame(host, AudioFrame{{2}, 2, 0, 0x02, 0, 1}));
  auto first = recv_for(pair.second.audio);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.timestamp, 2u) << "a marked frame passes the hold-off";
  // After the hold-off unmarked frames flow again; the held one never comes.
  std::optional<IncomingAudioFrame> next;
  for (std::uint64_t ts = 3; ts < 100 && !next; ++ts) {
    ASSERT_TRUE(send_audio_frame(host, AudioFrame{{3}, ts, 0, 0x00, 0, 1}));
    next = run([](async::Receiver<IncomingAudioFrame>* rx) -> asio::awaitable<std::optional<IncomingAudioFrame>> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      auto r = co_await (rx->recv() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::move(std::get<0>(r));
      co_return std::nullopt;
    }(&pair.second.audio));
  }
  ASSERT_TRUE(next);
  EXPECT_GE(next->header.timestamp, 3u);
  close_session(host);
}
