#include "webrtc_p2p/host_rules.h"

#include <algorithm>

#include "wan/address_rules.h"

namespace tervin::webrtc_p2p {

std::uint64_t media_threshold(const std::optional<asio::ip::udp::endpoint>& peer_addr) noexcept {
  return !peer_addr || wan::is_local_scope_addr(peer_addr->address()) ? kMediaThresholdLocal : kMediaThresholdPublic;
}

std::optional<std::uint32_t> video_window(std::span<const std::uint8_t> f) noexcept {
  if (f.size() <= 6) return std::nullopt;
  return (std::uint32_t{f[3]} << 24) | (std::uint32_t{f[4]} << 16) | (std::uint32_t{f[5]} << 8) | f[6];
}

MediaDecision decide_media(std::uint8_t kind, std::span<const std::uint8_t> frame, std::uint64_t buffered,
                           const std::optional<asio::ip::udp::endpoint>& peer_addr) noexcept {
  const std::uint64_t threshold = media_threshold(peer_addr);
  if (kind == 1) {
    const auto window = video_window(frame);
    if (!window) return {MediaAction::Send, 0};
    if (frame[1] & 1) return {MediaAction::SendKeyframe, *window};
    if (buffered > threshold || buffered + frame.size() > kVideoBufferCap) {
      return {MediaAction::DropAndRequestKey, *window};
    }
    return {MediaAction::Send, *window};
  }
  if (kind == 2) {
    const bool priority = frame.size() > 1 && (frame[1] & 2);
    if (buffered > threshold && !priority) return {MediaAction::Drop, 0};
  }
  return {MediaAction::Send, 0};
}

std::optional<std::string> clean_remote_candidate(std::string_view t) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  while (t.starts_with("a=")) t.remove_prefix(2);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::uint32_t clamp_rtt_ms(std::uint64_t ms) noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, 1, 9999));
}

std::uint64_t ping_timestamp_us(std::chrono::steady_clock::duration since_start) noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_start).count();
  return us <= 0 ? 1 : static_cast<std::uint64_t>(us);
}

std::chrono::milliseconds host_wait(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point wake_up,
                                    std::optional<std::chrono::steady_clock::time_point> next_ping) noexcept {
  using std::chrono::milliseconds;
  auto wait = std::clamp(std::chrono::duration_cast<milliseconds>(wake_up - now), kWaitMin, kWaitMax);
  if (next_ping) wait = std::min(wait, std::max(kWaitMin, std::chrono::duration_cast<milliseconds>(*next_ping - now)));
  return wait;
}

}  // namespace tervin::webrtc_p2p
