// C ABI: the exports that send one control message to the peer of the active
// session. Each checks its pointers first (-1), then reads its texts in
// argument order (a strict text that is not UTF-8 returns its own code; a
// tolerant one becomes the empty text or its default), builds one payload and
// queues it (-3 no session, -4 refused). Texts and bytes are copied as they are.
#include "ffi/app_records.h"
#include "ffi/c_text.h"
#include "ffi/session_pumps.h"

using namespace tervin;
using namespace tervin::ffi;
using tervin::v1::ControlEnvelope;

namespace {

// A tolerant text: NULL and invalid UTF-8 give `fallback`.
std::string tolerant(const char* text, const char* fallback = "") {
  if (!text) return fallback;
  auto v = utf8_arg(text);
  return v ? std::string(*v) : std::string(fallback);
}

std::int32_t send(RuntimeHandle* h, ControlEnvelope env) { return send_control_message(*h, std::move(env)); }

bool b(std::uint8_t v) { return v != 0; }

}  // namespace

extern "C" {

TERVIN_API int32_t tervin_request_app_list_ex(RuntimeHandle* runtime, uint8_t include_installed) {
  if (!runtime) return -1;
  ControlEnvelope env;
  env.mutable_list_apps_req()->set_include_installed(b(include_installed));
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_request_app_list(RuntimeHandle* runtime) { return tervin_request_app_list_ex(runtime, 0); }

TERVIN_API int32_t tervin_send_app_list_json(RuntimeHandle* runtime, const char* apps_json) {
  if (!runtime || !apps_json) return -1;
  auto text = utf8_arg(apps_json);
  if (!text) return -2;
  auto apps = parse_app_list_json(*text);
  if (!apps) return -3;
  ControlEnvelope env;
  auto* resp = env.mutable_list_apps_resp();
  for (const auto& a : *apps) *resp->add_apps() = app_summary_to_app_info(a);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_start_remote_session(RuntimeHandle* runtime, const char* bundle_id, uint32_t window_id) {
  if (!runtime || !bundle_id) return -1;
  auto id = utf8_arg(bundle_id);
  if (!id) return -2;
  ControlEnvelope env;
  auto* m = env.mutable_start_session();
  m->set_bundle_id(std::string(*id));
  m->set_window_id(window_id);
  m->set_max_fps(60);
  m->set_codec(2);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_stop_remote_session(RuntimeHandle* runtime, uint32_t window_id) {
  if (!runtime) return -1;
  ControlEnvelope env;
  env.mutable_stop_session()->set_window_id(window_id);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_window_topology_json(RuntimeHandle* runtime, const char* windows_json) {
  if (!runtime || !windows_json) return -1;
  auto text = utf8_arg(windows_json);
  if (!text) return -2;
  auto windows = parse_window_list_json(*text);
  if (!windows) return -3;
  ControlEnvelope env;
  auto* m = env.mutable_window_topology();
  for (auto& w : window_summaries_to_infos(*windows)) *m->add_windows() = std::move(w);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_resize_window(RuntimeHandle* runtime, uint32_t window_id, float width, float height) {
  if (!runtime) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_resize_window();
  m->set_window_id(window_id);
  m->set_width(width);
  m->set_height(height);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_request_keyframe(RuntimeHandle* runtime, uint32_t window_id) {
  if (!runtime) return -1;
  ControlEnvelope env;
  env.mutable_request_keyframe()->set_window_id(window_id);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_audio_control(RuntimeHandle* runtime, uint8_t enabled, uint8_t mute_host) {
  if (!runtime) return -1;
  ControlEnvelope env;
  env.mutable_audio_control()->set_enabled(b(enabled));
  env.mutable_audio_control()->set_mute_host(b(mute_host));
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_stream_quality(RuntimeHandle* runtime, uint32_t quality_mode, uint32_t max_long_edge,
                                              uint32_t max_fps, uint32_t max_bitrate_kbps, uint8_t prefer_hevc,
                                              uint8_t hevc_unsupported) {
  if (!runtime) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_stream_quality();
  m->set_quality_mode(quality_mode);
  m->set_max_long_edge(max_long_edge);
  m->set_max_fps(max_fps);
  m->set_max_bitrate_kbps(max_bitrate_kbps);
  m->set_prefer_hevc(b(prefer_hevc) && !b(hevc_unsupported));
  m->set_hevc_unsupported(b(hevc_unsupported));
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_mouse_event(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                           uint8_t event_type, uint32_t button, uint32_t click_count,
                                           uint32_t modifiers) {
  if (!runtime) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_mouse_event();
  m->set_window_id(window_id);
  m->set_x(x);
  m->set_y(y);
  m->set_type(static_cast<tervin::v1::MouseEventType>(event_type));
  m->set_button(button);
  m->set_click_count(click_count);
  m->set_modifiers(modifiers);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_scroll_event_phased(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                                   float delta_x, float delta_y, uint8_t is_continuous,
                                                   uint32_t modifiers, uint32_t scroll_phase,
                                                   uint32_t momentum_phase) {
  if (!runtime) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_scroll_event();
  m->set_window_id(window_id);
  m->set_x(x);
  m->set_y(y);
  m->set_delta_x(delta_x);
  m->set_delta_y(delta_y);
  m->set_is_continuous(b(is_continuous));
  m->set_modifiers(modifiers);
  m->set_scroll_phase(scroll_phase);
  m->set_momentum_phase(momentum_phase);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_scroll_event(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                            float delta_x, float delta_y, uint8_t is_continuous, uint32_t modifiers) {
  return tervin_send_scroll_event_phased(runtime, window_id, x, y, delta_x, delta_y, is_continuous, modifiers, 0, 0);
}

TERVIN_API int32_t tervin_send_key_event(RuntimeHandle* runtime, uint32_t window_id, uint32_t key_code,
                                         uint8_t is_down, uint8_t is_repeat, uint32_t modifiers) {
  if (!runtime) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_key_event();
  m->set_window_id(window_id);
  m->set_key_code(key_code);
  m->set_is_down(b(is_down));
  m->set_is_repeat(b(is_repeat));
  m->set_modifiers(modifiers);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_text_commit(RuntimeHandle* runtime, uint32_t window_id, const char* text) {
  if (!runtime || !text) return -1;
  auto t = utf8_arg(text);
  if (!t) return -2;
  ControlEnvelope env;
  env.mutable_text_commit()->set_window_id(window_id);
  env.mutable_text_commit()->set_text(std::string(*t));
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_clipboard_text(RuntimeHandle* runtime, const char* content_hash, const char* text) {
  if (!runtime || !content_hash || !text) return -1;
  auto hash = utf8_arg(content_hash);
  if (!hash) return -2;
  auto t = utf8_arg(text);
  if (!t) return -3;
  ControlEnvelope env;
  auto* m = env.mutable_clipboard_sync();
  m->set_content_hash(std::string(*hash));
  m->set_kind(tervin::v1::ClipboardKind(0));
  m->set_text(std::string(*t));
  m->set_mime_type("text/plain");
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_clipboard_image(RuntimeHandle* runtime, const char* content_hash,
                                               const char* mime_type, const uint8_t* image, size_t image_len) {
  if (!runtime || !content_hash || !image || image_len == 0) return -1;
  auto hash = utf8_arg(content_hash);
  if (!hash) return -2;
  ControlEnvelope env;
  auto* m = env.mutable_clipboard_sync();
  m->set_content_hash(std::string(*hash));
  m->set_kind(tervin::v1::ClipboardKind(1));
  m->set_mime_type(tolerant(mime_type, "image/png"));
  m->set_image_data(std::string(reinterpret_cast<const char*>(image), image_len));
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_notification(RuntimeHandle* runtime, const char* app_bundle_id, const char* title,
                                            const char* subtitle, const char* body, uint64_t timestamp_ms) {
  if (!runtime || !app_bundle_id) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_notification();
  m->set_app_bundle_id(tolerant(app_bundle_id));
  m->set_title(tolerant(title));
  m->set_subtitle(tolerant(subtitle));
  m->set_body(tolerant(body));
  m->set_timestamp_ms(timestamp_ms);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_badge_update(RuntimeHandle* runtime, const char* app_bundle_id,
                                            const char* badge_text) {
  if (!runtime || !app_bundle_id) return -1;
  ControlEnvelope env;
  env.mutable_badge_update()->set_app_bundle_id(tolerant(app_bundle_id));
  env.mutable_badge_update()->set_badge_text(tolerant(badge_text));
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_cursor_update(RuntimeHandle* runtime, const char* kind, const uint8_t* png,
                                             size_t png_len, float hotspot_x, float hotspot_y) {
  if (!runtime || !kind) return -1;
  auto k = utf8_arg(kind);
  if (!k) return -2;
  ControlEnvelope env;
  auto* m = env.mutable_cursor_update();
  m->set_kind(std::string(*k));
  if (png && png_len > 0) m->set_png_data(std::string(reinterpret_cast<const char*>(png), png_len));
  m->set_hotspot_x(hotspot_x);
  m->set_hotspot_y(hotspot_y);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_mobile_viewport(RuntimeHandle* runtime, uint8_t enabled, float canvas_width_pt,
                                               float canvas_height_pt, float device_pixel_ratio,
                                               uint32_t preferred_base_width, const char* device_kind,
                                               uint32_t target_window_id, int32_t font_zoom_delta,
                                               uint8_t has_default_zoom_override, int32_t default_zoom_steps,
                                               uint32_t height_overflow_policy,
                                               uint8_t defer_restore_until_disconnect,
                                               uint8_t has_disconnect_grace_override,
                                               uint32_t disconnect_grace_secs, uint8_t force_restore_all) {
  if (!runtime) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_mobile_viewport();
  m->set_enabled(b(enabled));
  m->set_canvas_width_pt(canvas_width_pt);
  m->set_canvas_height_pt(canvas_height_pt);
  m->set_device_pixel_ratio(device_pixel_ratio);
  m->set_preferred_base_width(preferred_base_width);
  m->set_device_kind(tolerant(device_kind, "phone"));
  m->set_target_window_id(target_window_id);
  m->set_font_zoom_delta(font_zoom_delta);
  m->set_has_default_zoom_override(b(has_default_zoom_override));
  m->set_default_zoom_steps(default_zoom_steps);
  m->set_height_overflow_policy(height_overflow_policy);
  m->set_defer_restore_until_disconnect(b(defer_restore_until_disconnect));
  m->set_has_disconnect_grace_override(b(has_disconnect_grace_override));
  m->set_disconnect_grace_secs(disconnect_grace_secs);
  m->set_force_restore_all(b(force_restore_all));
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_app_action(RuntimeHandle* runtime, int32_t action, const char* bundle_id,
                                          uint32_t pid, uint32_t window_id) {
  if (!runtime) return -1;
  ControlEnvelope env;
  auto* m = env.mutable_app_action();
  m->set_action(static_cast<tervin::v1::AppActionKind>(action));
  m->set_bundle_id(tolerant(bundle_id));
  m->set_pid(pid);
  m->set_window_id(window_id);
  return send(runtime, std::move(env));
}

TERVIN_API int32_t tervin_send_quenlor_ext(RuntimeHandle* runtime, const char* kind, const char* payload_json) {
  if (!runtime || !kind) return -1;
  ControlEnvelope env;
  env.mutable_quenlor_ext()->set_kind(tolerant(kind));
  env.mutable_quenlor_ext()->set_payload_json(tolerant(payload_json, "{}"));
  return send(runtime, std::move(env));
}

}  // extern "C"
