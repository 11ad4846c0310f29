#include "webrtc_p2p/host_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervin::webrtc_p2p {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using B = std::vector<std::uint8_t>;

// Framed video: type byte 1, flags (bit 0 keyframe), a byte, window id, then payload.
B video(bool key, std::uint32_t window, std::size_t len = 100) {
  B f(len, 0);
  f[0] = 1;
  f[1] = key ? 1 : 0;
  f[3] = static_cast<std::uint8_t>(window >> 24);
  f[4] = static_cast<std::uint8_t>(window >> 16);
  f[5] = static_cast<std::uint8_t>(window >> 8);
  f[6] = static_cast<std::uint8_t>(window);
  return f;
}
B audio(bool priority) { return {2, static_cast<std::uint8_t>(priority ? 2 : 0), 9, 9}; }

TEST(HostRules, MediaShedding) {
  const std::optional<asio::ip::udp::endpoint> none;
  const std::optional<asio::ip::udp::endpoint> lan = asio::ip::udp::endpoint{make_address("192.168.1.5"), 5000};
  const std::optional<asio::ip::udp::endpoint> pub = asio::ip::udp::endpoint{make_address("203.0.113.5"), 5000};
  constexpr std::uint64_t k = 1024;
  struct Case {
    const char* name;
    std::uint8_t kind;
    B frame;
    std::uint64_t buffered;
    std::optional<asio::ip::udp::endpoint> peer;
    MediaAction want;
  };
  const Case cases[] = {
      {"private, 1.5 MiB: keyframe sent", 1, video(true, 7), 1536 * k, lan, MediaAction::SendKeyframe},
      {"private, 1.5 MiB: delta dropped", 1, video(false, 7), 1536 * k, lan, MediaAction::DropAndRequestKey},
      {"private, exactly 1 MiB: delta sent", 1, video(false, 7), 1024 * k, lan, MediaAction::Send},
      {"no peer_addr counts as local", 1, video(false, 7), 1024 * k + 1, none, MediaAction::DropAndRequestKey},
      {"public, 256 KiB + 1: delta dropped", 1, video(false, 7), 256 * k + 1, pub, MediaAction::DropAndRequestKey},
      {"public, 256 KiB: delta sent", 1, video(false, 7), 256 * k, pub, MediaAction::Send},
      {"public, 256 KiB + 1: keyframe sent", 1, video(true, 7), 256 * k + 1, pub, MediaAction::SendKeyframe},
      {"4 MiB cap counts the frame", 1, video(false, 7, 1001), 4096 * k - 1000, none, MediaAction::DropAndRequestKey},
      {"4 MiB cap exactly", 1, video(false, 7, 1000), 0, none, MediaAction::Send},
      {"short video always sent", 1, B{1, 0, 0, 0, 0, 0}, 100 * 1024 * k, pub, MediaAction::Send},
      {"audio over threshold dropped", 2, audio(false), 256 * k + 1, pub, MediaAction::Drop},
      {"audio priority bit honoured", 2, audio(true), 100 * 1024 * k, pub, MediaAction::Send},
      {"audio under threshold sent", 2, audio(false), 1024 * k, lan, MediaAction::Send},
      {"one-byte audio has no priority bit", 2, B{2}, 2048 * k, lan, MediaAction::Drop},
      {"other kinds always sent", 3, B{3, 0}, 100 * 1024 * k, pub, MediaAction::Send},
  };
  for (const auto& c : cases) {
    const auto d = decide_media(c.kind, c.frame, c.buffered, c.peer);
    EXPECT_EQ(d.action, c.want) << c.name;
    if (c.kind == 1 && c.frame.size() > 6) {
      EXPECT_EQ(d.window_id, 7u) << c.name;
    }
  }
  EXPECT_EQ(video_window(video(false, 0xA1B2C3D4)), 0xA1B2C3D4u);
  EXPECT_FALSE(video_window(B{1, 0, 0, 0, 0, 0}));
}

TEST(HostRules, CandidateTextClampsAndWaits) {
  const std::pair<std::string_view, std::optional<std::string>> texts[] = {
      {"  a=candidate:1 1 udp 1 127.0.0.1 9 typ host \r\n", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
      {"a=a=candidate:x", "candidate:x"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"a=", std::nullopt},
      {" a=a= ", std::nullopt},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(clean_remote_candidate(in), want) << in;

  EXPECT_EQ(clamp_rtt_ms(0), 1u);
  EXPECT_EQ(clamp_rtt_ms(42), 42u);
  EXPECT_EQ(clamp_rtt_ms(10000), 9999u);
  EXPECT_EQ(ping_timestamp_us(0us), 1u);
  EXPECT_EQ(ping_timestamp_us(2500ms), 2500000u);

  const std::chrono::steady_clock::time_point t0{1h};
  EXPECT_EQ(host_wait(t0, t0, std::nullopt), 1ms);
  EXPECT_EQ(host_wait(t0, t0 - 5s, std::nullopt), 1ms);
  EXPECT_EQ(host_wait(t0, t0 + 30ms, std::nullopt), 30ms);
  EXPECT_EQ(host_wait(t0, t0 + 10s, std::nullopt), 500ms);
  EXPECT_EQ(host_wait(t0, t0 + 10s, t0 + 120ms), 120ms);
  EXPECT_EQ(host_wait(t0, t0 + 10s, t0 - 1ms), 1ms);

  EXPECT_FALSE(negotiation_expired(15s, false));
  EXPECT_TRUE(negotiation_expired(15s + 1us, false));
  EXPECT_FALSE(negotiation_expired(60s, true));
}

}  // namespace
}  // namespace tervin::webrtc_p2p
