// The decisions of the WebRTC host task, as pure functions: media shedding
// by buffered amount and path, trickle-candidate clean-up, the round-trip
// clamp and the loop's wait. The task around them only moves bytes.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervin::webrtc_p2p {

inline constexpr std::uint64_t kMediaThresholdLocal = 1024 * 1024;   // no peer_addr, or a local-scope one
inline constexpr std::uint64_t kMediaThresholdPublic = 256 * 1024;
inline constexpr std::uint64_t kVideoBufferCap = 4 * 1024 * 1024;     // buffered plus the frame
inline constexpr std::chrono::seconds kNegotiationLimit{15};
inline constexpr std::chrono::milliseconds kFirstPingDelay{120};
inline constexpr std::chrono::milliseconds kPingInterval{2500};
inline constexpr std::chrono::milliseconds kWaitMin{1};
inline constexpr std::chrono::milliseconds kWaitMax{500};

std::uint64_t media_threshold(const std::optional<asio::ip::udp::endpoint>& peer_addr) noexcept;

enum class MediaAction : std::uint8_t {
  Send,
  SendKeyframe,         // send, and the window no longer waits for a keyframe
  DropAndRequestKey,    // the window waits for a keyframe, which is requested
  Drop,
};

struct MediaDecision {
  MediaAction action = MediaAction::Send;
  std::uint32_t window_id = 0;  // for video frames of at least 7 bytes
};

// `frame` is the framed media message (binary header first) of kind 1
// (video) or 2 (audio); other kinds are always sent.
MediaDecision decide_media(std::uint8_t kind, std::span<const std::uint8_t> frame, std::uint64_t buffered,
                           const std::optional<asio::ip::udp::endpoint>& peer_addr) noexcept;

// The window of a video frame of at least 7 bytes, for the keyframe wait of
// a frame whose chunks could not all be written.
std::optional<std::uint32_t> video_window(std::span<const std::uint8_t> frame) noexcept;

// A trickle candidate text: trimmed, any number of leading "a=" removed;
// nothing when that leaves nothing.
std::optional<std::string> clean_remote_candidate(std::string_view text);

// Round-trip milliseconds as reported: 0 becomes 1, above 9999 becomes 9999.
std::uint32_t clamp_rtt_ms(std::uint64_t ms) noexcept;

// Ping timestamps: microseconds since the task start, 1 when that is 0.
std::uint64_t ping_timestamp_us(std::chrono::steady_clock::duration since_start) noexcept;

// The loop's wait: until the stack's wake-up, 1..500 ms, cut to the next
// ping (at least 1 ms).
std::chrono::milliseconds host_wait(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point wake_up,
                                    std::optional<std::chrono::steady_clock::time_point> next_ping) noexcept;

// More than 15 s since the start without UpgradeReady ends the bridge (15 s
// exactly still passes).
inline bool negotiation_expired(std::chrono::steady_clock::duration since_start, bool upgrade_ready_sent) noexcept {
  return !upgrade_ready_sent && since_start > kNegotiationLimit;
}

}  // namespace tervin::webrtc_p2p
