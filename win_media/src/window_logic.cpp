#include "window_logic.h"

#include <algorithm>
#include <limits>

#include "text_utils.h"

namespace tervin::win_media {

std::u16string_view title_before_nul(std::u16string_view title) {
  const auto nul = title.find(u'\0');
  return nul == std::u16string_view::npos ? title : title.substr(0, nul);
}

bool window_listed(const WindowFacts& w, std::uint32_t own_pid) {
  if (!w.visible || w.iconic) return false;
  if (w.cloak_known && w.cloaked) return false;
  if (!w.has_rect || w.width < 80 || w.height < 60) return false;
  if (w.pid == 0 || w.pid == own_pid) return false;
  return !title_before_nul(w.title).empty();
}

std::u16string app_name_from_image_path(std::u16string_view path) {
  const auto slash = path.find_last_of(u"\\/");
  std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of(u'.');
  if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  return std::u16string(name);
}

void append_window_json(std::string& out, const WindowListEntry& e, bool first) {
  if (!first) out += ',';
  const std::string app = escape_json_string(e.app_name);
  out += "{\"window_id\":";
  out += std::to_string(e.window_id);
  out += ",\"bundle_id\":\"";
  out += app;
  out += "\",\"app_name\":\"";
  out += app;
  out += "\",\"title\":\"";
  out += escape_json_string(e.title);
  out += "\"}";
}

std::string window_list_json(const std::vector<WindowListEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) append_window_json(out, entries[i], i == 0);
  out += ']';
  return out;
}

std::int32_t window_list_result(bool buf_null, std::int32_t buf_len, std::size_t text_len) {
  if (buf_null || buf_len < 3) return -1;
  if (text_len >= static_cast<std::size_t>(buf_len)) return -2;
  return static_cast<std::int32_t>(text_len);
}

WindowSize clamp_window_size(std::int32_t width, std::int32_t height) {
  return {std::max(width, kMinWindowWidth), std::max(height, kMinWindowHeight)};
}

}  // namespace tervin::win_media
