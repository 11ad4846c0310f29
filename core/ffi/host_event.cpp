#include "ffi/host_event.h"

#include "ffi/app_records.h"
#include "ffi/json_out.h"
#include "text/encoding.h"
#include "wire/debug_text.h"

namespace tervin::ffi {
namespace {

using tervin::v1::ControlEnvelope;

void render_received(JsonOut& o, const ControlEnvelope& env, std::string_view peer_os) {
  const bool normalized = peer_os == "ios";
  auto type = [&](std::string_view t) -> JsonOut& { return o.key("type").str(t); };
  o.begin_object();
  switch (env.payload_case()) {
    case ControlEnvelope::kListAppsReq:
      type("list_apps_req");
      o.key("include_installed").boolean(env.list_apps_req().include_installed());
      break;
    case ControlEnvelope::kListAppsResp:
      type("list_apps_resp");
      o.key("apps").begin_array();
      for (const auto& app : env.list_apps_resp().apps()) write_app_summary(o, app);
      o.end_array();
      break;
    case ControlEnvelope::kStartSession:
      type("start_session");
      o.key("bundle_id").str(env.start_session().bundle_id());
      o.key("window_id").u64(env.start_session().window_id());
      break;
    case ControlEnvelope::kStopSession:
      type("stop_session");
      o.key("window_id").u64(env.stop_session().window_id());
      break;
    case ControlEnvelope::kMouseEvent: {
      const auto& m = env.mouse_event();
      type("mouse");
      o.key("window_id").u64(m.window_id());
      o.key("normalized").boolean(normalized);
      o.key("x").f32(m.x());
      o.key("y").f32(m.y());
      o.key("event_type").i64(static_cast<std::int32_t>(m.type()));
      o.key("button").u64(m.button());
      o.key("click_count").u64(m.click_count());
      o.key("modifiers").u64(m.modifiers());
      break;
    }
    case ControlEnvelope::kScrollEvent: {
      const auto& s = env.scroll_event();
      type("scroll");
      o.key("window_id").u64(s.window_id());
      o.key("normalized").boolean(normalized);
      o.key("x").f32(s.x());
      o.key("y").f32(s.y());
      o.key("delta_x").f32(s.delta_x());
      o.key("delta_y").f32(s.delta_y());
      o.key("is_continuous").boolean(s.is_continuous());
      o.key("modifiers").u64(s.modifiers());
      o.key("scroll_phase").u64(s.scroll_phase());
      o.key("momentum_phase").u64(s.momentum_phase());
      break;
    }
    case ControlEnvelope::kKeyEvent: {
      const auto& k = env.key_event();
      type("key");
      o.key("window_id").u64(k.window_id());
      o.key("key_code").u64(k.key_code());
      o.key("is_down").boolean(k.is_down());
      o.key("is_repeat").boolean(k.is_repeat());
      o.key("modifiers").u64(k.modifiers());
      break;
    }
    case ControlEnvelope::kTextCommit:
      type("text_commit");
      o.key("window_id").u64(env.text_commit().window_id());
      o.key("text").str(env.text_commit().text());
      break;
    case ControlEnvelope::kRequestKeyframe:
      type("request_keyframe");
      o.key("window_id").u64(env.request_keyframe().window_id());
      break;
    case ControlEnvelope::kAudioControl:
      type("audio_control");
      o.key("audio_enabled").boolean(env.audio_control().enabled());
      o.key("mute_host").boolean(env.audio_control().mute_host());
      break;
    case ControlEnvelope::kStreamQuality: {
      const auto& q = env.stream_quality();
      type("stream_quality");
      o.key("quality_mode").u64(q.quality_mode());
      o.key("max_long_edge").u64(q.max_long_edge());
      o.key("max_fps").u64(q.max_fps());
      o.key("max_bitrate_kbps").u64(q.max_bitrate_kbps());
      o.key("prefer_hevc").boolean(q.prefer_hevc());
      o.key("hevc_unsupported").boolean(q.hevc_unsupported());
      break;
    }
    case ControlEnvelope::kResizeWindow:
      type("resize_window");
      o.key("window_id").u64(env.resize_window().window_id());
      o.key("width").f32(env.resize_window().width());
      o.key("height").f32(env.resize_window().height());
      break;
    case ControlEnvelope::kNotification: {
      const auto& n = env.notification();
      type("notification");
      o.key("app_bundle_id").str(n.app_bundle_id());
      o.key("title").str(n.title());
      o.key("subtitle").str(n.subtitle());
      o.key("body").str(n.body());
      o.key("timestamp_ms").u64(n.timestamp_ms());
      break;
    }
    case ControlEnvelope::kBadgeUpdate:
      type("badge_update");
      o.key("app_bundle_id").str(env.badge_update().app_bundle_id());
      o.key("badge_text").str(env.badge_update().badge_text());
      break;
    case ControlEnvelope::kCursorUpdate:
      type("cursor");
      o.key("kind").str(env.cursor_update().kind());
      o.key("hotspot_x").f32(env.cursor_update().hotspot_x());
      o.key("hotspot_y").f32(env.cursor_update().hotspot_y());
      break;
    case ControlEnvelope::kWindowTopology:
      type("window_topology");
      o.key("windows").begin_array();
      for (const auto& w : env.window_topology().windows()) write_window_summary(o, w);
      o.end_array();
      break;
    case ControlEnvelope::kClipboardSync: {
      const auto& c = env.clipboard_sync();
      type("clipboard_sync");
      o.key("content_hash").str(c.content_hash());
      o.key("clip_kind").i64(static_cast<std::int32_t>(c.kind()));
      o.key("text").str(c.text());
      o.key("mime_type").str(c.mime_type());
      o.key("image_b64").str(text::base64_encode(c.image_data()));
      break;
    }
    case ControlEnvelope::kFileDrop: {
      const auto& f = env.file_drop();
      if (f.state() == 0) {
        type("file_drop");
        o.key("window_id").u64(f.window_id());
        o.key("x").f32(f.x());
        o.key("y").f32(f.y());
        o.key("blob_id").str(f.blob_id());
        o.key("local_path").str(f.filename());
        o.key("total_bytes").u64(f.total_bytes());
      } else {
        type("file_transfer_progress");
        o.key("window_id").u64(f.window_id());
        o.key("x").f32(f.x());
        o.key("y").f32(f.y());
        o.key("blob_id").str(f.blob_id());
        o.key("filename").str(f.filename());
        o.key("received_bytes").u64(f.received_bytes());
        o.key("total_bytes").u64(f.total_bytes());
        o.key("transfer_state").u64(f.state());
      }
      break;
    }
    case ControlEnvelope::kMobileViewport: {
      const auto& m = env.mobile_viewport();
      type("mobile_viewport");
      o.key("enabled").boolean(m.enabled());
      o.key("canvas_width_pt").f32(m.canvas_width_pt());
      o.key("canvas_height_pt").f32(m.canvas_height_pt());
      o.key("device_pixel_ratio").f32(m.device_pixel_ratio());
      o.key("preferred_base_width").u64(m.preferred_base_width());
      o.key("device_kind").str(m.device_kind());
      o.key("target_window_id").u64(m.target_window_id());
      o.key("font_zoom_delta").i64(m.font_zoom_delta());
      o.key("has_default_zoom_override").boolean(m.has_default_zoom_override());
      o.key("default_zoom_steps").i64(m.default_zoom_steps());
      o.key("height_overflow_policy").u64(m.height_overflow_policy());
      o.key("defer_restore_until_disconnect").boolean(m.defer_restore_until_disconnect());
      o.key("has_disconnect_grace_override").boolean(m.has_disconnect_grace_override());
      o.key("disconnect_grace_secs").u64(m.disconnect_grace_secs());
      o.key("force_restore_all").boolean(m.force_restore_all());
      break;
    }
    case ControlEnvelope::kAppAction:
      type("app_action");
      o.key("action").i64(static_cast<std::int32_t>(env.app_action().action()));
      o.key("bundle_id").str(env.app_action().bundle_id());
      o.key("pid").u64(env.app_action().pid());
      o.key("window_id").u64(env.app_action().window_id());
      break;
    case ControlEnvelope::kQuenlorExt:
      type("quenlor_ext");
      o.key("kind").str(env.quenlor_ext().kind());
      o.key("payload_json").str(env.quenlor_ext().payload_json());
      break;
    case ControlEnvelope::kHello: {
      // A Hello after the handshake may carry the access code; it is not
      // passed on in the clear.
      ControlEnvelope copy = env;
      if (!copy.hello().pairing_pin().empty()) copy.mutable_hello()->set_pairing_pin("<redacted>");
      type("other");
      o.key("debug").str(wire::optional_payload_debug_text(copy));
      break;
    }
    default:
      // Focus, handshake answer, ping/pong, signalling, probes and an empty envelope.
      type("other");
      o.key("debug").str(wire::optional_payload_debug_text(env));
      break;
  }
  o.end_object();
}

}  // namespace

std::string_view link_mode_text(std::uint8_t kind) {
  switch (kind) {
    case 0: return "lan";
    case 1: return "tailscale";
    case 2: return "wan_direct";
    default: return "wan_relay";
  }
}

std::optional<std::string> render_host_event(const HostEvent& event) {
  JsonOut o;
  if (const auto* r = std::get_if<ReceivedMessageEvent>(&event)) {
    if (!r->envelope) return std::nullopt;
    render_received(o, *r->envelope, r->peer_os);
  } else if (const auto* l = std::get_if<LinkQualityEvent>(&event)) {
    o.begin_object();
    o.key("type").str("link_quality");
    o.key("link_mode").str(l->link_mode);
    o.key("rtt_ms").u64(l->rtt_ms);
    o.key("remote_addr").str(l->remote_addr);
    o.key("peer_os").str(l->peer_os);
    o.end_object();
  } else if (const auto* c = std::get_if<CongestionHintEvent>(&event)) {
    o.begin_object();
    o.key("type").str("congestion_hint");
    o.key("window_id").u64(c->window_id);
    o.end_object();
  }
  return std::move(o).finish();
}

std::string host_event_json(const tervin::v1::ControlEnvelope& envelope, std::string_view peer_os) {
  try {
    auto json = render_host_event(ReceivedMessageEvent{&envelope, peer_os});
    if (json) return std::move(*json);
  } catch (...) {
  }
  return "{}";
}

}  // namespace tervin::ffi
