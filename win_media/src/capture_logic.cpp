#include "capture_logic.h"

#include <algorithm>
#include <cstring>

namespace tervin::win_media {

std::uint64_t frame_hash(const std::uint8_t* bytes, std::int32_t width, std::int32_t height) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const std::int64_t n = frame_byte_size(width, height);
  if (bytes == nullptr) return h;
  const std::int64_t step = std::max<std::int64_t>(n >> 12, 4);
  for (std::int64_t o = 0; o + 3 < n; o += step) {
    h = (h ^ bytes[o]) * kPrime;
    h = (h ^ bytes[o + 1]) * kPrime;
    h = (h ^ bytes[o + 2]) * kPrime;
  }
  return h;
}

SlotChoice choose_gdi_slot(const std::array<GdiSlotView, kGdiSlotCount>& slots,
                           std::int32_t width, std::int32_t height) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].complete && slots[i].width == width && slots[i].height == height) return {i, false};
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].has_dc) return {i, true};
  }
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < slots.size(); ++i) {
    if (slots[i].use_stamp < slots[oldest].use_stamp) oldest = i;
  }
  return {oldest, true};
}

void copy_pitched_rows(const std::uint8_t* src, std::uint32_t row_pitch, std::int32_t width,
                       std::int32_t height, std::uint8_t* dst) {
  const std::size_t row = 4 * static_cast<std::size_t>(width);
  if (row_pitch == row) {
    std::memcpy(dst, src, row * static_cast<std::size_t>(height));
    return;
  }
  for (std::int32_t y = 0; y < height; ++y) {
    std::memcpy(dst + row * static_cast<std::size_t>(y), src + static_cast<std::size_t>(row_pitch) * y,
                row);
  }
}

}  // namespace tervin::win_media
