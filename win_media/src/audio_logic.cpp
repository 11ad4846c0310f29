#include "audio_logic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tervin::win_media {

bool mix_format_is_float(std::uint16_t format_tag, bool extensible_subformat_is_float) {
  return format_tag == kWaveFormatIeeeFloat ||
         (format_tag == kWaveFormatExtensible && extensible_subformat_is_float);
}

std::int32_t output_channels(std::uint16_t device_channels) {
  return std::min<std::int32_t>(std::max<std::int32_t>(device_channels, 1), 2);
}

std::int16_t float_to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) return 32767;
  if (x < -1.0f) return -32767;
  return static_cast<std::int16_t>(static_cast<double>(x) * 32767.0);
}

void convert_loopback_packet(const MixFormat& format, const void* data, std::uint32_t frames,
                             bool silent, std::vector<std::int16_t>& block) {
  const std::int32_t out_ch = output_channels(format.channels);
  const std::size_t dev_ch = std::max<std::uint16_t>(format.channels, 1);
  block.assign(static_cast<std::size_t>(out_ch) * frames, 0);
  if (silent || data == nullptr) return;
  if (format.is_float) {
    // The buffer need not be aligned for float; copy each sample out.
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::uint32_t f = 0; f < frames; ++f) {
      for (std::int32_t c = 0; c < out_ch; ++c) {
        float x;
        std::memcpy(&x, bytes + (f * dev_ch + static_cast<std::size_t>(c)) * sizeof(float),
                    sizeof x);
        block[f * static_cast<std::size_t>(out_ch) + c] = float_to_pcm16(x);
      }
    }
  } else if (format.bits_per_sample == 16) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::uint32_t f = 0; f < frames; ++f) {
      for (std::int32_t c = 0; c < out_ch; ++c) {
        std::memcpy(&block[f * static_cast<std::size_t>(out_ch) + c],
                    bytes + (f * dev_ch + static_cast<std::size_t>(c)) * 2, 2);
      }
    }
  }
}

std::int64_t packet_duration_us(std::uint32_t frames, std::uint32_t sample_rate) {
  return static_cast<std::int64_t>(frames) * 1'000'000 / std::max<std::uint32_t>(sample_rate, 8000);
}

}  // namespace tervin::win_media
