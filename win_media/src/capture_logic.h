// Decisions of the desktop and window capture that need no Windows: the
// sampled frame hash and its unchanged-frame rule, frame sizes against caller
// buffers, which of the four GDI slots a capture uses, and the age tests of
// the set-up back-offs and of the cache trim. The Win32 glue feeds them the
// slot states and GetTickCount64 readings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tervin::win_media {

// 64-bit FNV-1a over the blue, green and red bytes of about 4096 sample
// points; alpha is never sampled. 0 means "no hash" to callers.
std::uint64_t frame_hash(const std::uint8_t* bytes, std::int32_t width, std::int32_t height);

// True when a captured frame with `hash` counts as unchanged against the
// caller's stored value: a 0 on either side never matches.
constexpr bool frame_unchanged(std::uint64_t hash, const std::uint64_t* hash_inout) {
  return hash_inout != nullptr && hash != 0 && hash == *hash_inout;
}

// 4 x width x height in 64 bits; negative sizes give 0.
constexpr std::int64_t frame_byte_size(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  return 4 * static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
}

// buf_len >= 4 x width x height.
constexpr bool buffer_holds_frame(std::int32_t buf_len, std::int32_t width, std::int32_t height) {
  return static_cast<std::int64_t>(buf_len) >= frame_byte_size(width, height);
}

// The GDI slots as the chooser sees them.
struct GdiSlotView {
  bool has_dc = false;    // memory_dc present
  bool complete = false;  // memory_dc, dib_bitmap and pixels all present
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t use_stamp = 0;
};
inline constexpr std::size_t kGdiSlotCount = 4;

struct SlotChoice {
  std::size_t index = 0;
  bool rebuild = false;  // the slot must be (re)built for the size first
};

// The complete slot of exactly this size; else the first empty one; else the
// least recently used (lowest index on a tie), rebuilt.
SlotChoice choose_gdi_slot(const std::array<GdiSlotView, kGdiSlotCount>& slots,
                           std::int32_t width, std::int32_t height);

// Unsigned age test shared by the trim and the back-offs: (now - stamp) < window.
constexpr bool younger_than(std::uint64_t now, std::uint64_t stamp, std::uint64_t window_ms) {
  return now - stamp < window_ms;
}

// A set-up that failed at `last_failure_ms` (0: never) is not retried within
// `backoff_ms`.
constexpr bool setup_blocked(std::uint64_t now, std::uint64_t last_failure_ms,
                             std::uint64_t backoff_ms) {
  return last_failure_ms != 0 && younger_than(now, last_failure_ms, backoff_ms);
}

inline constexpr std::uint64_t kDuplicationBackoffMs = 3000;
inline constexpr std::uint64_t kWindowCaptureBackoffMs = 5000;

// Copies `height` rows of 4 x width bytes from a pitched source into a tight
// frame (one piece when the pitch is already tight).
void copy_pitched_rows(const std::uint8_t* src, std::uint32_t row_pitch, std::int32_t width,
                       std::int32_t height, std::uint8_t* dst);

}  // namespace tervin::win_media
