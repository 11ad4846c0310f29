// The arithmetic of input injection, free of Windows: macOS key codes to
// virtual keys, fractions of a rectangle to absolute 0..65535 desktop
// coordinates, mouse button flags, the modifier key sequence, wheel amounts
// and the phased-scroll remainders, and the Unicode key list of a text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tervin::win_media {

// Mapped codes give their table entry; every other code its low 8 bits.
std::uint16_t map_mac_keycode_to_vk(std::int32_t code);

// One axis of a rectangle inside the virtual desktop.
struct AxisSpan {
  std::int32_t origin = 0;        // left (or top) of the target rectangle
  std::int32_t extent = 0;        // right - left (or bottom - top)
  std::int32_t virtual_origin = 0;  // SM_XVIRTUALSCREEN (or Y)
  std::int32_t virtual_extent = 0;  // SM_CXVIRTUALSCREEN (or CY)
};
// Pixel offset inside the rectangle: min(trunc(size x clamp(f)), size - 1).
// NaN counts as 0.
std::int32_t axis_pixel(std::int32_t extent, float fraction);
// trunc(((origin - virtual_origin) + pixel) x 65535 / max(virtual_extent, 1)).
std::int32_t absolute_coordinate(const AxisSpan& axis, float fraction);

inline constexpr std::uint32_t kMouseMoveAbsolute = 0xC001;  // ABSOLUTE | VIRTUALDESK | MOVE
// action 1 down, 2 up, else move; button 1 right, 2 middle, else left.
std::uint32_t mouse_flags(std::int32_t action, std::int32_t button);

inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;

struct KeyStep {
  std::uint16_t vk = 0;
  bool up = false;
  bool operator==(const KeyStep&) const = default;
};
// Down: Shift, Ctrl, Alt (as in the mask), key. Up: key, Alt, Ctrl, Shift.
std::vector<KeyStep> key_steps(std::uint16_t vk, bool down, std::int32_t modifiers);

// Plain wheel: nothing for |delta| <= 0.01, else trunc(delta x 4).
bool wheel_amount(float delta, std::int32_t& amount);

// The carried fractions of phased scrolling (one per process, under a mutex
// in the glue).
struct ScrollRemainders {
  float horizontal = 0.0f;
  float vertical = 0.0f;
};
struct ScrollAmounts {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
  bool operator==(const ScrollAmounts&) const = default;
};
ScrollAmounts phased_scroll(ScrollRemainders& remainders, float dx, float dy, bool precise,
                            std::int32_t phase);

// float to int32 towards zero, saturated; NaN gives 0.
std::int32_t trunc_to_int32(double value);

// Two keyboard inputs (down, then up) for each UTF-16 unit, in order.
struct UnicodeKey {
  std::uint16_t unit = 0;
  bool up = false;
  bool operator==(const UnicodeKey&) const = default;
};
std::vector<UnicodeKey> unicode_key_list(std::u16string_view units);

}  // namespace tervin::win_media
