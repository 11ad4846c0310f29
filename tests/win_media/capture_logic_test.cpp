/*
 * Pure decision rules of screen capture are tested here without a display: sampling a frame into a
 * hash, judging it unchanged, checking buffer sizes, picking a cache slot, timing retries and
 * copying padded rows. The hash and the unchanged rule work as a pair, because the caller passes
 * back the hash it stored from an earlier frame. The slot and retry rules get stamps and times as
 * arguments, so each case is fixed by its numbers.
 */
#include "capture_logic.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervin::win_media {
namespace {

// FNV-1a written out byte by byte over the sampled offsets.
std::uint64_t fnv_over(const std::vector<std::uint8_t>& bytes, std::size_t step) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The bound stops before a sample could run past the end. A 1 x 1 frame has 4 bytes, so offset 0
  // is still read.
  for (std::size_t o = 0; o + 3 < bytes.size(); o += step) {
    for (int k = 0; k < 3; ++k) h = (h ^ bytes[o + k]) * 0x100000001b3ULL;
  }
  return h;
}

TEST(FrameHash, SamplesThreeBytesAtEveryStep) {
  struct Case {
    std::int32_t w, h;
    std::size_t step;
  };
  // n >> 12 with a floor of 4: tiny frames sample every pixel.
  const Case cases[] = {{1, 1, 4}, {2, 2, 4}, {64, 64, 4}, {128, 64, 8}, {1920, 1080, 2025}};
  // For 1920 x 1080, n is 8294400 bytes and 8294400 >> 12 = 2025. That step is no multiple of 4,
  // so samples there don't always start on a blue byte.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame(4 * static_cast<std::size_t>(c.w) * c.h);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(frame_hash(frame.data(), c.w, c.h), fnv_over(frame, c.step)) << c.w << "x" << c.h;
  }
}

// The hash is a sample, not a full comparison: a change confined to skipped bytes goes unseen.
// With step 8, bytes 0 to 2 and 8 to 10 count, while 3 to 7 don't.
TEST(FrameHash, IgnoresAlphaAndUnsampledBytes) {
  // 128 x 64: a sample every 8 bytes, so every second pixel.
  std::vector<std::uint8_t> frame(4 * 128 * 64, 0x40);
  const std::uint64_t base = frame_hash(frame.data(), 128, 64);
  frame[3] = 0xFF;  // alpha of a sampled pixel
  frame[5] = 0xFF;  // a pixel between sample points
  EXPECT_EQ(frame_hash(frame.data(), 128, 64), base);
  frame[8] = 0x41;  // blue of the second sampled pixel
  EXPECT_NE(frame_hash(frame.data(), 128, 64), base);
  // A null frame or a zero dimension reads nothing and returns the FNV starting value.
  EXPECT_EQ(frame_hash(nullptr, 64, 64), 0xcbf29ce484222325ULL);
  EXPECT_EQ(frame_hash(frame.data(), 0, 64), 0xcbf29ce484222325ULL);
}

// A stored 0 stands for no earlier frame, so even a computed hash of 0 must count as changed. A
// null pointer means the caller keeps no hash.
TEST(FrameHash, UnchangedRuleNeverMatchesZero) {
  const std::uint64_t zero = 0, five = 5;
  EXPECT_TRUE(frame_unchanged(5, &five));
  EXPECT_FALSE(frame_unchanged(6, &five));
  EXPECT_FALSE(frame_unchanged(0, &zero));
  EXPECT_FALSE(frame_unchanged(5, nullptr));
}

// The product needs 64 bits: 23170 * 23170 * 4 = 2147395600 just fits below INT32_MAX, while 65536
// * 65536 * 4 would wrap to 0 in 32 bits and seem to fit.
TEST(FrameSize, SixtyFourBitProductAgainstBuffer) {
  struct Case {
    std::int32_t buf_len, w, h;
    bool fits;
  };
  const Case cases[] = {
      {16, 2, 2, true},       {15, 2, 2, false},
      {INT32_MAX, 65536, 65536, false},  // 2^34 bytes: no 32-bit wrap
      {INT32_MAX, 23170, 23170, true},   {0, 0, 0, true},
      {0, -5, 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffer_holds_frame(c.buf_len, c.w, c.h), c.fits) << c.w << "x" << c.h;
  }
  EXPECT_EQ(frame_byte_size(65536, 65536), std::int64_t{1} << 34);
}

// An exact match must also be complete, or its slot is rebuilt. An empty slot is taken before any
// built one is evicted, whatever the stamps, and equal stamps go to the lowest index.
TEST(GdiSlots, ExactMatchThenEmptyThenLeastRecentlyUsed) {
  using Slots = std::array<GdiSlotView, kGdiSlotCount>;
  const GdiSlotView empty{};
  auto built = [](std::int32_t w, std::int32_t h, std::uint64_t stamp) {
    return GdiSlotView{true, true, w, h, stamp};
  };
  struct Case {
    const char* what;
    Slots slots;
    std::int32_t w, h;
    SlotChoice want;
  };
  const Case cases[] = {
      {"all empty", {empty, empty, empty, empty}, 100, 50, {0, true}},
      {"exact match reused", {built(10, 10, 3), built(100, 50, 1), empty, empty}, 100, 50, {1, false}},
      {"first empty", {built(10, 10, 3), empty, built(20, 20, 2), empty}, 100, 50, {1, true}},
      {"oldest replaced", {built(1, 1, 4), built(2, 2, 2), built(3, 3, 9), built(4, 4, 7)}, 100, 50, {1, true}},
      {"tie: lowest index", {built(1, 1, 5), built(2, 2, 0), built(3, 3, 0), built(4, 4, 7)}, 100, 50, {1, true}},
      {"incomplete same size rebuilt",
       {GdiSlotView{true, false, 100, 50, 1}, built(5, 5, 2), built(6, 6, 3), built(7, 7, 4)}, 100, 50, {0, true}},
  };
  for (const auto& c : cases) {
    const SlotChoice got = choose_gdi_slot(c.slots, c.w, c.h);
    EXPECT_EQ(got.index, c.want.index) << c.what;
    EXPECT_EQ(got.rebuild, c.want.rebuild) << c.what;
  }
}

// A failure blocks while now - failure < window. If the clock is behind the stamp, as in 5 - 10,
// the unsigned age wraps to nearly 2^64 and the retry is allowed, so a clock that steps back can't
// block set-up for long.
TEST(Backoff, UnsignedAgeTests) {
  struct Case {
    std::uint64_t now, failure, window;
    bool blocked;
  };
  const Case cases[] = {
      {10000, 0, 3000, false},    // never failed
      {10000, 9000, 3000, true},  {10000, 7000, 3000, false},  // exactly 3000 ms: retry
      {10000, 7001, 3000, true},  {10000, 5001, 5000, true},
      {10000, 5000, 5000, false}, {5, 10, 3000, false},  // clock behind the stamp: unsigned age is huge
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup_blocked(c.now, c.failure, c.window), c.blocked) << c.now << " " << c.failure;
  }
  EXPECT_FALSE(younger_than(100, 100, 0));  // idle 0 releases everything
  EXPECT_TRUE(younger_than(100, 99, 2));
}

TEST(PitchedCopy, RowByRowWhenPadded) {
  const std::int32_t w = 3, h = 2;
  const std::uint32_t pitch = 16;  // 12 bytes of pixels + 4 of padding a row
  std::vector<std::uint8_t> src(pitch * h);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> dst(12 * h);
  // Source rows start 16 bytes apart but output rows 12, so the second row begins at dst[12] with
  // source byte 16.
  copy_pitched_rows(src.data(), pitch, w, h, dst.data());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 12; ++x) EXPECT_EQ(dst[y * 12 + x], src[y * pitch + x]);
  }
  copy_pitched_rows(src.data(), 12, w, h, dst.data());
  // With no padding, source byte 12 lands here. The first copy left 16, so this also proves that
  // the second call wrote.
  EXPECT_EQ(dst[12], 12);
}

}  // namespace
}  // namespace tervin::win_media
