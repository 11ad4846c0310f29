#include "input_logic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tervin::win_media {

namespace {

constexpr std::array<std::uint8_t, 0x7F> make_mac_table() {
  std::array<std::uint8_t, 0x7F> t{};
  const std::uint8_t pairs[][2] = {
      {0x00, 0x41}, {0x01, 0x53}, {0x02, 0x44}, {0x03, 0x46}, {0x04, 0x48}, {0x05, 0x47},
      {0x06, 0x5A}, {0x07, 0x58}, {0x08, 0x43}, {0x09, 0x56}, {0x0B, 0x42}, {0x0C, 0x51},
      {0x0D, 0x57}, {0x0E, 0x45}, {0x0F, 0x52}, {0x10, 0x59}, {0x11, 0x54}, {0x12, 0x31},
      {0x13, 0x32}, {0x14, 0x33}, {0x15, 0x34}, {0x16, 0x36}, {0x17, 0x35}, {0x18, 0xBB},
      {0x19, 0x39}, {0x1A, 0x37}, {0x1B, 0xBD}, {0x1C, 0x38}, {0x1D, 0x30}, {0x1E, 0xDD},
      {0x1F, 0x4F}, {0x20, 0x55}, {0x21, 0xDB}, {0x22, 0x49}, {0x23, 0x50}, {0x24, 0x0D},
      {0x25, 0x4C}, {0x26, 0x4A}, {0x27, 0xDE}, {0x28, 0x4B}, {0x29, 0xBA}, {0x2A, 0xDC},
      {0x2B, 0xBC}, {0x2C, 0xBF}, {0x2D, 0x4E}, {0x2E, 0x4D}, {0x2F, 0xBE}, {0x30, 0x09},
      {0x31, 0x20}, {0x32, 0xC0}, {0x33, 0x08}, {0x35, 0x1B}, {0x4C, 0x0D}, {0x60, 0x74},
      {0x61, 0x75}, {0x62, 0x76}, {0x63, 0x72}, {0x64, 0x77}, {0x65, 0x78}, {0x67, 0x7A},
      {0x6D, 0x79}, {0x6F, 0x7B}, {0x73, 0x24}, {0x74, 0x21}, {0x75, 0x2E}, {0x76, 0x73},
      {0x77, 0x23}, {0x78, 0x71}, {0x79, 0x22}, {0x7A, 0x70}, {0x7B, 0x25}, {0x7C, 0x27},
      {0x7D, 0x28}, {0x7E, 0x26},
  };
  for (const auto& p : pairs) t[p[0]] = p[1];
  return t;
}
constexpr auto kMacTable = make_mac_table();

}  // namespace

std::uint16_t map_mac_keycode_to_vk(std::int32_t code) {
  if (code >= 0 && code < static_cast<std::int32_t>(kMacTable.size()) && kMacTable[code] != 0) {
    return kMacTable[code];
  }
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(code) & 0xFF);
}

std::int32_t trunc_to_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t axis_pixel(std::int32_t extent, float fraction) {
  const std::int32_t size = std::max(extent, 1);
  const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  const std::int32_t p = trunc_to_int32(static_cast<float>(size) * f);
  return std::min(p, size - 1);
}

std::int32_t absolute_coordinate(const AxisSpan& axis, float fraction) {
  const double offset = static_cast<double>(axis.origin) - axis.virtual_origin +
                        axis_pixel(axis.extent, fraction);
  return trunc_to_int32(offset * 65535.0 / std::max(axis.virtual_extent, 1));
}

std::uint32_t mouse_flags(std::int32_t action, std::int32_t button) {
  constexpr std::uint32_t kDown[] = {0x0002, 0x0008, 0x0020};  // left, right, middle
  constexpr std::uint32_t kUp[] = {0x0004, 0x0010, 0x0040};
  const int b = button == 1 ? 1 : button == 2 ? 2 : 0;
  if (action == 1) return kMouseMoveAbsolute | kDown[b];
  if (action == 2) return kMouseMoveAbsolute | kUp[b];
  return kMouseMoveAbsolute;
}

std::vector<KeyStep> key_steps(std::uint16_t vk, bool down, std::int32_t modifiers) {
  const bool shift = (modifiers & 1) != 0;
  const bool ctrl = (modifiers & (2 | 8)) != 0;
  const bool alt = (modifiers & 4) != 0;
  std::vector<KeyStep> steps;
  if (down) {
    if (shift) steps.push_back({kVkShift, false});
    if (ctrl) steps.push_back({kVkControl, false});
    if (alt) steps.push_back({kVkMenu, false});
    steps.push_back({vk, false});
  } else {
    steps.push_back({vk, true});
    if (alt) steps.push_back({kVkMenu, true});
    if (ctrl) steps.push_back({kVkControl, true});
    if (shift) steps.push_back({kVkShift, true});
  }
  return steps;
}

bool wheel_amount(float delta, std::int32_t& amount) {
  if (!(std::fabs(delta) > 0.01f)) return false;
  amount = trunc_to_int32(delta * 4.0f);
  return true;
}

ScrollAmounts phased_scroll(ScrollRemainders& rem, float dx, float dy, bool precise,
                            std::int32_t phase) {
  if (!precise || phase == 1) rem = {};
  const float scale = precise ? 4.0f : 120.0f;
  auto axis = [precise, scale](float delta, float& carried) {
    float v = delta * scale + carried;
    if (!std::isfinite(v)) v = 0.0f;  // a NaN or infinity would poison every later event
    const std::int32_t amount = trunc_to_int32(v);
    carried = precise ? v - static_cast<float>(amount) : 0.0f;
    if (!std::isfinite(carried) || std::fabs(carried) >= 1.0f) carried = 0.0f;
    return amount;
  };
  ScrollAmounts out;
  out.vertical = axis(dy, rem.vertical);
  out.horizontal = axis(dx, rem.horizontal);
  return out;
}

std::vector<UnicodeKey> unicode_key_list(std::u16string_view units) {
  std::vector<UnicodeKey> keys;
  keys.reserve(units.size() * 2);
  for (const char16_t u : units) {
    keys.push_back({static_cast<std::uint16_t>(u), false});
    keys.push_back({static_cast<std::uint16_t>(u), true});
  }
  return keys;
}

}  // namespace tervin::win_media
