#include "wire/field_tables.h"

#include "tervin_v1.pb.h"

namespace tervin::wire::detail {

MessageTable::MessageTable(std::string_view message_name, std::span<const FieldEntry> entries,
                           std::size_t size)
    : name(message_name), object_size(size), fields(entries) {
  std::uint32_t max = 0;
  for (const auto& f : entries) max = std::max(max, f.number);
  by_number.assign(max + 1, nullptr);
  for (const auto& f : entries) by_number[f.number] = &f;
}

namespace {

using namespace tervin::v1;

template <typename M>
const MessageTable& table_of();
// Nested messages are referenced before their tables are defined.
template <>
const MessageTable& table_of<AppInfo>();
template <>
const MessageTable& table_of<AppWindowBrief>();
template <>
const MessageTable& table_of<WindowInfo>();

#define TV_SCALAR(M, n, f, K, conv)                                                        \
  FieldEntry {                                                                             \
    .number = n, .kind = FieldKind::K, .name = #f,                                         \
    .set_varint = [](PbMessage* m, std::uint64_t v) { static_cast<M*>(m)->set_##f(conv); } \
  }
#define TV_U32(M, n, f) TV_SCALAR(M, n, f, UInt32, static_cast<std::uint32_t>(v))
#define TV_I32(M, n, f) TV_SCALAR(M, n, f, Int32, static_cast<std::int32_t>(v))
#define TV_U64(M, n, f) TV_SCALAR(M, n, f, UInt64, v)
#define TV_BOOL(M, n, f) TV_SCALAR(M, n, f, Bool, v != 0)
// Enumerations are open: the low 32 bits are kept as they are, named or not.
#define TV_ENUM(M, n, f) \
  TV_SCALAR(M, n, f, Enum, static_cast<decltype(std::declval<const M&>().f())>(static_cast<std::int32_t>(v)))
#define TV_FLOAT(M, n, f)                                                                          \
  FieldEntry {                                                                                     \
    .number = n, .kind = FieldKind::Float, .name = #f,                                             \
    .set_float = [](PbMessage* m, float v) { static_cast<M*>(m)->set_##f(v); }                     \
  }
#define TV_TEXT(M, n, f, K)                                                                        \
  FieldEntry {                                                                                     \
    .number = n, .kind = FieldKind::K, .name = #f,                                                 \
    .text = [](PbMessage* m) -> std::string* { return static_cast<M*>(m)->mutable_##f(); }         \
  }
#define TV_STR(M, n, f) TV_TEXT(M, n, f, String)
#define TV_BYTES(M, n, f) TV_TEXT(M, n, f, Bytes)
#define TV_RSTR(M, n, f)                                                                           \
  FieldEntry {                                                                                     \
    .number = n, .kind = FieldKind::RepeatedString, .name = #f,                                    \
    .text = [](PbMessage* m) -> std::string* { return static_cast<M*>(m)->add_##f(); },            \
    .count = [](const PbMessage* m) { return static_cast<const M*>(m)->f##_size(); }               \
  }
#define TV_RMSG(M, n, f, T)                                                                        \
  FieldEntry {                                                                                     \
    .number = n, .kind = FieldKind::RepeatedMessage, .name = #f,                                   \
    .message = [](PbMessage* m) -> PbMessage* { return static_cast<M*>(m)->add_##f(); },           \
    .child = &table_of<T>,                                                                         \
    .count = [](const PbMessage* m) { return static_cast<const M*>(m)->f##_size(); }               \
  }
#define TV_PAYLOAD(n, f, T)                                                                        \
  FieldEntry {                                                                                     \
    .number = n, .kind = FieldKind::Payload, .name = "payload",                                    \
    .message = [](PbMessage* m) -> PbMessage* { return static_cast<ControlEnvelope*>(m)->mutable_##f(); }, \
    .child = &table_of<T>                                                                          \
  }

#define TV_TABLE(M, ...)                                              \
  template <>                                                         \
  const MessageTable& table_of<M>() {                                 \
    static const FieldEntry entries[] = {__VA_ARGS__};                \
    static const MessageTable table(#M, entries, sizeof(M));          \
    return table;                                                     \
  }

TV_TABLE(Hello, TV_U32(Hello, 1, protocol_version), TV_STR(Hello, 2, device_id),
         TV_STR(Hello, 3, device_name), TV_STR(Hello, 4, os), TV_STR(Hello, 5, pairing_pin),
         TV_STR(Hello, 6, public_key), TV_BOOL(Hello, 7, diagnostic_only))
TV_TABLE(HelloAck, TV_BOOL(HelloAck, 1, accepted), TV_STR(HelloAck, 2, reason),
         TV_STR(HelloAck, 3, device_id), TV_STR(HelloAck, 4, device_name), TV_STR(HelloAck, 5, os),
         TV_STR(HelloAck, 6, public_key))
TV_TABLE(StartSessionRequest, TV_STR(StartSessionRequest, 1, bundle_id),
         TV_U32(StartSessionRequest, 2, window_id), TV_U32(StartSessionRequest, 3, max_fps),
         TV_U32(StartSessionRequest, 4, codec))
TV_TABLE(StartSessionResponse, TV_BOOL(StartSessionResponse, 1, ok),
         TV_STR(StartSessionResponse, 2, error), TV_U32(StartSessionResponse, 3, primary_window_id))
TV_TABLE(StopSessionRequest, TV_U32(StopSessionRequest, 1, window_id))
TV_TABLE(RequestKeyframe, TV_U32(RequestKeyframe, 1, window_id))
TV_TABLE(AudioControlRequest, TV_BOOL(AudioControlRequest, 1, enabled),
         TV_BOOL(AudioControlRequest, 2, mute_host))
TV_TABLE(StreamQualityRequest, TV_U32(StreamQualityRequest, 1, quality_mode),
         TV_U32(StreamQualityRequest, 2, max_long_edge), TV_U32(StreamQualityRequest, 3, max_fps),
         TV_U32(StreamQualityRequest, 4, max_bitrate_kbps), TV_BOOL(StreamQualityRequest, 5, prefer_hevc),
         TV_BOOL(StreamQualityRequest, 6, hevc_unsupported))
TV_TABLE(Ping, TV_U64(Ping, 1, timestamp_us))
TV_TABLE(Pong, TV_U64(Pong, 1, timestamp_us))

TV_TABLE(ListAppsRequest, TV_BOOL(ListAppsRequest, 1, include_installed))
TV_TABLE(ListAppsResponse, TV_RMSG(ListAppsResponse, 1, apps, AppInfo))
TV_TABLE(AppInfo, TV_STR(AppInfo, 1, bundle_id), TV_STR(AppInfo, 2, name), TV_U32(AppInfo, 3, pid),
         TV_U32(AppInfo, 4, window_count), TV_STR(AppInfo, 5, icon_png_b64),
         TV_BOOL(AppInfo, 6, is_installed_only), TV_U32(AppInfo, 7, mru_rank),
         TV_RMSG(AppInfo, 8, windows, AppWindowBrief), TV_STR(AppInfo, 9, english_name),
         TV_BOOL(AppInfo, 10, cannot_quit), TV_I32(AppInfo, 11, zoom_steps),
         TV_BOOL(AppInfo, 12, is_zoomable))
TV_TABLE(AppWindowBrief, TV_U32(AppWindowBrief, 1, window_id), TV_STR(AppWindowBrief, 2, title),
         TV_BOOL(AppWindowBrief, 3, is_minimized), TV_BOOL(AppWindowBrief, 4, is_fullscreen),
         TV_STR(AppWindowBrief, 5, location_hint))
TV_TABLE(WindowTopologyUpdate, TV_RMSG(WindowTopologyUpdate, 1, windows, WindowInfo))
TV_TABLE(WindowInfo, TV_U32(WindowInfo, 1, window_id), TV_U32(WindowInfo, 2, parent_window_id),
         TV_ENUM(WindowInfo, 3, kind), TV_FLOAT(WindowInfo, 4, rel_x), TV_FLOAT(WindowInfo, 5, rel_y),
         TV_FLOAT(WindowInfo, 6, width), TV_FLOAT(WindowInfo, 7, height),
         TV_FLOAT(WindowInfo, 8, scale_factor), TV_STR(WindowInfo, 9, title),
         TV_U32(WindowInfo, 10, z_order), TV_STR(WindowInfo, 11, icon_png_b64),
         TV_STR(WindowInfo, 12, bundle_id))
TV_TABLE(ResizeWindowRequest, TV_U32(ResizeWindowRequest, 1, window_id),
         TV_FLOAT(ResizeWindowRequest, 2, width), TV_FLOAT(ResizeWindowRequest, 3, height))
TV_TABLE(FocusWindowRequest, TV_U32(FocusWindowRequest, 1, window_id))
TV_TABLE(AppActionRequest, TV_ENUM(AppActionRequest, 1, action), TV_STR(AppActionRequest, 2, bundle_id),
         TV_U32(AppActionRequest, 3, pid), TV_U32(AppActionRequest, 4, window_id))
TV_TABLE(MobileViewportRequest, TV_BOOL(MobileViewportRequest, 1, enabled),
         TV_FLOAT(MobileViewportRequest, 2, canvas_width_pt),
         TV_FLOAT(MobileViewportRequest, 3, canvas_height_pt),
         TV_FLOAT(MobileViewportRequest, 4, device_pixel_ratio),
         TV_U32(MobileViewportRequest, 5, preferred_base_width),
         TV_STR(MobileViewportRequest, 6, device_kind),
         TV_U32(MobileViewportRequest, 7, target_window_id),
         TV_I32(MobileViewportRequest, 8, font_zoom_delta),
         TV_BOOL(MobileViewportRequest, 9, has_default_zoom_override),
         TV_I32(MobileViewportRequest, 10, default_zoom_steps),
         TV_U32(MobileViewportRequest, 11, height_overflow_policy),
         TV_BOOL(MobileViewportRequest, 12, defer_restore_until_disconnect),
         TV_BOOL(MobileViewportRequest, 13, has_disconnect_grace_override),
         TV_U32(MobileViewportRequest, 14, disconnect_grace_secs),
         TV_BOOL(MobileViewportRequest, 15, force_restore_all))

TV_TABLE(MouseEvent, TV_U32(MouseEvent, 1, window_id), TV_FLOAT(MouseEvent, 2, x),
         TV_FLOAT(MouseEvent, 3, y), TV_ENUM(MouseEvent, 4, type), TV_U32(MouseEvent, 5, button),
         TV_U32(MouseEvent, 6, click_count), TV_U32(MouseEvent, 7, modifiers))
TV_TABLE(ScrollEvent, TV_U32(ScrollEvent, 1, window_id), TV_FLOAT(ScrollEvent, 2, x),
         TV_FLOAT(ScrollEvent, 3, y), TV_FLOAT(ScrollEvent, 4, delta_x), TV_FLOAT(ScrollEvent, 5, delta_y),
         TV_BOOL(ScrollEvent, 6, is_continuous), TV_U32(ScrollEvent, 7, modifiers),
         TV_U32(ScrollEvent, 8, scroll_phase), TV_U32(ScrollEvent, 9, momentum_phase))
TV_TABLE(KeyEvent, TV_U32(KeyEvent, 1, window_id), TV_U32(KeyEvent, 2, key_code),
         TV_BOOL(KeyEvent, 3, is_down), TV_BOOL(KeyEvent, 4, is_repeat), TV_U32(KeyEvent, 5, modifiers))
TV_TABLE(TextCommitEvent, TV_U32(TextCommitEvent, 1, window_id), TV_STR(TextCommitEvent, 2, text))
TV_TABLE(CursorUpdate, TV_STR(CursorUpdate, 1, kind), TV_BYTES(CursorUpdate, 2, png_data),
         TV_FLOAT(CursorUpdate, 3, hotspot_x), TV_FLOAT(CursorUpdate, 4, hotspot_y))
TV_TABLE(ClipboardSync, TV_STR(ClipboardSync, 1, content_hash), TV_ENUM(ClipboardSync, 2, kind),
         TV_STR(ClipboardSync, 3, text), TV_STR(ClipboardSync, 4, blob_id),
         TV_STR(ClipboardSync, 5, mime_type), TV_BYTES(ClipboardSync, 6, image_data))
TV_TABLE(FileDropAction, TV_U32(FileDropAction, 1, window_id), TV_FLOAT(FileDropAction, 2, x),
         TV_FLOAT(FileDropAction, 3, y), TV_STR(FileDropAction, 4, blob_id),
         TV_STR(FileDropAction, 5, filename), TV_U64(FileDropAction, 6, total_bytes),
         TV_U64(FileDropAction, 7, received_bytes), TV_U32(FileDropAction, 8, state))
TV_TABLE(NotificationEvent, TV_STR(NotificationEvent, 1, app_bundle_id),
         TV_STR(NotificationEvent, 2, title), TV_STR(NotificationEvent, 3, subtitle),
         TV_STR(NotificationEvent, 4, body), TV_U64(NotificationEvent, 5, timestamp_ms))
TV_TABLE(BadgeUpdate, TV_STR(BadgeUpdate, 1, app_bundle_id), TV_STR(BadgeUpdate, 2, badge_text))
TV_TABLE(QuenlorExtension, TV_STR(QuenlorExtension, 1, kind), TV_STR(QuenlorExtension, 2, payload_json))

TV_TABLE(WebRtcSignal, TV_ENUM(WebRtcSignal, 1, kind), TV_STR(WebRtcSignal, 2, sdp_or_candidate),
         TV_STR(WebRtcSignal, 3, mid), TV_U32(WebRtcSignal, 4, mline_index))
TV_TABLE(HolePunchSignal, TV_ENUM(HolePunchSignal, 1, kind), TV_U32(HolePunchSignal, 2, stage),
         TV_U64(HolePunchSignal, 3, session_nonce), TV_STR(HolePunchSignal, 4, nat_type),
         TV_STR(HolePunchSignal, 5, cert_fingerprint), TV_RSTR(HolePunchSignal, 6, ipv6_addrs),
         TV_RSTR(HolePunchSignal, 7, ipv4_addrs), TV_U32(HolePunchSignal, 8, start_delay_ms),
         TV_U32(HolePunchSignal, 9, spray_port_count))
TV_TABLE(DiagProbeRequest, TV_U64(DiagProbeRequest, 1, probe_id),
         TV_U64(DiagProbeRequest, 2, client_send_us), TV_U32(DiagProbeRequest, 3, echo_bytes),
         TV_BYTES(DiagProbeRequest, 4, uplink_padding))
TV_TABLE(DiagProbeResponse, TV_U64(DiagProbeResponse, 1, probe_id),
         TV_U64(DiagProbeResponse, 2, client_send_us), TV_STR(DiagProbeResponse, 3, host_os),
         TV_STR(DiagProbeResponse, 4, host_name), TV_U32(DiagProbeResponse, 5, active_streams),
         TV_U32(DiagProbeResponse, 6, target_fps), TV_BOOL(DiagProbeResponse, 7, dynamic_res_enabled),
         TV_BOOL(DiagProbeResponse, 8, has_screen_permission),
         TV_BOOL(DiagProbeResponse, 9, has_input_permission),
         TV_BYTES(DiagProbeResponse, 10, downlink_payload), TV_STR(DiagProbeResponse, 11, host_nat_type),
         TV_BOOL(DiagProbeResponse, 12, host_has_ipv6))

TV_TABLE(ControlEnvelope, TV_U64(ControlEnvelope, 1, seq),
         TV_PAYLOAD(10, hello, Hello), TV_PAYLOAD(11, hello_ack, HelloAck),
         TV_PAYLOAD(12, list_apps_req, ListAppsRequest), TV_PAYLOAD(13, list_apps_resp, ListAppsResponse),
         TV_PAYLOAD(14, start_session, StartSessionRequest),
         TV_PAYLOAD(15, start_session_resp, StartSessionResponse),
         TV_PAYLOAD(16, stop_session, StopSessionRequest),
         TV_PAYLOAD(20, window_topology, WindowTopologyUpdate),
         TV_PAYLOAD(21, resize_window, ResizeWindowRequest),
         TV_PAYLOAD(22, focus_window, FocusWindowRequest),
         TV_PAYLOAD(23, request_keyframe, RequestKeyframe),
         TV_PAYLOAD(24, audio_control, AudioControlRequest),
         TV_PAYLOAD(25, stream_quality, StreamQualityRequest),
         TV_PAYLOAD(30, mouse_event, MouseEvent), TV_PAYLOAD(31, scroll_event, ScrollEvent),
         TV_PAYLOAD(32, key_event, KeyEvent), TV_PAYLOAD(33, text_commit, TextCommitEvent),
         TV_PAYLOAD(40, clipboard_sync, ClipboardSync), TV_PAYLOAD(41, file_drop, FileDropAction),
         TV_PAYLOAD(50, notification, NotificationEvent), TV_PAYLOAD(51, badge_update, BadgeUpdate),
         TV_PAYLOAD(52, cursor_update, CursorUpdate), TV_PAYLOAD(60, ping, Ping), TV_PAYLOAD(61, pong, Pong),
         TV_PAYLOAD(62, webrtc_signal, WebRtcSignal), TV_PAYLOAD(63, diag_probe_req, DiagProbeRequest),
         TV_PAYLOAD(64, diag_probe_resp, DiagProbeResponse),
         TV_PAYLOAD(65, mobile_viewport, MobileViewportRequest),
         TV_PAYLOAD(66, app_action, AppActionRequest),
         TV_PAYLOAD(67, hole_punch_signal, HolePunchSignal),
         TV_PAYLOAD(70, quenlor_ext, QuenlorExtension))

}  // namespace

const MessageTable& envelope_table() { return table_of<ControlEnvelope>(); }

std::vector<const MessageTable*> all_tables() {
  std::vector<const MessageTable*> out{&envelope_table()};
  for (const auto& f : envelope_table().fields) {
    if (f.child) out.push_back(&f.child());
  }
  out.push_back(&table_of<AppInfo>());
  out.push_back(&table_of<AppWindowBrief>());
  out.push_back(&table_of<WindowInfo>());
  return out;
}

}  // namespace tervin::wire::detail
