// The JSON records in which the desktop application describes its
// applications and windows to the peer (AppSummaryJson, AppWindowBriefJson,
// WindowSummaryJson): their strict readers, their conversion to the tervin.v1
// messages, and the writers with which a received list is rendered in the
// "list_apps_resp" and "window_topology" events. The records exist only
// between a JSON text and a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/json_out.h"
#include "text/json.h"
#include "tervin_v1.pb.h"

namespace tervin::ffi {

struct AppWindowBriefJson {
  std::uint32_t window_id = 0;
  std::string title;
  bool is_minimized = false;
  bool is_fullscreen = false;
  std::string location_hint;
};

struct AppSummaryJson {
  std::string bundle_id;
  std::string name;
  std::uint32_t pid = 0;
  std::uint32_t window_count = 0;
  std::string icon_png_b64;
  bool is_installed_only = false;
  std::uint32_t mru_rank = 0;
  std::vector<AppWindowBriefJson> windows;
  std::string english_name;
  bool cannot_quit = false;
  std::int32_t zoom_steps = 0;
  bool is_zoomable = false;
};

struct WindowSummaryJson {
  std::uint32_t window_id = 0;
  std::string bundle_id;
  std::uint32_t parent_window_id = 0;
  std::int32_t kind = 0;
  float rel_x = 0;
  float rel_y = 0;
  float width = 0;
  float height = 0;
  std::string title;
  std::string icon_png_b64;
};

inline auto json_record(text::RecordTag<AppWindowBriefJson>) {
  using R = AppWindowBriefJson;
  return text::record<R>("AppWindowBriefJson", text::field("window_id", &R::window_id),
                         text::field("title", &R::title), text::field("is_minimized", &R::is_minimized),
                         text::field("is_fullscreen", &R::is_fullscreen),
                         text::field("location_hint", &R::location_hint));
}

inline auto json_record(text::RecordTag<AppSummaryJson>) {
  using R = AppSummaryJson;
  return text::record<R>(
      "AppSummaryJson", text::field("bundle_id", &R::bundle_id), text::field("name", &R::name),
      text::field("pid", &R::pid), text::field("window_count", &R::window_count),
      text::field("icon_png_b64", &R::icon_png_b64), text::field("is_installed_only", &R::is_installed_only),
      text::field("mru_rank", &R::mru_rank), text::field("windows", &R::windows),
      text::field("english_name", &R::english_name), text::field("cannot_quit", &R::cannot_quit),
      text::field("zoom_steps", &R::zoom_steps), text::field("is_zoomable", &R::is_zoomable));
}

inline auto json_record(text::RecordTag<WindowSummaryJson>) {
  using R = WindowSummaryJson;
  return text::record<R>("WindowSummaryJson", text::required_field("window_id", &R::window_id),
                         text::field("bundle_id", &R::bundle_id),
                         text::field("parent_window_id", &R::parent_window_id), text::field("kind", &R::kind),
                         text::field("rel_x", &R::rel_x), text::field("rel_y", &R::rel_y),
                         text::field("width", &R::width), text::field("height", &R::height),
                         text::field("title", &R::title), text::field("icon_png_b64", &R::icon_png_b64));
}

// nullopt rejects the text (the reason is not reported).
std::optional<std::vector<AppSummaryJson>> parse_app_list_json(std::string_view text);
std::optional<std::vector<WindowSummaryJson>> parse_window_list_json(std::string_view text);

tervin::v1::AppInfo app_summary_to_app_info(const AppSummaryJson& app);
// Element i gets z_order i and scale_factor 2.0.
std::vector<tervin::v1::WindowInfo> window_summaries_to_infos(const std::vector<WindowSummaryJson>& windows);

// A received message as its record, written as a compact object in the
// record's key order (a window's empty bundle_id is left out).
void write_app_summary(JsonOut& out, const tervin::v1::AppInfo& app);
void write_window_summary(JsonOut& out, const tervin::v1::WindowInfo& window);

}  // namespace tervin::ffi
