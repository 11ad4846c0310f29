#include "ffi/app_records.h"

namespace tervin::ffi {

std::optional<std::vector<AppSummaryJson>> parse_app_list_json(std::string_view text) {
  auto r = text::read_json<std::vector<AppSummaryJson>>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::optional<std::vector<WindowSummaryJson>> parse_window_list_json(std::string_view text) {
  auto r = text::read_json<std::vector<WindowSummaryJson>>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

tervin::v1::AppInfo app_summary_to_app_info(const AppSummaryJson& app) {
  tervin::v1::AppInfo info;
  info.set_bundle_id(app.bundle_id);
  info.set_name(app.name);
  info.set_pid(app.pid);
  info.set_window_count(app.window_count);
  info.set_icon_png_b64(app.icon_png_b64);
  info.set_is_installed_only(app.is_installed_only);
  info.set_mru_rank(app.mru_rank);
  for (const auto& w : app.windows) {
    auto* b = info.add_windows();
    b->set_window_id(w.window_id);
    b->set_title(w.title);
    b->set_is_minimized(w.is_minimized);
    b->set_is_fullscreen(w.is_fullscreen);
    b->set_location_hint(w.location_hint);
  }
  info.set_english_name(app.english_name);
  info.set_cannot_quit(app.cannot_quit);
  info.set_zoom_steps(app.zoom_steps);
  info.set_is_zoomable(app.is_zoomable);
  return info;
}

std::vector<tervin::v1::WindowInfo> window_summaries_to_infos(const std::vector<WindowSummaryJson>& windows) {
  std::vector<tervin::v1::WindowInfo> out;
  out.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    tervin::v1::WindowInfo info;
    info.set_window_id(w.window_id);
    info.set_parent_window_id(w.parent_window_id);
    // The number is carried as given, known kind or not (open enumeration).
    info.set_kind(static_cast<tervin::v1::WindowKind>(w.kind));
    info.set_rel_x(w.rel_x);
    info.set_rel_y(w.rel_y);
    info.set_width(w.width);
    info.set_height(w.height);
    info.set_scale_factor(2.0f);
    info.set_title(w.title);
    info.set_z_order(static_cast<std::uint32_t>(i));
    info.set_icon_png_b64(w.icon_png_b64);
    info.set_bundle_id(w.bundle_id);
    out.push_back(std::move(info));
  }
  return out;
}

void write_app_summary(JsonOut& out, const tervin::v1::AppInfo& app) {
  out.begin_object();
  out.key("bundle_id").str(app.bundle_id());
  out.key("name").str(app.name());
  out.key("pid").u64(app.pid());
  out.key("window_count").u64(app.window_count());
  out.key("icon_png_b64").str(app.icon_png_b64());
  out.key("is_installed_only").boolean(app.is_installed_only());
  out.key("mru_rank").u64(app.mru_rank());
  out.key("windows").begin_array();
  for (const auto& w : app.windows()) {
    out.begin_object();
    out.key("window_id").u64(w.window_id());
    out.key("title").str(w.title());
    out.key("is_minimized").boolean(w.is_minimized());
    out.key("is_fullscreen").boolean(w.is_fullscreen());
    out.key("location_hint").str(w.location_hint());
    out.end_object();
  }
  out.end_array();
  out.key("english_name").str(app.english_name());
  out.key("cannot_quit").boolean(app.cannot_quit());
  out.key("zoom_steps").i64(app.zoom_steps());
  out.key("is_zoomable").boolean(app.is_zoomable());
  out.end_object();
}

void write_window_summary(JsonOut& out, const tervin::v1::WindowInfo& w) {
  out.begin_object();
  out.key("window_id").u64(w.window_id());
  if (!w.bundle_id().empty()) out.key("bundle_id").str(w.bundle_id());
  out.key("parent_window_id").u64(w.parent_window_id());
  out.key("kind").i64(static_cast<std::int32_t>(w.kind()));
  out.key("rel_x").f32(w.rel_x());
  out.key("rel_y").f32(w.rel_y());
  out.key("width").f32(w.width());
  out.key("height").f32(w.height());
  out.key("title").str(w.title());
  out.key("icon_png_b64").str(w.icon_png_b64());
  out.end_object();
}

}  // namespace tervin::ffi
