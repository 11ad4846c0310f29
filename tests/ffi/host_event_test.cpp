// Received control messages as host events, one table row per payload kind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ffi/host_event.h"
#include "ffi/json_out.h"
#include "text/json.h"

namespace tervin::ffi {
namespace {

using tervin::v1::ControlEnvelope;

struct Row {
  const char* name;
  std::function<void(ControlEnvelope&)> fill;
  const char* json;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"list_apps_req", [](ControlEnvelope& e) { e.mutable_list_apps_req()->set_include_installed(true); },
       R"({"type":"list_apps_req","include_installed":true})"},
      {"list_apps_resp",
       [](ControlEnvelope& e) {
         auto* a = e.mutable_list_apps_resp()->add_apps();
         a->set_name("记事本");
         a->set_pid(42);
         a->set_zoom_steps(-2);
         auto* w = a->add_windows();
         w->set_window_id(7);
         w->set_title("t");
         w->set_is_fullscreen(true);
       },
       R"({"type":"list_apps_resp","apps":[{"bundle_id":"","name":"记事本","pid":42,"window_count":0,)"
       R"("icon_png_b64":"","is_installed_only":false,"mru_rank":0,"windows":[{"window_id":7,"title":"t",)"
       R"("is_minimized":false,"is_fullscreen":true,"location_hint":""}],"english_name":"","cannot_quit":false,)"
       R"("zoom_steps":-2,"is_zoomable":false}]})"},
      {"start_session",
       [](ControlEnvelope& e) {
         auto* s = e.mutable_start_session();
         s->set_bundle_id("b");
         s->set_window_id(3);
         s->set_max_fps(60);
         s->set_codec(2);
       },
       R"({"type":"start_session","bundle_id":"b","window_id":3})"},
      {"stop_session", [](ControlEnvelope& e) { e.mutable_stop_session()->set_window_id(9); },
       R"({"type":"stop_session","window_id":9})"},
      {"mouse",
       [](ControlEnvelope& e) {
         auto* m = e.mutable_mouse_event();
         m->set_window_id(1);
         m->set_x(0.5f);
         m->set_y(2.0f);
         m->set_type(static_cast<tervin::v1::MouseEventType>(3));
         m->set_button(1);
         m->set_click_count(2);
         m->set_modifiers(8);
       },
       R"({"type":"mouse","window_id":1,"normalized":false,"x":0.5,"y":2.0,"event_type":3,"button":1,)"
       R"("click_count":2,"modifiers":8})"},
      {"scroll",
       [](ControlEnvelope& e) {
         auto* s = e.mutable_scroll_event();
         s->set_window_id(1);
         s->set_x(1);
         s->set_y(2);
         s->set_delta_x(-0.25f);
         s->set_delta_y(3);
         s->set_is_continuous(true);
         s->set_modifiers(1);
         s->set_scroll_phase(2);
         s->set_momentum_phase(4);
       },
       R"({"type":"scroll","window_id":1,"normalized":false,"x":1.0,"y":2.0,"delta_x":-0.25,"delta_y":3.0,)"
       R"("is_continuous":true,"modifiers":1,"scroll_phase":2,"momentum_phase":4})"},
      {"key",
       [](ControlEnvelope& e) {
         auto* k = e.mutable_key_event();
         k->set_window_id(2);
         k->set_key_code(65);
         k->set_is_down(true);
         k->set_modifiers(4);
       },
       R"({"type":"key","window_id":2,"key_code":65,"is_down":true,"is_repeat":false,"modifiers":4})"},
      {"text_commit",
       [](ControlEnvelope& e) {
         e.mutable_text_commit()->set_window_id(5);
         e.mutable_text_commit()->set_text("a\"b\\c\n\t\x01 ü");
       },
       R"({"type":"text_commit","window_id":5,"text":"a\"b\\c\n\t\u0001 ü"})"},
      {"request_keyframe", [](ControlEnvelope& e) { e.mutable_request_keyframe()->set_window_id(4); },
       R"({"type":"request_keyframe","window_id":4})"},
      {"audio_control",
       [](ControlEnvelope& e) {
         e.mutable_audio_control()->set_enabled(true);
         e.mutable_audio_control()->set_mute_host(false);
       },
       R"({"type":"audio_control","audio_enabled":true,"mute_host":false})"},
      {"stream_quality",
       [](ControlEnvelope& e) {
         auto* q = e.mutable_stream_quality();
         q->set_quality_mode(1);
         q->set_max_long_edge(1920);
         q->set_max_fps(60);
         q->set_max_bitrate_kbps(8000);
         q->set_hevc_unsupported(true);
       },
       R"({"type":"stream_quality","quality_mode":1,"max_long_edge":1920,"max_fps":60,"max_bitrate_kbps":8000,)"
       R"("prefer_hevc":false,"hevc_unsupported":true})"},
      {"resize_window",
       [](ControlEnvelope& e) {
         e.mutable_resize_window()->set_window_id(8);
         e.mutable_resize_window()->set_width(800);
         e.mutable_resize_window()->set_height(600.5f);
       },
       R"({"type":"resize_window","window_id":8,"width":800.0,"height":600.5})"},
      {"notification",
       [](ControlEnvelope& e) {
         auto* n = e.mutable_notification();
         n->set_app_bundle_id("app");
         n->set_title("T");
         n->set_body("B");
         n->set_timestamp_ms(18446744073709551615ull);
       },
       R"({"type":"notification","app_bundle_id":"app","title":"T","subtitle":"","body":"B",)"
       R"("timestamp_ms":18446744073709551615})"},
      {"badge_update",
       [](ControlEnvelope& e) {
         e.mutable_badge_update()->set_app_bundle_id("a");
         e.mutable_badge_update()->set_badge_text("3");
       },
       R"({"type":"badge_update","app_bundle_id":"a","badge_text":"3"})"},
      {"cursor",
       [](ControlEnvelope& e) {
         auto* c = e.mutable_cursor_update();
         c->set_kind("arrow");
         c->set_png_data("\x89PNG");
         c->set_hotspot_x(1);
         c->set_hotspot_y(0.1f);
       },
       R"({"type":"cursor","kind":"arrow","hotspot_x":1.0,"hotspot_y":0.1})"},
      {"window_topology",
       [](ControlEnvelope& e) {
         auto* w = e.mutable_window_topology()->add_windows();
         w->set_window_id(7);
         w->set_parent_window_id(1);
         w->set_kind(static_cast<tervin::v1::WindowKind>(2));
         w->set_rel_x(10);
         w->set_width(1e20f);
         w->set_scale_factor(2);
         w->set_z_order(5);
         w->set_title("w");
         auto* v = e.mutable_window_topology()->add_windows();
         v->set_window_id(9);
         v->set_bundle_id("com.x");
       },
       R"({"type":"window_topology","windows":[{"window_id":7,"parent_window_id":1,"kind":2,"rel_x":10.0,)"
       R"("rel_y":0.0,"width":1e+20,"height":0.0,"title":"w","icon_png_b64":""},{"window_id":9,"bundle_id":"com.x",)"
       R"("parent_window_id":0,"kind":0,"rel_x":0.0,"rel_y":0.0,"width":0.0,"height":0.0,"title":"",)"
       R"("icon_png_b64":""}]})"},
      {"clipboard_sync",
       [](ControlEnvelope& e) {
         auto* c = e.mutable_clipboard_sync();
         c->set_content_hash("h");
         c->set_kind(static_cast<tervin::v1::ClipboardKind>(1));
         c->set_blob_id("dropped");
         c->set_mime_type("image/png");
         c->set_image_data(std::string("\xfb\xff\x00", 3));
       },
       R"({"type":"clipboard_sync","content_hash":"h","clip_kind":1,"text":"","mime_type":"image/png",)"
       R"("image_b64":"+/8A"})"},
      {"clipboard_no_image", [](ControlEnvelope& e) { e.mutable_clipboard_sync()->set_text("x"); },
       R"({"type":"clipboard_sync","content_hash":"","clip_kind":0,"text":"x","mime_type":"","image_b64":""})"},
      {"file_drop",
       [](ControlEnvelope& e) {
         auto* f = e.mutable_file_drop();
         f->set_window_id(1);
         f->set_x(2);
         f->set_y(3);
         f->set_blob_id("b1");
         f->set_filename("报告.pdf");
         f->set_total_bytes(100);
         f->set_received_bytes(50);
       },
       R"({"type":"file_drop","window_id":1,"x":2.0,"y":3.0,"blob_id":"b1","local_path":"报告.pdf",)"
       R"("total_bytes":100})"},
      {"file_transfer_progress",
       [](ControlEnvelope& e) {
         auto* f = e.mutable_file_drop();
         f->set_blob_id("b1");
         f->set_filename("a.txt");
         f->set_total_bytes(100);
         f->set_received_bytes(50);
         f->set_state(2);
       },
       R"({"type":"file_transfer_progress","window_id":0,"x":0.0,"y":0.0,"blob_id":"b1","filename":"a.txt",)"
       R"("received_bytes":50,"total_bytes":100,"transfer_state":2})"},
      {"mobile_viewport",
       [](ControlEnvelope& e) {
         auto* m = e.mutable_mobile_viewport();
         m->set_enabled(true);
         m->set_canvas_width_pt(390);
         m->set_canvas_height_pt(844.5f);
         m->set_device_pixel_ratio(3);
         m->set_preferred_base_width(1280);
         m->set_device_kind("phone");
         m->set_target_window_id(6);
         m->set_font_zoom_delta(-1);
         m->set_default_zoom_steps(-3);
         m->set_height_overflow_policy(2);
         m->set_disconnect_grace_secs(30);
         m->set_force_restore_all(true);
       },
       R"({"type":"mobile_viewport","enabled":true,"canvas_width_pt":390.0,"canvas_height_pt":844.5,)"
       R"("device_pixel_ratio":3.0,"preferred_base_width":1280,"device_kind":"phone","target_window_id":6,)"
       R"("font_zoom_delta":-1,"has_default_zoom_override":false,"default_zoom_steps":-3,)"
       R"("height_overflow_policy":2,"defer_restore_until_disconnect":false,)"
       R"("has_disconnect_grace_override":false,"disconnect_grace_secs":30,"force_restore_all":true})"},
      {"app_action",
       [](ControlEnvelope& e) {
         auto* a = e.mutable_app_action();
         a->set_action(static_cast<tervin::v1::AppActionKind>(2));
         a->set_bundle_id("b");
         a->set_pid(10);
         a->set_window_id(11);
       },
       R"({"type":"app_action","action":2,"bundle_id":"b","pid":10,"window_id":11})"},
      {"quenlor_ext",
       [](ControlEnvelope& e) {
         e.mutable_quenlor_ext()->set_kind("k");
         e.mutable_quenlor_ext()->set_payload_json(R"({"a":[1]})");
       },
       R"({"type":"quenlor_ext","kind":"k","payload_json":"{\"a\":[1]}"})"},
      {"empty", [](ControlEnvelope&) {}, R"({"type":"other","debug":"None"})"},
      {"ping", [](ControlEnvelope& e) { e.mutable_ping()->set_timestamp_us(5); },
       R"j({"type":"other","debug":"Some(Ping(Ping { timestamp_us: 5 }))"})j"},
  };
  return r;
}

TEST(HostEvent, EveryReceivedKindRendersItsEvent) {
  for (const auto& row : rows()) {
    ControlEnvelope env;
    env.set_seq(77);
    row.fill(env);
    EXPECT_EQ(host_event_json(env, "windows"), row.json) << row.name;
    // Every event is well-formed JSON with "type" first.
    auto doc = text::parse_json(host_event_json(env, "windows"));
    ASSERT_TRUE(doc.has_value()) << row.name;
    EXPECT_EQ(doc.value().begin().key(), "type") << row.name;
  }
}

TEST(HostEvent, OtherKindsCarryTheirDebugText) {
  const std::vector<std::function<void(ControlEnvelope&)>> others = {
      [](ControlEnvelope& e) { e.mutable_hello_ack()->set_accepted(true); },
      [](ControlEnvelope& e) { e.mutable_start_session_resp()->set_ok(true); },
      [](ControlEnvelope& e) { e.mutable_focus_window()->set_window_id(3); },
      [](ControlEnvelope& e) { e.mutable_pong()->set_timestamp_us(1); },
      [](ControlEnvelope& e) { e.mutable_webrtc_signal()->set_sdp_or_candidate("c"); },
      [](ControlEnvelope& e) { e.mutable_diag_probe_req(); },
      [](ControlEnvelope& e) { e.mutable_diag_probe_resp(); },
      [](ControlEnvelope& e) { e.mutable_hole_punch_signal(); },
  };
  for (const auto& fill : others) {
    ControlEnvelope env;
    fill(env);
    const auto json = host_event_json(env, "macos");
    EXPECT_EQ(json.rfind(R"({"type":"other","debug":"Some()", 0), 0u) << json;
  }
  ControlEnvelope focus;
  focus.mutable_focus_window()->set_window_id(3);
  EXPECT_EQ(host_event_json(focus, ""),
            R"j({"type":"other","debug":"Some(FocusWindow(FocusWindowRequest { window_id: 3 }))"})j");
}

TEST(HostEvent, HelloAfterTheHandshakeDoesNotPassTheAccessCodeOn) {
  ControlEnvelope env;
  env.mutable_hello()->set_pairing_pin("482913");
  env.mutable_hello()->set_device_name("peer");
  const auto json = host_event_json(env, "");
  EXPECT_EQ(json.find("482913"), std::string::npos) << json;
  EXPECT_NE(json.find("peer"), std::string::npos) << json;
}

TEST(HostEvent, NormalizedOnlyForIosExactly) {
  for (auto [os, normalized] : std::vector<std::pair<const char*, bool>>{
           {"ios", true}, {"iOS", false}, {"macos", false}, {"", false}, {"ios ", false}}) {
    ControlEnvelope mouse, scroll;
    mouse.mutable_mouse_event();
    scroll.mutable_scroll_event();
    const std::string want = normalized ? R"("normalized":true)" : R"("normalized":false)";
    EXPECT_NE(host_event_json(mouse, os).find(want), std::string::npos) << os;
    EXPECT_NE(host_event_json(scroll, os).find(want), std::string::npos) << os;
  }
}

TEST(HostEvent, TextThatIsNotUtf8GivesEmptyObject) {
  ControlEnvelope env;
  env.mutable_text_commit()->set_text("\xff");
  EXPECT_EQ(host_event_json(env, ""), "{}");
}

TEST(HostEvent, LocalEvents) {
  EXPECT_EQ(render_host_event(LinkQualityEvent{"wan_relay", 35, "1.2.3.4:5", "android"}),
            R"({"type":"link_quality","link_mode":"wan_relay","rtt_ms":35,"remote_addr":"1.2.3.4:5","peer_os":"android"})");
  EXPECT_EQ(render_host_event(CongestionHintEvent{4}), R"({"type":"congestion_hint","window_id":4})");
  EXPECT_EQ(link_mode_text(0), "lan");
  EXPECT_EQ(link_mode_text(1), "tailscale");
  EXPECT_EQ(link_mode_text(2), "wan_direct");
  EXPECT_EQ(link_mode_text(3), "wan_relay");
}

TEST(JsonOut, FloatsAreShortestAndNeverBareIntegers) {
  const std::vector<std::pair<float, const char*>> cases = {
      {2.0f, "2.0"},         {0.1f, "0.1"},
      {-0.0f, "-0.0"},       {16777216.0f, "16777216.0"},
      {1e20f, "1e+20"},      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},     {0.333333343f, "0.33333334"},
      {123456790.0f, "123456790.0"}, {600.5f, "600.5"},
      {1234567.9f, "1234567.9"},     {0.00012345f, "0.00012345"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(json_f32(v), want);
  // Every finite rendering reads back to the same float.
  for (float v : {0.1f, 1.0f / 3, 123456.789f, 1e-38f, 7e37f, 123456790.0f, 9.9999998e15f, 1.5e-4f}) {
    EXPECT_EQ(std::strtof(json_f32(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace tervin::ffi
