// The host's whole WebRTC path against outside offerers (aiortc, headless
// chromium) on loopback: webrtc_peer_setup answers, the host task runs the
// sockets, both channels open, UpgradeReady goes out once, control
// envelopes and video and audio frames cross in chunks, pings and pongs
// work both ways, and closing the bridge clears its flags. Then the same
// through a live session: its control messages and video reach the browser
// side over the data channels and the browser side's control messages reach
// the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "offerer_child.h"
#include "transport/transport_test_support.h"
#include "webrtc_p2p/setup.h"
#include "wire/codec.h"

namespace tervin::webrtc_p2p {
namespace {

using Clock = std::chrono::steady_clock;
using B = std::vector<std::uint8_t>;
using nlohmann::json;
using namespace std::chrono_literals;

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}
B unhex(const std::string& s) {
  B out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
std::uint32_t sum_of(std::span<const std::uint8_t> b) {
  std::uint64_t s = 0;
  for (auto x : b) s += x;
  return static_cast<std::uint32_t>(s % 65521);
}

B envelope_bytes(const ControlEnvelope& env) {
  auto e = wire::encode_control_envelope(env);
  return B(e->begin(), e->end());
}

ControlEnvelope clipboard(std::size_t len, std::uint64_t seq) {
  ControlEnvelope env;
  env.set_seq(seq);
  env.mutable_clipboard_sync()->set_text(std::string(len, 'q'));
  return env;
}

MediaFrame media(std::uint8_t type, bool key, std::uint32_t window, std::size_t len) {
  B f(len);
  for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<std::uint8_t>(i * 11);
  f[0] = type;
  f[1] = key ? 1 : 0;
  for (int i = 0; i < 4; ++i) f[3 + i] = static_cast<std::uint8_t>(window >> (24 - 8 * i));
  return std::make_shared<const B>(std::move(f));
}

std::optional<ControlEnvelope> decode_frame(const wire::SharedBytes& frame) {
  if (frame.size() < 4) return std::nullopt;
  auto env = wire::decode_control_envelope(frame.span().subspan(4));
  if (!env) return std::nullopt;
  return std::move(*env);
}

// What the offerer reported.
struct Seen {
  std::set<std::string> opened;
  std::vector<json> messages;
  std::vector<std::string> candidates;

  void take(Child& py) {
    while (auto line = py.read_line(0ms)) {
      auto j = json::parse(*line);
      if (j.contains("candidate")) candidates.push_back(j.at("candidate").get<std::string>());
      const auto ev = j.value("event", "");
      if (ev == "open") opened.insert(j.at("label").get<std::string>());
      if (ev == "message") messages.push_back(j);
    }
  }
  std::optional<ControlEnvelope> control(std::size_t i) const {
    if (messages[i].at("label") != "tervin-ctrl") return std::nullopt;
    auto env = wire::decode_control_envelope(unhex(messages[i].at("hex").get<std::string>()));
    if (!env) return std::nullopt;
    return std::move(*env);
  }
};

void send_from_offerer(Child& py, const char* label, int kind, std::uint32_t id, std::span<const std::uint8_t> payload) {
  py.write_line(json{{"send", label}, {"kind", kind}, {"id", id}, {"hex", hex(payload)}}.dump());
}

template <typename Pred>
bool pump_until(Child& py, Seen& seen, Pred done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    seen.take(py);
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  seen.take(py);
  return done();
}

Result<std::shared_ptr<WebRtcBridge>> setup_on_loopback(std::string offer, async::Sender<wire::SharedBytes> sig,
                                                        async::Sender<ControlEnvelope> in) {
  return transport::testing::run(
      webrtc_peer_setup_on(std::move(offer), std::move(sig), std::move(in), CandidateAddresses{}));
}

void host_task_against(std::vector<std::string> argv) {
  Child py(std::move(argv));
  ASSERT_GT(py.pid, 0);
  Seen seen;
  const auto offer = read_offer(py, seen.candidates);
  ASSERT_TRUE(offer);
  auto [sig_tx, sig_rx] = async::make_channel<wire::SharedBytes>(64);
  auto [in_tx, in_rx] = async::make_channel<ControlEnvelope>(256);
  auto made = setup_on_loopback(*offer, sig_tx, in_tx);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto bridge = std::move(made).value();
  EXPECT_TRUE(bridge->active);

  // The answer is on the signalling channel before the set-up returns.
  auto answer_frame = sig_rx.try_recv();
  ASSERT_TRUE(answer_frame);
  auto answer = decode_frame(*answer_frame);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->seq(), 0u);
  ASSERT_TRUE(answer->has_webrtc_signal());
  EXPECT_EQ(answer->webrtc_signal().kind(), tervin::v1::WEB_RTC_SIGNAL_KIND_ANSWER);
  EXPECT_EQ(answer->webrtc_signal().mid(), "");
  EXPECT_EQ(answer->webrtc_signal().mline_index(), 0u);
  EXPECT_NE(answer->webrtc_signal().sdp_or_candidate().find("a=candidate:"), std::string::npos);
  py.write_line(json{{"answer", answer->webrtc_signal().sdp_or_candidate()}}.dump());

  std::size_t fed = 0;
  const bool open = pump_until(py, seen, [&] {
    // Trickled candidates, dressed the way some signalling layers send them.
    for (; fed < seen.candidates.size(); ++fed) bridge->try_add_remote_candidate("  a=" + seen.candidates[fed] + " \r\n");
    return bridge->control_open && bridge->media_open && seen.opened.size() == 2;
  }, 25s);
  ASSERT_TRUE(open) << "channels: ctrl " << bridge->control_open << " media " << bridge->media_open;
  {
    std::lock_guard lk(bridge->peer_addr_mu);
    // An address of this machine; aiortc sends from its interface addresses.
    ASSERT_TRUE(bridge->peer_addr);
    EXPECT_NE(bridge->peer_addr->port(), 0);
  }

  // Host to offerer: a control envelope of three chunks, a small one, a video keyframe and an audio frame.
  const auto big = clipboard(40000, 11), small = clipboard(10, 12);
  ASSERT_TRUE(bridge->offer_control(wire::SharedBytes::copy_of(envelope_bytes(big))));
  ASSERT_TRUE(bridge->offer_control(wire::SharedBytes::copy_of(envelope_bytes(small))));
  const auto video = media(1, true, 5, 50000), sound = media(2, false, 0, 900);
  ASSERT_TRUE(offer_webrtc_media(*bridge, 1, video));
  ASSERT_TRUE(offer_webrtc_media(*bridge, 2, sound));
  // Offerer to host: an envelope the session gets, a ping the host answers
  // itself, and media the host discards.
  const auto up = clipboard(20000, 21);
  send_from_offerer(py, "tervin-ctrl", 0, 1, envelope_bytes(up));
  ControlEnvelope ping;
  ping.set_seq(33);
  ping.mutable_ping()->set_timestamp_us(987654);
  send_from_offerer(py, "tervin-ctrl", 0, 2, envelope_bytes(ping));
  send_from_offerer(py, "tervin-media", 1, 1, *media(1, true, 1, 100));

  std::optional<ControlEnvelope> pong;
  std::set<std::uint64_t> host_pings;
  std::vector<json> media_seen;
  std::vector<ControlEnvelope> ctrl_seen;
  std::size_t scanned = 0;
  const bool exchanged = pump_until(py, seen, [&] {
    for (; scanned < seen.messages.size(); ++scanned) {
      const auto& m = seen.messages[scanned];
      if (m.at("label") == "tervin-media") {
        media_seen.push_back(m);
        continue;
      }
      auto env = seen.control(scanned);
      if (!env) continue;
      if (env->has_ping()) {
        // Answer the host's ping so that it measures the round trip.
        host_pings.insert(env->ping().timestamp_us());
        ControlEnvelope reply;
        reply.set_seq(env->seq());
        reply.mutable_pong()->set_timestamp_us(env->ping().timestamp_us());
        send_from_offerer(py, "tervin-ctrl", 0, static_cast<std::uint32_t>(100 + scanned), envelope_bytes(reply));
      } else if (env->has_pong()) {
        pong = *env;
      } else {
        ctrl_seen.push_back(*env);
      }
    }
    return pong && ctrl_seen.size() == 2 && media_seen.size() == 2 && in_rx.size() >= 1 && bridge->rtt_ms != 0 &&
           !host_pings.empty();
  }, 15s);
  EXPECT_TRUE(exchanged) << "pong " << pong.has_value() << " ctrl " << ctrl_seen.size() << " media "
                         << media_seen.size() << " in " << in_rx.size() << " rtt " << bridge->rtt_ms;
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->seq(), 33u);
  EXPECT_EQ(pong->pong().timestamp_us(), 987654u);
  // The page reports through separate requests, which may pass each other.
  ASSERT_EQ(ctrl_seen.size(), 2u);
  std::sort(ctrl_seen.begin(), ctrl_seen.end(), [](const auto& a, const auto& b) { return a.seq() < b.seq(); });
  EXPECT_TRUE(ctrl_seen[0].SerializeAsString() == big.SerializeAsString()) << "three-chunk envelope";
  EXPECT_TRUE(ctrl_seen[1].SerializeAsString() == small.SerializeAsString());
  ASSERT_EQ(media_seen.size(), 2u);
  for (const auto& m : media_seen) {
    const auto& want = m.at("kind") == 1 ? *video : *sound;
    EXPECT_EQ(m.at("len").get<std::size_t>(), want.size());
    EXPECT_EQ(m.at("sum").get<std::uint32_t>(), sum_of(want));
  }
  EXPECT_GE(bridge->rtt_ms.load(), 1u);
  EXPECT_LE(bridge->rtt_ms.load(), 9999u);
  auto got = in_rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->SerializeAsString() == up.SerializeAsString()) << "two-chunk envelope from the offerer";
  EXPECT_FALSE(in_rx.try_recv()) << "pings, pongs and media do not reach the session";

  // UpgradeReady went out once.
  int ready = 0;
  while (auto f = sig_rx.try_recv()) {
    auto env = decode_frame(*f);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->seq(), 0u);
    EXPECT_EQ(env->webrtc_signal().kind(), tervin::v1::WEB_RTC_SIGNAL_KIND_UPGRADE_READY);
    EXPECT_EQ(env->webrtc_signal().sdp_or_candidate(), "");
    ++ready;
  }
  EXPECT_EQ(ready, 1);

  // The session closes the bridge: the task ends and the flags stay cleared.
  transport::webrtc_path_close(*bridge);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(bridge->active || bridge->control_open || bridge->media_open);
  EXPECT_FALSE(offer_webrtc_media(*bridge, 1, video)) << "the session's senders use QUIC again";
}

TEST(HostTaskInterop, Aiortc) {
  if (!have_aiortc()) GTEST_SKIP() << "needs python3-aiortc (scripts/packages/webrtc.txt)";
  host_task_against({kPython, TERVIN_AIORTC_OFFERER, "relay"});
}

TEST(HostTaskInterop, Chromium) {
  if (!have_chromium()) GTEST_SKIP() << "needs chromium (scripts/packages/webrtc.txt)";
  host_task_against({kPython, TERVIN_CHROMIUM_OFFERER, "relay"});
}

}  // namespace
}  // namespace tervin::webrtc_p2p
