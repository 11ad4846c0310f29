// Loopback audio's sample handling, free of WASAPI: which mix formats are
// float, how many channels leave, one packet converted to interleaved
// 16-bit PCM, and the stream time a packet advances.
#pragma once

#include <cstdint>
#include <vector>

namespace tervin::win_media {

inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

struct MixFormat {
  bool is_float = false;
  std::uint16_t channels = 0;       // device channels
  std::uint16_t bits_per_sample = 0;
  std::uint32_t sample_rate = 0;
};
// Float for tag 3, or the extensible tag with the IEEE-float sub-format.
bool mix_format_is_float(std::uint16_t format_tag, bool extensible_subformat_is_float);
// min(max(channels, 1), 2).
std::int32_t output_channels(std::uint16_t device_channels);
// > 1.0 -> 32767, < -1.0 -> -32767, else trunc(x x 32767); NaN -> 0.
std::int16_t float_to_pcm16(float x);

// Fills `block` with output_channels x frames samples: zeros when `silent`,
// when `data` is null or for integer samples other than 16 bits.
void convert_loopback_packet(const MixFormat& format, const void* data, std::uint32_t frames,
                             bool silent, std::vector<std::int16_t>& block);

// floor(frames x 1,000,000 / max(rate, 8000)), in 64 bits.
std::int64_t packet_duration_us(std::uint32_t frames, std::uint32_t sample_rate);

}  // namespace tervin::win_media
