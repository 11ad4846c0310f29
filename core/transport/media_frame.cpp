#include "transport/media_frame.h"

#include <string>

namespace tervin::transport {

Bytes build_media_frame(const VideoFrame& f) {
  const auto payload = f.bytes();
  Bytes out;
  out.reserve(kVideoHeaderLen + payload.size());
  out.push_back(f.codec);
  out.push_back(f.flags);
  out.push_back(0);
  put_u32(out, f.window_id);
  put_u64(out, f.timestamp);
  put_u16(out, f.width);
  put_u16(out, f.height);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<VideoFrameHeader> parse_video_header(std::span<const std::uint8_t> b) {
  if (b.size() < kVideoHeaderLen) return CoreError::protocol("video header truncated");
  VideoFrameHeader h;
  h.codec = b[0];
  if (h.codec != 1 && h.codec != 2) return CoreError::protocol("unknown video codec: " + std::to_string(h.codec));
  h.flags = b[1];
  h.window_id = get_u32(&b[3]);
  h.timestamp = get_u64(&b[7]);
  h.width = get_u16(&b[15]);
  h.height = get_u16(&b[17]);
  h.length = get_u32(&b[19]);
  if (h.length > kMaxVideoPayload) return CoreError::protocol("video frame too large: " + std::to_string(h.length));
  return h;
}

Result<Bytes> build_audio_frame(const AudioFrame& f) {
  if (f.payload.size() > kMaxAudioPayload)
    return CoreError::protocol("audio frame too large: " + std::to_string(f.payload.size()));
  Bytes out;
  out.reserve(kAudioHeaderLen + f.payload.size());
  out.push_back(f.codec);
  out.push_back(f.format_byte_1);
  out.push_back(f.format_byte_2);
  out.push_back(0);
  put_u32(out, f.format_word);
  put_u64(out, f.timestamp);
  put_u16(out, static_cast<std::uint16_t>(f.payload.size()));
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

Result<AudioFrameHeader> parse_audio_header(std::span<const std::uint8_t> b) {
  if (b.size() < kAudioHeaderLen) return CoreError::protocol("audio header truncated");
  AudioFrameHeader h;
  h.codec = b[0];
  if (h.codec < 1 || h.codec > 3) return CoreError::protocol("unknown audio codec: " + std::to_string(h.codec));
  h.format_byte_1 = b[1];
  h.format_byte_2 = b[2];
  h.format_word = get_u32(&b[4]);
  h.timestamp = get_u64(&b[8]);
  h.length = get_u16(&b[16]);
  return h;
}

}  // namespace tervin::transport
