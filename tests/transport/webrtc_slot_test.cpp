#include <gtest/gtest.h>

#include "transport_test_support.h"

using namespace tervin;
using namespace tervin::transport;
using namespace tervin::transport::testing;

namespace {

struct FakeWebRtc : WebRtcPath {
  std::mutex mu;
  std::vector<std::string> candidates;
  std::vector<Bytes> control;
  int closes = 0;
  bool take_control = true;
  bool try_add_remote_candidate(std::string c) override {
    std::lock_guard lk(mu);
    candidates.push_back(std::move(c));
    return true;
  }
  bool try_close() override {
    std::lock_guard lk(mu);
    ++closes;
    return true;
  }
  bool offer_control(wire::SharedBytes env) override {
    if (!take_control || !control_open) return false;
    std::lock_guard lk(mu);
    control.emplace_back(env.begin(), env.end());
    return true;
  }
  bool offer_media(std::uint8_t, const SharedBytes&) override { return false; }
};

ControlEnvelope signal(tervin::v1::WebRtcSignalKind kind, std::string text) {
  ControlEnvelope e;
  e.mutable_webrtc_signal()->set_kind(kind);
  e.mutable_webrtc_signal()->set_sdp_or_candidate(std::move(text));
  return e;
}

}  // namespace

TEST(WebRtcSlot, RouteRules) {
  FakeWebRtc w;
  EXPECT_FALSE(webrtc_path_route(w)) << "no data channel open";
  w.media_open = true;
  auto r = webrtc_path_route(w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->remote, "webrtc://p2p");
  EXPECT_EQ(r->kind, kPathWanDirect);
  w.peer_addr = asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.9"), 5000);
  w.rtt_ms = 12;
  r = webrtc_path_route(w);
  EXPECT_EQ(r->remote, "webrtc://192.168.1.9:5000");
  EXPECT_EQ(r->kind, kPathLan);
  EXPECT_EQ(r->rtt_ms, 12u);
  webrtc_path_close(w);
  EXPECT_FALSE(webrtc_path_route(w));
  EXPECT_EQ(w.closes, 1);
}

TEST(WebRtcSlot, PumpPrefersAnOpenControlChannelAndFallsBack) {
  SessionPair p;
  auto w = std::make_shared<FakeWebRtc>();
  w->control_open = true;
  {
    std::unique_lock lk(p.cs().webrtc_path->mu);
    p.cs().webrtc_path->path = w;
  }
  EXPECT_EQ(route_label(p.cs()).label, "WebRTC P2P (UDP)");
  ControlEnvelope ping;
  ping.set_seq(5);
  ping.mutable_ping()->set_timestamp_us(1);
  ASSERT_TRUE(enqueue_control_message(p.cs(), ping));
  // The keyframe request (route 2) never takes the WebRTC channel.
  ASSERT_TRUE(send_keyframe_request(p.cs()));
  for (;;) {
    auto e = recv_for(p.host->started.control);
    ASSERT_TRUE(e);
    ASSERT_NE(e->payload_case(), ControlEnvelope::kPing) << "the ping went over WebRTC";
    if (e->payload_case() == ControlEnvelope::kRequestKeyframe) break;
  }
  {
    std::lock_guard lk(w->mu);
    ASSERT_EQ(w->control.size(), 1u);
    auto env = wire::decode_control_envelope(w->control[0]);
    ASSERT_TRUE(env) << "the envelope travels without its length prefix";
    EXPECT_EQ(env->seq(), 5u);
  }
  w->take_control = false;
  ASSERT_TRUE(enqueue_control_message(p.cs(), ping));
  auto e = recv_for(p.host->started.control);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload_case(), ControlEnvelope::kPing);
}

TEST(WebRtcSlot, OfferReplacesThePathAndHandsOverPendingCandidates) {
  // Host side: its control reader handles the client's signals.
  Endpoints eps;
  TempDir dir;
  auto [c, s] = eps.connect();
  auto installed = std::make_shared<FakeWebRtc>();
  auto fresh = std::make_shared<FakeWebRtc>();
  std::promise<std::string> offered;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  SessionConfig cfg = session_config(dir.path);
  cfg.webrtc_setup = [&, release_f](std::string sdp, async::Sender<wire::SharedBytes>,
                                    async::Sender<ControlEnvelope>) -> asio::awaitable<Result<std::shared_ptr<WebRtcPath>>> {
    offered.set_value(sdp);
    while (release_f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await sleep_for(5ms);
    std::shared_ptr<WebRtcPath> made = fresh;
    co_return made;
  };
  auto pair = run([](quic::Connection c, quic::Connection s, SessionConfig cfg,
                     std::filesystem::path d) -> asio::awaitable<std::pair<StartedSession, StartedSession>> {
    auto cb = co_await c.open_bi();
    ControlEnvelope first;
    first.mutable_ping()->set_timestamp_us(1);
    (void)co_await cb->send.write_all(wire::encode_length_prefixed(first)->span());
    auto sb = co_await s.accept_bi();
    StartedSession host = start_session(ConnectionBackend::plain(s), std::move(sb->send), std::move(sb->recv), false,
                                        "windows", "c", true, false, cfg);
    SessionConfig ccfg = session_config(d);
    StartedSession client = start_session(ConnectionBackend::plain(c), std::move(cb->send), std::move(cb->recv),
                                          false, "windows", "h", false, true, ccfg);
    co_return std::make_pair(std::move(host), std::move(client));
  }(c, s, cfg, dir.path));
  Session& host = *pair.first.session;
  Session& client = *pair.second.session;
  installed->control_open = true;
  {
    std::unique_lock lk(host.webrtc_path->mu);
    host.webrtc_path->path = installed;
  }
  ASSERT_TRUE(enqueue_control_message(client, signal(tervin::v1::WEB_RTC_SIGNAL_KIND_OFFER, "v=0 sdp")));
  auto fut = offered.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "v=0 sdp");
  EXPECT_EQ(installed->closes, 1) << "the old path is closed before the new set-up";
  {
    std::lock_guard lk(host.media_hold_until->mu);
    EXPECT_TRUE(host.media_hold_until->until.has_value());
  }
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(enqueue_control_message(client, signal(tervin::v1::WEB_RTC_SIGNAL_KIND_ICE_CANDIDATE,
                                                       "cand" + std::to_string(i))));
  // An Answer is passed on like any message, and tells us the candidates before it were read.
  ASSERT_TRUE(enqueue_control_message(client, signal(tervin::v1::WEB_RTC_SIGNAL_KIND_ANSWER, "a")));
  for (;;) {
    auto e = recv_for(pair.first.control);
    ASSERT_TRUE(e);
    if (e->payload_case() == ControlEnvelope::kWebrtcSignal) {
      EXPECT_EQ(e->webrtc_signal().kind(), tervin::v1::WEB_RTC_SIGNAL_KIND_ANSWER);
      break;
    }
  }
  release.set_value();
  for (int i = 0; i < 2000; ++i) {
    std::shared_lock lk(host.webrtc_path->mu);
    if (host.webrtc_path->path == fresh) break;
    lk.unlock();
    run_void(sleep_for(5ms));
  }
  {
    std::lock_guard lk(fresh->mu);
    ASSERT_EQ(fresh->candidates.size(), 32u);
    EXPECT_EQ(fresh->candidates.front(), "cand0");
    EXPECT_EQ(fresh->candidates.back(), "cand31");
  }
  close_session(host);
}
