// The active session over a real loopback QUIC session: events, frames, end
// texts, replacement, link quality, key-frame requests and control numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/delivery.h"
#include "ffi/host_event.h"
#include "ffi/session_pumps.h"
#include "identity/test_util.h"
#include "transport/transport_test_support.h"
#include "wan/network_settings.h"

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using tervin::v1::ControlEnvelope;
using transport::testing::SessionPair;
using Clock = std::chrono::steady_clock;

// Everything the callbacks receive. Never freed: pumps of a replaced session
// may still run when a test ends.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events, texts;
  std::vector<std::pair<Clock::time_point, std::string>> timed_events;
  std::vector<std::uint64_t> video_ts, audio_ts;
  std::vector<std::uint32_t> audio_params;

  static Recorder* make() {
    static auto* keep = new std::vector<Recorder*>();
    static std::mutex keep_mu;
    auto* r = new Recorder();
    std::lock_guard lk(keep_mu);
    keep->push_back(r);
    return r;
  }

  static void on_event(void* ud, const char* json) {
    auto* r = static_cast<Recorder*>(ud);
    std::lock_guard lk(r->mu);
    r->events.emplace_back(json);
    r->timed_events.emplace_back(Clock::now(), json);
    r->cv.notify_all();
  }
  static void on_text(void* ud, const char* text) {
    auto* r = static_cast<Recorder*>(ud);
    std::lock_guard lk(r->mu);
    r->texts.emplace_back(text);
    r->cv.notify_all();
  }
  static void on_video(void* ud, uint8_t, uint8_t, uint32_t, uint64_t ts, uint16_t, uint16_t, const uint8_t*,
                       size_t) {
    auto* r = static_cast<Recorder*>(ud);
    std::lock_guard lk(r->mu);
    r->video_ts.push_back(ts);
    r->cv.notify_all();
  }
  static void on_audio(void* ud, uint8_t, uint8_t a, uint8_t b, uint32_t c, uint64_t ts, const uint8_t*, size_t len) {
    auto* r = static_cast<Recorder*>(ud);
    std::lock_guard lk(r->mu);
    r->audio_ts.push_back(ts);
    r->audio_params.push_back((static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16) + c +
                              static_cast<std::uint32_t>(len));
    r->cv.notify_all();
  }

  HostCallbacks callbacks() { return HostCallbacks{&on_event, &on_video, &on_text, this}; }

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(*this); });
  }

  std::size_t count_events(std::string_view type) {
    std::lock_guard lk(mu);
    return count_locked(type);
  }
  // For wait() predicates, which run with the lock held.
  std::size_t count_locked(std::string_view type) const {
    const std::string tag = "{\"type\":\"" + std::string(type) + "\"";
    return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(tag, 0) == 0; });
  }
  std::vector<std::string> events_not_of(std::string_view type) {
    std::lock_guard lk(mu);
    const std::string tag = "{\"type\":\"" + std::string(type) + "\"";
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(tag, 0) != 0) out.push_back(e);
    return out;
  }
  std::vector<std::string> texts_copy() {
    std::lock_guard lk(mu);
    return texts;
  }
};

struct HandleFixture {
  identity::test::TempDir dir;
  RuntimeHandle* h = tervin_runtime_create_with_dir("pump-test", dir.path().c_str());
  ~HandleFixture() { tervin_runtime_destroy(h); }
};

SessionReceivers receivers_of(transport::StartedSession& s) {
  return SessionReceivers{std::move(s.control), std::move(s.video), std::move(s.audio)};
}

void install_client(RuntimeHandle* h, SessionPair& p, Recorder* r, std::string status = "",
                    std::shared_ptr<SharedHostCell> cell = nullptr) {
  install_active_session(p.client->started.session, receivers_of(p.client->started), h->active_session,
                         h->audio_callback, r->callbacks(), std::move(status), kClientEndText, std::move(cell));
}

void install_host(RuntimeHandle* h, SessionPair& p, Recorder* r) {
  install_active_session(p.host->started.session, receivers_of(p.host->started), h->active_session,
                         h->audio_callback, r->callbacks(), "", kHostEndText, nullptr);
}

SessionRef slot_session(RuntimeHandle* h) { return *h->active_session->lock(); }

// Ends the handle's active session and waits for its end text, so that no
// pump is still delivering when the test (and the process) ends.
void end_installed(RuntimeHandle* h, Recorder* r) {
  auto s = slot_session(h);
  if (!s) return;
  std::size_t n;
  {
    std::lock_guard lk(r->mu);
    n = r->texts.size();
  }
  transport::close_session(*s);
  EXPECT_TRUE(r->wait([&](Recorder& x) { return x.texts.size() > n; }));
}

std::vector<ControlEnvelope> sample_messages() {
  std::vector<ControlEnvelope> out;
  auto add = [&](auto fill) {
    ControlEnvelope e;
    fill(e);
    out.push_back(std::move(e));
  };
  add([](ControlEnvelope& e) { e.mutable_list_apps_req()->set_include_installed(true); });
  add([](ControlEnvelope& e) {
    auto* a = e.mutable_list_apps_resp()->add_apps();
    a->set_name("记事本");
    a->add_windows()->set_window_id(3);
  });
  add([](ControlEnvelope& e) { e.mutable_start_session()->set_window_id(4); });
  add([](ControlEnvelope& e) { e.mutable_stop_session()->set_window_id(4); });
  add([](ControlEnvelope& e) { e.mutable_window_topology()->add_windows()->set_window_id(9); });
  add([](ControlEnvelope& e) { e.mutable_resize_window()->set_width(640); });
  add([](ControlEnvelope& e) { e.mutable_focus_window()->set_window_id(2); });
  add([](ControlEnvelope& e) { e.mutable_request_keyframe()->set_window_id(6); });
  add([](ControlEnvelope& e) { e.mutable_audio_control()->set_enabled(true); });
  add([](ControlEnvelope& e) { e.mutable_stream_quality()->set_max_fps(30); });
  add([](ControlEnvelope& e) { e.mutable_mouse_event()->set_x(0.25f); });
  add([](ControlEnvelope& e) { e.mutable_scroll_event()->set_delta_y(-1); });
  add([](ControlEnvelope& e) { e.mutable_key_event()->set_key_code(13); });
  add([](ControlEnvelope& e) { e.mutable_text_commit()->set_text("你好\n"); });
  add([](ControlEnvelope& e) { e.mutable_clipboard_sync()->set_image_data("img"); });
  add([](ControlEnvelope& e) {
    e.mutable_file_drop()->set_filename("a.txt");
    e.mutable_file_drop()->set_state(0);
  });
  add([](ControlEnvelope& e) {
    e.mutable_file_drop()->set_filename("a.txt");
    e.mutable_file_drop()->set_state(2);
  });
  add([](ControlEnvelope& e) { e.mutable_notification()->set_title("t"); });
  add([](ControlEnvelope& e) { e.mutable_badge_update()->set_badge_text("1"); });
  add([](ControlEnvelope& e) { e.mutable_cursor_update()->set_kind("ibeam"); });
  add([](ControlEnvelope& e) { e.mutable_mobile_viewport()->set_enabled(true); });
  add([](ControlEnvelope& e) { e.mutable_app_action()->set_pid(5); });
  add([](ControlEnvelope& e) { e.mutable_quenlor_ext()->set_kind("k"); });
  return out;
}

TEST(SessionPumps, ReceivedMessagesReachTheEventCallbackAsTheirJson) {
  HandleFixture client, host;
  SessionPair pair;
  auto* cr = Recorder::make();
  auto* hr = Recorder::make();
  install_client(client.h, pair, cr, "已连接");
  install_host(host.h, pair, hr);
  EXPECT_EQ(cr->texts_copy(), std::vector<std::string>{"已连接"});

  const auto messages = sample_messages();
  for (const auto& m : messages) ASSERT_EQ(send_control_message(*client.h, m), 0);
  ASSERT_TRUE(hr->wait([&](Recorder& r) { return r.events.size() >= messages.size() + 1; }));
  const auto got = hr->events_not_of("link_quality");
  ASSERT_EQ(got.size(), messages.size());
  const std::string client_os = pair.hs().peer_os;
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(got[i], host_event_json(messages[i], client_os));
  EXPECT_EQ(client.h->control_seq.load(), 10 + messages.size());
  end_installed(client.h, cr);
  end_installed(host.h, hr);
}

TEST(SessionPumps, ControlNumbersStartAtTenAndRefusalsUseTheirNumber) {
  HandleFixture client;
  ControlEnvelope m;
  m.mutable_key_event()->set_key_code(1);
  EXPECT_EQ(send_control_message(*client.h, m), -3);
  EXPECT_EQ(send_control_message(*client.h, m), -3);
  EXPECT_EQ(client.h->control_seq.load(), 10u);

  SessionPair first;
  auto* cr = Recorder::make();
  install_client(client.h, first, cr);
  ASSERT_EQ(send_control_message(*client.h, m), 0);
  ASSERT_EQ(send_control_message(*client.h, m), 0);
  auto& host_rx = first.host->started.control;
  auto a = transport::testing::recv_for(host_rx);
  auto b = transport::testing::recv_for(host_rx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seq(), 10u);
  EXPECT_EQ(b->seq(), 11u);

  // While the host does not read, the control queue overflows: that send is
  // refused, its number used up, and the session ends.
  ControlEnvelope big;
  big.mutable_text_commit()->set_text(std::string(16 * 1024, 'x'));
  std::uint64_t refused_seq = 0;
  int r = 0;
  for (int i = 0; i < 200000 && r != -4; ++i) {
    refused_seq = client.h->control_seq.load();
    r = send_control_message(*client.h, big);
    ASSERT_NE(r, -3);
  }
  ASSERT_EQ(r, -4);
  ASSERT_EQ(client.h->control_seq.load(), refused_seq + 1);
  ASSERT_TRUE(cr->wait([](Recorder& rec) { return !rec.texts.empty(); }));  // the overloaded session ended

  SessionPair second;
  install_client(client.h, second, cr);
  ASSERT_EQ(send_control_message(*client.h, m), 0);
  auto c = transport::testing::recv_for(second.host->started.control);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seq(), refused_seq + 1);

  end_installed(client.h, cr);
  client.h->active_session->poison_for_testing();
  EXPECT_EQ(send_control_message(*client.h, m), -3);
  EXPECT_EQ(client.h->control_seq.load(), refused_seq + 2);
}

TEST(SessionPumps, VideoAndAudioFramesArriveInOrder) {
  HandleFixture client, host;
  SessionPair pair;
  auto* cr = Recorder::make();
  auto* hr = Recorder::make();
  install_client(client.h, pair, cr);
  install_host(host.h, pair, hr);
  *client.h->audio_callback->lock() = AudioCallbackEntry{&Recorder::on_audio, cr};

  constexpr int kAudio = 60;
  for (int i = 1; i <= kAudio; ++i) {
    transport::AudioFrame f;
    f.codec = 1;
    f.format_byte_1 = 2;
    f.format_byte_2 = 1;
    f.format_word = 48000;
    f.timestamp = static_cast<std::uint64_t>(i);
    f.payload.assign(100, static_cast<std::uint8_t>(i));
    auto session = pair.host->started.session;
    if (!transport::send_audio_frame(*session, f)) {
      ASSERT_TRUE(transport::send_audio_frame_deferred(session, std::move(f)));
    }
  }
  std::size_t accepted_video = 0;
  for (int i = 1; i <= 30; ++i) {
    transport::VideoFrame f;
    f.codec = 1;
    f.flags = 1;
    f.window_id = 1;
    f.timestamp = static_cast<std::uint64_t>(i);
    f.width = 64;
    f.height = 48;
    f.payload.assign(2000, 0x42);
    if (!transport::send_video_frame(pair.hs(), std::move(f))) ++accepted_video;
  }
  ASSERT_GT(accepted_video, 0u);
  // The transport may shed frames under load (pacing, its audio backlog);
  // whatever arrives comes in order. The last audio frame always arrives.
  ASSERT_TRUE(cr->wait([&](Recorder& r) { return !r.audio_ts.empty() && r.audio_ts.back() == kAudio && !r.video_ts.empty(); }))
      << "audio " << cr->audio_ts.size() << " video " << cr->video_ts.size() << " accepted " << accepted_video;
  {
    std::lock_guard lk(cr->mu);
    EXPECT_TRUE(std::is_sorted(cr->video_ts.begin(), cr->video_ts.end()));
    EXPECT_TRUE(std::adjacent_find(cr->audio_ts.begin(), cr->audio_ts.end(), std::greater_equal<>()) ==
                cr->audio_ts.end());
    EXPECT_EQ(cr->audio_params[0], (2u << 24 | 1u << 16) + 48000u + 100u);
  }
  end_installed(client.h, cr);
  end_installed(host.h, hr);
}

TEST(SessionPumps, ClearingTheAudioCallbackStopsDelivery) {
  HandleFixture client;
  SessionPair pair;
  auto* cr = Recorder::make();
  install_client(client.h, pair, cr);
  auto send = [&](std::uint64_t ts) {
    transport::AudioFrame f;
    f.codec = 1;
    f.timestamp = ts;
    f.payload.assign(10, 1);
    auto session = pair.host->started.session;
    if (!transport::send_audio_frame(*session, f)) {
      ASSERT_TRUE(transport::send_audio_frame_deferred(session, std::move(f)));
    }
  };
  send(1);  // no callback yet: lost
  *client.h->audio_callback->lock() = AudioCallbackEntry{&Recorder::on_audio, cr};
  // Frames before the callback was set may still be in flight; keep sending
  // until one arrives.
  for (std::uint64_t ts = 2; !cr->wait([](Recorder& r) { return !r.audio_ts.empty(); }, 200ms); ++ts) send(ts);
  client.h->audio_callback->lock()->reset();
  std::size_t before;
  {
    std::lock_guard lk(cr->mu);
    before = cr->audio_ts.size();
  }
  send(1000);
  send(1001);
  auto* late = Recorder::make();
  *client.h->audio_callback->lock() = AudioCallbackEntry{&Recorder::on_audio, late};
  send(2000);
  ASSERT_TRUE(late->wait([](Recorder& r) { return !r.audio_ts.empty() && r.audio_ts.back() == 2000; }));
  {
    std::lock_guard lk(cr->mu);
    EXPECT_EQ(cr->audio_ts.size(), before);  // nothing after the slot was cleared
    std::lock_guard lk2(late->mu);
    for (auto ts : late->audio_ts) EXPECT_GE(ts, 1000u);
  }
  end_installed(client.h, cr);
}

TEST(SessionPumps, PeerEndedClientSessionReportsItsEndAndGivesBackTheClientUse) {
  HandleFixture client, host;
  SessionPair pair;
  auto* cr = Recorder::make();
  auto* hr = Recorder::make();
  auto cell = client.h->shared_host;
  cell->client_uses.fetch_add(1);  // counted by the connect flow
  install_client(client.h, pair, cr, "", cell);
  install_host(host.h, pair, hr);
  transport::close_session(pair.hs());
  ASSERT_TRUE(cr->wait([](Recorder& r) { return !r.texts.empty(); }));
  EXPECT_EQ(cr->texts_copy(), std::vector<std::string>{kClientEndText});
  EXPECT_EQ(slot_session(client.h), nullptr);
  ASSERT_TRUE(hr->wait([](Recorder& r) { return !r.texts.empty(); }));
  EXPECT_EQ(hr->texts_copy(), std::vector<std::string>{kHostEndText});
  EXPECT_EQ(slot_session(host.h), nullptr);
  // The decrement follows the end text in the same task.
  for (int i = 0; i < 3000 && cell->client_uses.load() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cell->client_uses.load(), 0u);
}

TEST(SessionPumps, ReplacedOrDisconnectedSessionsEndSilently) {
  HandleFixture client;
  SessionPair first, second, third;
  auto* cr = Recorder::make();
  install_client(client.h, first, cr);
  install_client(client.h, second, cr);  // closes the first
  // The first session's host side sees it end.
  auto* fh = Recorder::make();
  HandleFixture host;
  install_host(host.h, first, fh);
  ASSERT_TRUE(fh->wait([](Recorder& r) { return !r.texts.empty(); }));
  EXPECT_EQ(slot_session(client.h).get(), &second.cs());

  // Taken out of the slot (as the disconnect export does), then ended.
  client.h->active_session->lock()->reset();
  transport::close_session(second.cs());

  install_client(client.h, third, cr);
  transport::close_session(third.hs());
  ASSERT_TRUE(cr->wait([](Recorder& r) { return !r.texts.empty(); }));
  EXPECT_EQ(cr->texts_copy(), std::vector<std::string>{kClientEndText});  // only the third one's
}

TEST(SessionPumps, StatusTextsAreRedactedEventsAreNot) {
  const std::string url = wan::builtin_endpoints().relay_url;
  const std::string host_name = url.substr(url.find("://") + 3);
  HandleFixture client, host;
  SessionPair pair;
  auto* cr = Recorder::make();
  auto* hr = Recorder::make();
  install_client(client.h, pair, cr, "已连接 " + host_name);
  install_host(host.h, pair, hr);
  EXPECT_EQ(cr->texts_copy(), std::vector<std::string>{"已连接 [Quenlor]"});
  ControlEnvelope ext;
  ext.mutable_quenlor_ext()->set_kind("k");
  ext.mutable_quenlor_ext()->set_payload_json("{\"server\":\"" + host_name + "\"}");
  ASSERT_EQ(send_control_message(*client.h, ext), 0);
  ASSERT_TRUE(hr->wait([](Recorder& r) { return r.count_locked("quenlor_ext") == 1; }));
  EXPECT_NE(hr->events_not_of("link_quality")[0].find(host_name), std::string::npos);
  end_installed(client.h, cr);
  end_installed(host.h, hr);
}

TEST(SessionPumps, LinkQualityOnceForAStableRouteAndKeyframeRequestsPaced) {
  HandleFixture client, host;
  SessionPair pair;
  auto* cr = Recorder::make();
  auto* hr = Recorder::make();
  auto cell = client.h->shared_host;
  cell->client_uses.fetch_add(1);
  install_client(client.h, pair, cr, "", cell);
  install_host(host.h, pair, hr);

  ASSERT_EQ(cr->count_events("link_quality"), 1u);
  {
    std::lock_guard lk(cr->mu);
    const auto& first = cr->events[0];
    EXPECT_EQ(first.rfind(R"({"type":"link_quality","link_mode":"lan","rtt_ms":)", 0), 0u) << first;
    EXPECT_NE(first.find("\"remote_addr\":\"127.0.0.1:"), std::string::npos) << first;
    EXPECT_NE(first.find("\"peer_os\":\"" + pair.cs().peer_os + "\"}"), std::string::npos) << first;
  }

  // Network-change signals before any video: no key-frame request.
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    cell->change_notifier.notify_waiters();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(hr->count_events("request_keyframe"), 0u);

  transport::VideoFrame f;
  f.codec = 1;
  f.flags = 1;
  f.payload.assign(100, 1);
  ASSERT_FALSE(transport::send_video_frame(pair.hs(), std::move(f)));
  ASSERT_TRUE(cr->wait([](Recorder& r) { return !r.video_ts.empty(); }));

  auto notify_until = [&](std::size_t n, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && hr->count_events("request_keyframe") < n) {
      cell->change_notifier.notify_waiters();
      hr->wait([&](Recorder& r) { return r.count_locked("request_keyframe") >= n; }, 20ms);
    }
    return hr->count_events("request_keyframe") >= n;
  };
  ASSERT_TRUE(notify_until(1, 30s));
  const auto first_at = Clock::now();
  EXPECT_FALSE(notify_until(2, 1s));  // within 2 s of the first: none
  ASSERT_TRUE(notify_until(2, 30s));
  EXPECT_GE(Clock::now() - first_at, 1900ms);
  {
    std::lock_guard lk(hr->mu);
    for (const auto& e : hr->events)
      if (e.find("request_keyframe") != std::string::npos) {
        EXPECT_EQ(e, R"({"type":"request_keyframe","window_id":0})");
      }
  }
  // The host side has no notifier: it never asks for key frames, and a
  // stable loopback route gave no second link-quality report on either side.
  EXPECT_EQ(cr->count_events("request_keyframe"), 0u);
  EXPECT_EQ(hr->count_events("link_quality"), 1u);
  EXPECT_EQ(cr->count_events("link_quality"), 1u);
  end_installed(client.h, cr);
  end_installed(host.h, hr);
}

TEST(SessionPumps, LinkQualityRules) {
  struct Case {
    const char* last_mode;
    std::uint32_t last_rtt;
    const char* mode;
    std::uint32_t rtt;
    bool report;
  };
  for (const auto& c : std::vector<Case>{{"lan", 10, "lan", 10, false},
                                         {"lan", 10, "lan", 17, false},
                                         {"lan", 10, "lan", 18, true},
                                         {"lan", 10, "lan", 3, false},
                                         {"lan", 10, "lan", 2, true},
                                         {"lan", 10, "wan_relay", 10, true},
                                         {"wan_direct", 0, "wan_relay", 1, true}}) {
    EXPECT_EQ(link_quality_changed(c.last_mode, c.last_rtt, c.mode, c.rtt), c.report)
        << c.last_mode << c.last_rtt << c.mode << c.rtt;
  }
  const auto t0 = Clock::now();
  EXPECT_FALSE(keyframe_request_due(false, std::nullopt, t0));
  EXPECT_TRUE(keyframe_request_due(true, std::nullopt, t0));
  EXPECT_FALSE(keyframe_request_due(true, t0, t0 + 1999ms));
  EXPECT_TRUE(keyframe_request_due(true, t0, t0 + 2s));
}

// Eight threads send while the session is replaced twice and the handle is
// destroyed under a still-active session whose pumps keep delivering.
TEST(SessionPumps, StressSendersReplacementAndDestroy) {
  identity::test::TempDir dir;
  RuntimeHandle* h = tervin_runtime_create_with_dir("stress", dir.path().c_str());
  ASSERT_NE(h, nullptr);
  auto* cr = Recorder::make();
  std::vector<std::unique_ptr<SessionPair>> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(std::make_unique<SessionPair>());
  install_client(h, *pairs[0], cr);

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, none{0}, refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      ControlEnvelope m;
      m.mutable_mouse_event()->set_window_id(static_cast<std::uint32_t>(t));
      while (!stop.load()) {
        const auto r = send_control_message(*h, m);
        (r == 0 ? ok : r == -3 ? none : refused).fetch_add(1);
        m.mutable_mouse_event()->set_x(m.mouse_event().x() + 1);
      }
    });
  }
  // The host sides keep sending to the client handle's pumps meanwhile.
  std::thread peer([&] {
    ControlEnvelope m;
    m.mutable_key_event()->set_key_code(1);
    while (!stop.load())
      for (auto& p : pairs) (void)transport::enqueue_control_message(p->hs(), m);
  });
  std::this_thread::sleep_for(200ms);
  install_client(h, *pairs[1], cr);
  std::this_thread::sleep_for(200ms);
  install_client(h, *pairs[2], cr);
  std::this_thread::sleep_for(200ms);
  stop = true;
  for (auto& s : senders) s.join();
  auto slot = h->active_session;
  tervin_runtime_destroy(h);  // the third session stays active (unless overload ended it)
  peer.join();
  EXPECT_GT(ok.load(), 0);
  transport::close_session(pairs[2]->hs());
  for (int i = 0; i < 30000 && *slot->lock(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*slot->lock(), nullptr);
  // The last session is never replaced, so it reports its end; replaced ones
  // end silently, and any that overflowed under the flood ended as sessions do.
  ASSERT_TRUE(cr->wait([](Recorder& r) { return !r.texts.empty(); }));
  const auto texts = cr->texts_copy();
  EXPECT_LE(texts.size(), 3u);
  for (const auto& t : texts) EXPECT_EQ(t, kClientEndText);
}

}  // namespace
}  // namespace tervin::ffi
