// The window list and window control rules that need no Windows: which
// top-level windows are listed, the application name cut from an image
// path, the JSON text of the list and its buffer rule, and the minimum size
// of moved and resized windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::win_media {

// What the filter reads of one top-level window.
struct WindowFacts {
  bool visible = false;
  bool iconic = false;
  bool cloak_known = false;  // the DWM query succeeded
  bool cloaked = false;
  bool has_rect = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t pid = 0;
  std::u16string title;  // as read, possibly with an embedded NUL
};
// Visible and not minimized, not cloaked, at least 80 x 60, owned by a
// process other than `own_pid` (and not 0), with a non-empty title.
bool window_listed(const WindowFacts& w, std::uint32_t own_pid);
// The title up to its first NUL.
std::u16string_view title_before_nul(std::u16string_view title);

// Base name of an image path: after the last '\' or '/', before the last '.'.
std::u16string app_name_from_image_path(std::u16string_view path);
inline constexpr std::string_view kUnknownAppName = "Application";

struct WindowListEntry {
  std::uint64_t window_id = 0;
  std::string app_name;  // UTF-8
  std::string title;     // UTF-8
};
void append_window_json(std::string& out, const WindowListEntry& entry, bool first);
std::string window_list_json(const std::vector<WindowListEntry>& entries);

// Result of the list export for a text of length `text_len`: the length when
// it fits with its NUL, -1 for a null buffer or buf_len < 3, -2 otherwise.
std::int32_t window_list_result(bool buf_null, std::int32_t buf_len, std::size_t text_len);

inline constexpr std::int32_t kMinWindowWidth = 240;
inline constexpr std::int32_t kMinWindowHeight = 200;
struct WindowSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};
WindowSize clamp_window_size(std::int32_t width, std::int32_t height);

}  // namespace tervin::win_media
