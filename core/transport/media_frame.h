// Media frame formats: the 23-byte video and 18-byte audio headers that precede
// every encoded frame on a media stream (type byte 1 video, 2 audio, then frames
// back to back). All integers big-endian. The core checks only the codec range
// and the length bound; everything else passes through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wire/core_error.h"

namespace tervin::transport {

using Bytes = std::vector<std::uint8_t>;
// A built frame shared between queues and writers without copying.
using SharedBytes = std::shared_ptr<const Bytes>;

inline constexpr std::size_t kVideoHeaderLen = 23;
inline constexpr std::size_t kAudioHeaderLen = 18;
inline constexpr std::uint32_t kMaxVideoPayload = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxAudioPayload = 65535;

struct VideoFrame {
  Bytes payload;
  std::uint64_t timestamp = 0;
  std::uint32_t window_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t flags = 0;
  std::uint8_t codec = 1;
  // Instead of `payload`, when set: the caller's bytes, copied only into the
  // built frame (they must stay valid until the frame is built).
  std::span<const std::uint8_t> borrowed{};
  std::span<const std::uint8_t> bytes() const { return borrowed.data() ? borrowed : std::span<const std::uint8_t>(payload); }
};

struct AudioFrame {
  Bytes payload;
  std::uint64_t timestamp = 0;
  std::uint32_t format_word = 0;
  std::uint8_t format_byte_1 = 0;
  std::uint8_t format_byte_2 = 0;
  std::uint8_t codec = 1;
};

struct VideoFrameHeader {
  std::uint8_t codec = 0;
  std::uint8_t flags = 0;
  std::uint32_t window_id = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t length = 0;
};

struct AudioFrameHeader {
  std::uint8_t codec = 0;
  std::uint8_t format_byte_1 = 0;
  std::uint8_t format_byte_2 = 0;
  std::uint32_t format_word = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t length = 0;
};

struct IncomingVideoFrame {
  VideoFrameHeader header;
  Bytes payload;
};

struct IncomingAudioFrame {
  AudioFrameHeader header;
  Bytes payload;
};

inline bool is_keyframe(std::uint8_t flags) { return (flags & 0x01) != 0; }

// Header and payload of one video frame. The length is not checked here: a
// payload above 16 MiB yields a frame the reader refuses.
Bytes build_media_frame(const VideoFrame& frame);
Result<VideoFrameHeader> parse_video_header(std::span<const std::uint8_t> bytes);

Result<Bytes> build_audio_frame(const AudioFrame& frame);
Result<AudioFrameHeader> parse_audio_header(std::span<const std::uint8_t> bytes);

// Big-endian helpers shared by the transport's binary formats.
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}

}  // namespace tervin::transport
