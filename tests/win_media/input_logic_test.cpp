#include "input_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tervin::win_media {
namespace {

TEST(MacKeys, TableAndLowByteFallback) {
  struct Case {
    std::int32_t mac;
    std::uint16_t vk;
  };
  const Case cases[] = {
      {0x00, 0x41}, {0x0B, 0x42}, {0x24, 0x0D}, {0x4C, 0x0D}, {0x30, 0x09}, {0x31, 0x20},
      {0x33, 0x08}, {0x35, 0x1B}, {0x27, 0xDE}, {0x32, 0xC0}, {0x7A, 0x70}, {0x6F, 0x7B},
      {0x73, 0x24}, {0x75, 0x2E}, {0x7B, 0x25}, {0x7E, 0x26}, {0x1D, 0x30}, {0x19, 0x39},
      // Unmapped codes pass their low byte on, as the interface defines; these
      // land on the wrong keys (Command -> '7', keypad 8 -> left Windows key).
      {0x37, 0x37}, {0x38, 0x38}, {0x5B, 0x5B}, {0x72, 0x72}, {0x0A, 0x0A},
      {0x7F, 0x7F}, {0x141, 0x41}, {-1, 0xFF}, {INT32_MIN, 0x00},
  };
  for (const auto& c : cases) EXPECT_EQ(map_mac_keycode_to_vk(c.mac), c.vk) << std::hex << c.mac;
}

TEST(MouseCoordinates, PixelAndAbsolute) {
  const AxisSpan screen{0, 1920, 0, 1920};
  struct Case {
    AxisSpan axis;
    float f;
    std::int32_t pixel, absolute;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {screen, 0.5f, 960, 32767},
      {screen, 1.0f, 1919, 65500},
      {screen, -3.0f, 0, 0},
      {screen, 7.0f, 1919, 65500},
      {screen, nan, 0, 0},
      {{100, 1, 0, 1920}, 0.9f, 0, 3413},  // 1-pixel rectangle
      {{100, 0, 0, 1920}, 0.5f, 0, 3413},  // empty rectangle still counts as 1
      {{-1920, 1920, -1920, 3840}, 0.5f, 960, 16383},  // left monitor of two
      {{0, 1080, 0, 0}, 0.5f, 540, 35388900},  // no virtual screen metrics: divisor 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(axis_pixel(c.axis.extent, c.f), c.pixel) << c.f;
    EXPECT_EQ(absolute_coordinate(c.axis, c.f), c.absolute) << c.f << " " << c.axis.origin;
  }
}

TEST(MouseFlags, ActionButtonTable) {
  struct Case {
    std::int32_t action, button;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {0, 0, 0xC001}, {3, 1, 0xC001}, {1, 0, 0xC003}, {2, 0, 0xC005}, {1, 3, 0xC003},
      {1, 1, 0xC009}, {2, 1, 0xC011}, {1, 2, 0xC021}, {2, 2, 0xC041}, {-1, 2, 0xC001},
  };
  for (const auto& c : cases) EXPECT_EQ(mouse_flags(c.action, c.button), c.flags) << c.action << c.button;
}

TEST(KeySteps, ModifierOrder) {
  const std::uint16_t a = 0x41;
  struct Case {
    bool down;
    std::int32_t mods;
    std::vector<KeyStep> steps;
  };
  const Case cases[] = {
      {true, 0, {{a, false}}},
      {true, 8, {{kVkControl, false}, {a, false}}},
      {true, 10, {{kVkControl, false}, {a, false}}},
      {true, 7, {{kVkShift, false}, {kVkControl, false}, {kVkMenu, false}, {a, false}}},
      {false, 7, {{a, true}, {kVkMenu, true}, {kVkControl, true}, {kVkShift, true}}},
      {false, 0x30, {{a, true}}},  // other bits ignored
  };
  for (const auto& c : cases) EXPECT_EQ(key_steps(a, c.down, c.mods), c.steps) << c.mods;
}

TEST(Scroll, PlainWheelAmounts) {
  struct Case {
    float d;
    bool sent;
    std::int32_t amount;
  };
  const Case cases[] = {{0.005f, false, 0}, {0.0f, false, 0}, {1.0f, true, 4}, {-0.3f, true, -1},
                        {0.2f, true, 0},     {1e30f, true, INT32_MAX}, {std::nanf(""), false, 0}};
  for (const auto& c : cases) {
    std::int32_t amount = 0;
    EXPECT_EQ(wheel_amount(c.d, amount), c.sent) << c.d;
    if (c.sent) {
      EXPECT_EQ(amount, c.amount) << c.d;
    }
  }
}

TEST(Scroll, PhasedRemainders) {
  struct Step {
    float dx, dy;
    bool precise;
    std::int32_t phase;
    ScrollAmounts want;  // {horizontal, vertical}
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"precise 0.1 carries", {{0, 0.1f, true, 2, {0, 0}}, {0, 0.1f, true, 2, {0, 0}},
                               {0, 0.1f, true, 2, {0, 1}}, {0, 0.1f, true, 2, {0, 0}},
                               {0, 0.1f, true, 2, {0, 1}}}},
      {"precise 0.3 carries", {{0, 0.3f, true, 2, {0, 1}}, {0, 0.3f, true, 2, {0, 1}},
                               {0, 0.3f, true, 2, {0, 1}}, {0, 0.3f, true, 2, {0, 1}},
                               {0, 0.3f, true, 2, {0, 2}}}},
      {"phase 1 drops the carry", {{0, 0.2f, true, 2, {0, 0}}, {0, 0.2f, true, 1, {0, 0}},
                                   {0, 0.2f, true, 2, {0, 1}}}},
      {"not precise: 120 a line, no carry", {{0, 0.2f, true, 2, {0, 0}}, {0, 1.0f, false, 0, {0, 120}},
                                             {0.5f, -0.01f, false, 0, {60, -1}}, {0, 0.2f, true, 2, {0, 0}}}},
      {"horizontal too", {{0.3f, 0, true, 1, {1, 0}}, {-0.6f, 0, true, 2, {-2, 0}}}},
      {"hostile values reset", {{std::nanf(""), 1e30f, true, 2, {0, INT32_MAX}}, {0, 0.3f, true, 2, {0, 1}}}},
  };
  for (const auto& c : cases) {
    ScrollRemainders rem;
    int i = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(phased_scroll(rem, s.dx, s.dy, s.precise, s.phase), s.want) << c.what << " step " << i;
      ++i;
    }
  }
}

TEST(Text, TwoInputsPerUnit) {
  EXPECT_TRUE(unicode_key_list(u"").empty());
  const std::vector<UnicodeKey> e_acute = {{0xE9, false}, {0xE9, true}};
  EXPECT_EQ(unicode_key_list(u"\u00e9"), e_acute);
  const std::vector<UnicodeKey> emoji = {{0xD83D, false}, {0xD83D, true}, {0xDE00, false}, {0xDE00, true}};
  EXPECT_EQ(unicode_key_list(u"\U0001F600"), emoji);
}

}  // namespace
}  // namespace tervin::win_media
