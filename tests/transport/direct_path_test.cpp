/*
 * Moves the control and video traffic of a session pair onto a second QUIC connection and, once
 * that one ends, back to the first. The fixture connects the extra endpoints, opens one
 * bidirectional stream, starts the direct tasks on both halves and only then installs a path in
 * each session. Tests send through the sessions or write to the direct connection itself, and read
 * what arrives from the sessions' own channels. Byte counters of the direct connection tell which
 * route was taken.
 */
#include <gtest/gtest.h>

#include "transport_test_support.h"
#include "wan/address_rules.h"

using namespace tervin;
using namespace tervin::transport;
using namespace tervin::transport::testing;

namespace {

ControlEnvelope ping(std::uint64_t seq) {
  ControlEnvelope e;
  e.set_seq(seq);
  e.mutable_ping()->set_timestamp_us(seq);
  return e;
}

// A session pair plus a second connection between two fresh endpoints,
// installed on both sides as the sessions' direct path.
struct DirectFixture : ::testing::Test {
  SessionPair p;
  Endpoints direct_eps;
  quic::Connection dc, ds;
  std::optional<DirectPath> client_path_, host_path_;

  void SetUp() override {
    auto [c, s] = direct_eps.connect();
    dc = c;
    ds = s;
    auto halves = run([](quic::Connection c, quic::Connection s)
                          -> asio::awaitable<std::pair<quic::BiStream, quic::BiStream>> {
      // A QUIC peer learns of a stream only when something arrives on it, so the opener writes one
      // byte; without it the accept below would wait forever. The byte is read off again so that
      // the control frames start at the head of the stream.
      auto cb = co_await c.open_bi();
      static const std::uint8_t one[1] = {0x01};
      (void)co_await cb->send.write_all(one);
      auto sb = co_await s.accept_bi();
      std::array<std::uint8_t, 1> b{};
      (void)co_await sb->recv.read_exact(b);
      co_return std::make_pair(std::move(*cb), std::move(*sb));
    }(dc, ds));
    // The sinks come from the existing sessions, so the tests read the same channels whichever
    // route carried a message.
    client_path_ = start_direct_session_tasks(direct_eps.client, dc, std::move(halves.first.send),
                                             std::move(halves.first.recv), 1, *direct_path_sinks(p.cs()));
    host_path_ = start_direct_session_tasks(direct_eps.server, ds, std::move(halves.second.send),
                                           std::move(halves.second.recv), 1, *direct_path_sinks(p.hs()));
    install_direct_path(p.cs(), *client_path_);
    install_direct_path(p.hs(), *host_path_);
  }
  DirectPath& client_path() { return *client_path_; }
  DirectPath& host_path() { return *host_path_; }
};

}  // namespace

TEST_F(DirectFixture, CarriesControlAndVideoThenFallsBack) {
  EXPECT_EQ(route_label(p.cs()).label, "Direct QUIC LAN (IPv4 UDP)");
  EXPECT_EQ(session_route_info(p.cs()).remote, wan::socket_addr_text(direct_eps.server_addr));

  // Taken after the path is installed, so set-up bytes do not count. The check below wants more
  // than 50 * 8 = 400 further bytes for the 50 pings.
  const auto direct_before = dc.stats().bytes_sent;
  for (std::uint64_t i = 1; i <= 50; ++i) ASSERT_TRUE(enqueue_control_message(p.cs(), ping(i)));
  for (std::uint64_t i = 1; i <= 50; ++i) {
    auto e = next_of(p.host->started.control, ControlEnvelope::kPing);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq(), i);
  }
  EXPECT_GT(dc.stats().bytes_sent, direct_before + 50 * 8) << "the pings went over the direct connection";

  // The first video frame after the path change resets streams and asks the
  // local application for a keyframe of every window.
  const auto video_before = dc.stats().bytes_sent;
  // The false result does not mean a lost frame: the same frame is received just below. It goes
  // with the first frame after a route change and shows up again after the fallback.
  EXPECT_FALSE(send_video_frame(p.cs(), VideoFrame{Bytes(20'000, 1), 1, 3, 2, 2, 1, 1}));
  auto v = recv_for(p.host->started.video);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.window_id, 3u);
  EXPECT_GT(dc.stats().bytes_sent, video_before + 20'000);
  auto kf = next_of(p.client->started.control, ControlEnvelope::kRequestKeyframe);
  ASSERT_TRUE(kf);
  // Window 0 stands for every window here; the frame itself was for window 3.
  EXPECT_EQ(kf->request_keyframe().window_id(), 0u);

  // The host ends the direct path; the client notices and traffic returns.
  close_direct_path(host_path());
  // The close has to travel to the client first. Waiting for it makes the liveness and routing
  // checks below independent of timing.
  run([](quic::Connection c) -> asio::awaitable<quic::CloseReason> { co_return co_await c.closed(); }(dc));
  EXPECT_FALSE(direct_path_alive(client_path()));
  EXPECT_FALSE(send_on_direct_path(client_path(), wire::SharedBytes::copy_of(Bytes{0, 0, 0, 0})));
  EXPECT_EQ(route_label(p.cs()).label, "QUIC LAN (IPv4 UDP)");
  for (std::uint64_t i = 100; i < 300; ++i) ASSERT_TRUE(enqueue_control_message(p.cs(), ping(i)));
  for (std::uint64_t i = 100; i < 300; ++i) {
    auto e = next_of(p.host->started.control, ControlEnvelope::kPing);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq(), i) << "every message queued after the death arrives, in order";
  }
  EXPECT_FALSE(send_video_frame(p.cs(), VideoFrame{Bytes(100, 1), 2, 3, 2, 2, 1, 1}));
  auto v2 = recv_for(p.host->started.video);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->header.timestamp, 2u);
}

TEST_F(DirectFixture, ProbeOnTheDirectStreamIsAnsweredAndBacklogIsBounded) {
  std::promise<DiagProbeResponse> answer;
  {
    // The callback is registered before the request leaves, or a quick answer would find no entry
    // for probe 9. It refers to the local promise, which therefore has to outlive the answer.
    std::lock_guard lk(p.cs().probe_table->mu);
    p.cs().probe_table->pending[9] = [&answer](DiagProbeResponse r) { answer.set_value(std::move(r)); };
  }
  ControlEnvelope req;
  req.set_seq(5);
  req.mutable_diag_probe_req()->set_probe_id(9);
  req.mutable_diag_probe_req()->set_echo_bytes(100);
  ASSERT_TRUE(send_on_direct_path(client_path(), *wire::encode_length_prefixed(req)));
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get().downlink_payload().size(), 100u);

  // 256 frames queued and not yet written: the 257th is refused.
  DirectPath stalled = client_path();
  // Only the copy's queue is replaced. Nothing reads rx, so the queue fills up and the refusal
  // depends on its capacity alone.
  auto [tx, rx] = async::make_channel<wire::SharedBytes>(kDirectControlCapacity);
  stalled.control_out = tx;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(send_on_direct_path(stalled, wire::SharedBytes::copy_of(Bytes{1})));
  EXPECT_FALSE(send_on_direct_path(stalled, wire::SharedBytes::copy_of(Bytes{1})));
}

TEST_F(DirectFixture, UnknownTagIsDroppedAndLaterStreamsStillRead) {
  run([](quic::Connection c) -> asio::awaitable<bool> {
    auto s = co_await c.open_uni();
    static const std::uint8_t four[2] = {4, 4};
    (void)co_await s->write_all(four);
    (void)s->finish();
    co_return true;
  }(dc));
  // The leading byte is the stream's tag: 1 announces a video frame, while the 4 sent above is
  // unknown and costs only its own stream, not the connection.
  Bytes good{1};
  Bytes f = build_media_frame(VideoFrame{{5}, 9, 8, 1, 1, 1, 1});
  good.insert(good.end(), f.begin(), f.end());
  run([](quic::Connection c, Bytes good) -> asio::awaitable<bool> {
    auto s = co_await c.open_uni();
    (void)co_await s->write_all(good);
    (void)s->finish();
    co_return true;
  }(dc, good));
  auto v = recv_for(p.host->started.video);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header.window_id, 8u);
  EXPECT_TRUE(direct_path_alive(host_path()));
}
