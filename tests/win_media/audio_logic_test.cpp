/*
 * The tests fix the arithmetic that turns captured device audio into 16-bit blocks of one or two
 * channels with microsecond time steps. Format and channel rules feed the packet conversion, which
 * applies the float conversion to each kept sample. Durations are computed per packet and summed
 * by the caller.
 */
#include "audio_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tervin::win_media {
namespace {

TEST(Loopback, FormatAndChannels) {
  // The flag decides only for tag 0xFFFE. It can't turn tag 1 into float, and tag 3 needs no help
  // from it.
  EXPECT_TRUE(mix_format_is_float(3, false));
  EXPECT_TRUE(mix_format_is_float(0xFFFE, true));
  EXPECT_FALSE(mix_format_is_float(0xFFFE, false));
  EXPECT_FALSE(mix_format_is_float(1, true));
  // The count is clamped to 1..2, so even a device reporting 0 channels gives a usable output.
  const std::pair<std::uint16_t, std::int32_t> channels[] = {{0, 1}, {1, 1}, {2, 2}, {6, 2}, {65535, 2}};
  for (const auto& [in, out] : channels) EXPECT_EQ(output_channels(in), out) << in;
}

// Input is clamped to -1..1, scaled by 32767 and truncated toward zero: 0.5 gives 16383.5, hence
// 16383. -32768 is therefore never produced, and NaN becomes 0.
TEST(Loopback, FloatConversion) {
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767},
      {-1.0f, -32767}, {0.0f, 0}, {1e-6f, 0}, {std::nanf(""), 0}, {-INFINITY, -32767},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(float_to_pcm16(x), want) << x;
}

TEST(Loopback, PacketChannelsAndFormats) {
  // Six-channel float: channels 0 and 1 kept, the rest dropped (no mixdown).
  std::vector<float> six(6 * 2);
  // Sample i is i/16, so the second frame starts at 6/16, and 0.375 * 32767 = 12287.6 gives 12287.
  for (std::size_t i = 0; i < six.size(); ++i) six[i] = static_cast<float>(i) / 16.0f;
  std::vector<std::int16_t> block;
  convert_loopback_packet({true, 6, 32, 48000}, six.data(), 2, false, block);
  EXPECT_EQ(block, (std::vector<std::int16_t>{0, 2047, 12287, 14335}));

  // Mono device: one channel.
  const float mono[] = {0.5f, -2.0f};
  convert_loopback_packet({true, 1, 32, 48000}, mono, 2, false, block);
  EXPECT_EQ(block, (std::vector<std::int16_t>{16383, -32767}));

  // 16-bit integers copied; three channels become two.
  const std::int16_t pcm[] = {1, -2, 3, 4, -5, 6};
  convert_loopback_packet({false, 3, 16, 44100}, pcm, 2, false, block);
  EXPECT_EQ(block, (std::vector<std::int16_t>{1, -2, 4, -5}));

  // Silence: silent flag, no data, other integer widths.
  const std::vector<std::int16_t> zeros(2 * 3, 0);
  // The source isn't zero here, so the zeros show that the silent flag wins over the data.
  convert_loopback_packet({true, 2, 32, 48000}, six.data(), 3, true, block);
  EXPECT_EQ(block, zeros);
  convert_loopback_packet({true, 2, 32, 48000}, nullptr, 3, false, block);
  EXPECT_EQ(block, zeros);
  const std::int32_t pcm24[6] = {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20};
  convert_loopback_packet({false, 2, 24, 48000}, pcm24, 3, false, block);
  EXPECT_EQ(block, zeros);
  // The block is reused between calls and must be replaced, not appended to: zero frames leave it
  // empty.
  convert_loopback_packet({true, 2, 32, 48000}, six.data(), 0, false, block);
  EXPECT_TRUE(block.empty());
}

// The rate is raised to at least 8000, so 100 frames at 4000 last 12500 us and a rate of 0 can't
// divide by zero.
TEST(Loopback, StreamTimeSteps) {
  struct Case {
    std::uint32_t frames, rate;
    std::int64_t step;
  };
  const Case cases[] = {
      {480, 48000, 10000}, {441, 44100, 10000}, {1, 44100, 22}, {100, 4000, 12500},  // rate floor 8000
      {1u << 20, 192000, 5461333},  // frames x 1,000,000 beyond 32 bits
      {0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_duration_us(c.frames, c.rate), c.step) << c.frames;
  // Truncation accumulates per packet.
  std::int64_t pts = 0;
  // Each step loses its fraction: 100 * 22 = 2200, where one packet of 100 frames would give 2267.
  for (int i = 0; i < 100; ++i) pts += packet_duration_us(1, 44100);
  EXPECT_EQ(pts, 2200);
}

}  // namespace
}  // namespace tervin::win_media
