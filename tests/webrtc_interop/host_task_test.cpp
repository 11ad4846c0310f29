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
#include "log/log.h"
#include "wan/stun.h"
#include "wire/codec.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <cstring>
#include <shared_mutex>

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


// ---- through a live session ----

using transport::testing::recv_for;
using transport::testing::SessionPair;

// Records every log line while it lives; the WebRTC logger speaks at debug.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
  LogCapture() {
    log::set_log_sink(sink);
    log::get("tervin_core::webrtc_p2p")->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    log::get("tervin_core::webrtc_p2p")->set_level(spdlog::level::info);
    log::set_log_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  }
  bool saw(std::string_view text) const {
    for (const auto& l : sink->last_formatted()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

ControlEnvelope offer_signal(const std::string& sdp) {
  ControlEnvelope env;
  env.mutable_webrtc_signal()->set_kind(tervin::v1::WEB_RTC_SIGNAL_KIND_OFFER);
  env.mutable_webrtc_signal()->set_sdp_or_candidate(sdp);
  return env;
}

// The host's answer, as the client session receives it.
std::string answer_at_client(SessionPair& p) {
  for (;;) {
    auto env = recv_for(p.client->started.control, 10s);
    if (!env) return {};
    if (env->has_webrtc_signal() && env->webrtc_signal().kind() == tervin::v1::WEB_RTC_SIGNAL_KIND_ANSWER) {
      return env->webrtc_signal().sdp_or_candidate();
    }
  }
}

std::shared_ptr<transport::WebRtcPath> host_path(SessionPair& p) {
  std::shared_lock lk(p.hs().webrtc_path->mu);
  return p.hs().webrtc_path->path;
}

template <typename Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// With the bridge gone the host's control messages reach the client on QUIC.
void expect_control_on_quic(SessionPair& p) {
  const auto env = clipboard(100, 777);
  ASSERT_TRUE(transport::enqueue_control_message(p.hs(), env));
  for (;;) {
    auto got = recv_for(p.client->started.control, 10s);
    ASSERT_TRUE(got) << "nothing reached the client on QUIC";
    if (got->seq() == 777) break;
  }
  EXPECT_NE(transport::route_label(p.hs()).label, "WebRTC P2P (UDP)");
}

std::string mangle_fingerprint(std::string sdp) {
  const auto at = sdp.find("a=fingerprint:sha-256 ");
  if (at == std::string::npos) return sdp;
  const auto start = at + std::strlen("a=fingerprint:sha-256 ");
  sdp[start] = sdp[start] == 'A' ? 'B' : 'A';
  return sdp;
}

TEST(SessionWebRtc, AiortcGetsTheSessionsControlAndVideoThenChannelsCloseBackToQuic) {
  if (!have_aiortc()) GTEST_SKIP() << "needs python3-aiortc (scripts/packages/webrtc.txt)";
  SessionPair p(webrtc_session_setup(CandidateAddresses{}));
  Child py({kPython, TERVIN_AIORTC_OFFERER, "relay"});
  Seen seen;
  const auto offer = read_offer(py, seen.candidates);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(transport::enqueue_control_message(p.cs(), offer_signal(*offer)));
  const auto answer = answer_at_client(p);
  ASSERT_FALSE(answer.empty());
  py.write_line(json{{"answer", answer}}.dump());
  ASSERT_TRUE(pump_until(py, seen, [&] {
    auto path = host_path(p);
    return path && path->control_open && path->media_open;
  }, 25s));
  EXPECT_EQ(transport::route_label(p.hs()).label, "WebRTC P2P (UDP)");

  // The session's own senders pick the data channels.
  const auto ctl = clipboard(30000, 41);
  ASSERT_TRUE(transport::enqueue_control_message(p.hs(), ctl));
  transport::VideoFrame vf;
  vf.payload.assign(60000, 0x3C);
  vf.window_id = 3;
  vf.flags = 1;
  vf.width = 640;
  vf.height = 480;
  const auto framed = transport::build_media_frame(vf);
  EXPECT_FALSE(transport::send_video_frame(p.hs(), vf));
  const auto up = clipboard(100, 51);
  send_from_offerer(py, "tervin-ctrl", 0, 1, envelope_bytes(up));
  bool ctl_seen = false, video_seen = false;
  std::size_t scanned = 0;
  EXPECT_TRUE(pump_until(py, seen, [&] {
    for (; scanned < seen.messages.size(); ++scanned) {
      const auto& m = seen.messages[scanned];
      if (m.at("label") == "tervin-media") {
        video_seen = m.at("kind") == 1 && m.at("len").get<std::size_t>() == framed.size() &&
                     m.at("sum").get<std::uint32_t>() == sum_of(framed);
      } else if (auto env = seen.control(scanned); env && env->seq() == 41) {
        ctl_seen = env->SerializeAsString() == ctl.SerializeAsString();
      }
    }
    return ctl_seen && video_seen;
  }, 10s)) << "control " << ctl_seen << " video " << video_seen;
  for (;;) {
    auto got = recv_for(p.host->started.control, 10s);
    ASSERT_TRUE(got) << "the offerer's envelope never reached the session";
    if (got->seq() == 51) {
      EXPECT_TRUE(got->SerializeAsString() == up.SerializeAsString());
      break;
    }
  }

  // Media closes, control stays; then control closes and the bridge ends.
  py.write_line(json{{"close", "tervin-media"}}.dump());
  ASSERT_TRUE(wait_for([&] { return !host_path(p)->media_open; }, 5s));
  EXPECT_TRUE(host_path(p)->active);
  EXPECT_TRUE(host_path(p)->control_open);
  py.write_line(json{{"close", "tervin-ctrl"}}.dump());
  ASSERT_TRUE(wait_for([&] { return !host_path(p)->active; }, 5s));
  expect_control_on_quic(p);
}

TEST(SessionWebRtc, WrongFingerprintEndsTheBridgeAndTheSessionStaysOnQuic) {
  if (!have_aiortc()) GTEST_SKIP() << "needs python3-aiortc (scripts/packages/webrtc.txt)";
  LogCapture logs;
  SessionPair p(webrtc_session_setup(CandidateAddresses{}));
  Child py({kPython, TERVIN_AIORTC_OFFERER, "relay"});
  Seen seen;
  const auto offer = read_offer(py, seen.candidates);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(transport::enqueue_control_message(p.cs(), offer_signal(mangle_fingerprint(*offer))));
  const auto answer = answer_at_client(p);
  ASSERT_FALSE(answer.empty());
  py.write_line(json{{"answer", answer}}.dump());
  ASSERT_TRUE(wait_for([&] {
    auto path = host_path(p);
    return path && !path->active;
  }, 14s)) << "ended before the negotiation limit";
  EXPECT_FALSE(host_path(p)->control_open || host_path(p)->media_open);
  EXPECT_TRUE(logs.saw("WebRTC Host stack refused a received datagram: ")) << "the stack's input failure";
  EXPECT_TRUE(logs.saw("fingerprint"));
  EXPECT_FALSE(logs.saw("DataChannel opened"));
  expect_control_on_quic(p);
}

// An offer whose peer only sends checks without valid integrity: nothing is
// answered, ICE never connects, and the bridge goes at the 15 s limit.
TEST(SessionWebRtc, UnauthenticatedChecksGetNoAnswerAndTheNegotiationLimitEndsTheBridge) {
  LogCapture logs;
  SessionPair p(webrtc_session_setup(CandidateAddresses{}));
  asio::io_context io;
  asio::ip::udp::socket sock(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = sock.local_endpoint().port();
  const std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=candidate:1 1 udp 2113937151 127.0.0.1 " + std::to_string(port) + " typ host\r\n"
      "a=ice-ufrag:Abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\r\n"
      "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
  const auto start = Clock::now();
  ASSERT_TRUE(transport::enqueue_control_message(p.cs(), offer_signal(offer)));
  const auto answer = answer_at_client(p);
  ASSERT_FALSE(answer.empty());
  std::string host_ufrag;
  std::optional<IceCandidate> host;
  for (std::size_t at = 0; at < answer.size();) {
    auto end = answer.find("\r\n", at);
    if (end == std::string::npos) end = answer.size();
    const auto line = answer.substr(at, end - at);
    if (line.starts_with("a=ice-ufrag:")) host_ufrag = line.substr(12);
    if (line.starts_with("a=candidate:") && !host) host = parse_candidate(line.substr(2));
    at = end + 2;
  }
  ASSERT_FALSE(host_ufrag.empty());
  ASSERT_TRUE(host);
  sock.non_blocking(true);
  const auto key = wan::stun::short_term_key("not-the-password-at-all!");
  int answered = 0;
  // The host's own checks towards us arrive too; only responses to ours count.
  std::set<std::string> ours;
  for (int i = 0; i < 20; ++i) {
    const auto txid = wan::stun::random_transaction_id();
    ours.insert(std::string(txid.begin(), txid.end()));
    wan::stun::MessageBuilder b(wan::stun::kBindingRequest, txid);
    b.add_username(host_ufrag + ":Abcd").add_priority(1).add_ice_controlling(7).add_use_candidate();
    if (i % 2 == 0) b.add_message_integrity(key);  // wrong key, or none at all
    b.add_fingerprint();
    sock.send_to(asio::buffer(b.bytes()), host->address);
    std::this_thread::sleep_for(50ms);
    std::array<std::uint8_t, 2048> buf{};
    asio::ip::udp::endpoint from;
    std::error_code ec;
    for (;;) {
      const auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      const auto h = wan::stun::read_header(std::span<const std::uint8_t>(buf.data(), n));
      if (h && ours.count(std::string(h->transaction_id.begin(), h->transaction_id.end()))) ++answered;
    }
  }
  EXPECT_EQ(answered, 0);
  auto path = host_path(p);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->active) << "still negotiating";
  // Never before 15 s; the upper bound only says that it does end.
  ASSERT_TRUE(wait_for([&] { return !path->active; }, 30s));
  EXPECT_GT(Clock::now() - start, 15s);
  EXPECT_TRUE(logs.saw("WebRTC P2P negotiation timed out after 15s; releasing bridge"));
  expect_control_on_quic(p);
}

}  // namespace
}  // namespace tervin::webrtc_p2p
