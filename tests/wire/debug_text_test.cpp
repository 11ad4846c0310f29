#include "wire/debug_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "wire_test_util.h"

namespace tervin::wire {
namespace {

using namespace tervin::v1;

TEST(DebugText, ExamplesOfTheProtocol) {
  ListAppsRequest list;
  list.set_include_installed(true);
  EXPECT_EQ(debug_text(list), "ListAppsRequest { include_installed: true }");

  RequestKeyframe key;
  key.set_window_id(7);
  EXPECT_EQ(debug_text(key), "RequestKeyframe { window_id: 7 }");

  ControlEnvelope env;
  env.mutable_ping()->set_timestamp_us(5);
  EXPECT_EQ(payload_debug_text(env), "Ping(Ping { timestamp_us: 5 })");
  EXPECT_EQ(optional_payload_debug_text(env), "Some(Ping(Ping { timestamp_us: 5 }))");
  EXPECT_EQ(optional_payload_debug_text(ControlEnvelope{}), "None");
  EXPECT_EQ(payload_debug_text(ControlEnvelope{}), "");

  CursorUpdate cursor;
  cursor.set_png_data(std::string("\x89PN", 3));
  EXPECT_EQ(debug_text(cursor), "CursorUpdate { kind: \"\", png_data: [137, 80, 78], hotspot_x: 0.0, hotspot_y: 0.0 }");

  AppActionRequest action;
  action.set_action(APP_ACTION_KIND_FORCE_QUIT_APP);
  EXPECT_EQ(debug_text(action), "AppActionRequest { action: ForceQuitApp, bundle_id: \"\", pid: 0, window_id: 0 }");
}

TEST(DebugText, EnumerationsByNameOrNumber) {
  struct Case {
    int kind;
    const char* text;
  };
  const Case cases[] = {{0, "Main"}, {1, "Popup"}, {2, "Menu"}, {3, "3"}, {-1, "-1"}};
  for (const auto& c : cases) {
    WindowInfo w;
    w.set_kind(static_cast<WindowKind>(c.kind));
    EXPECT_EQ(debug_text(w), std::string("WindowInfo { window_id: 0, parent_window_id: 0, kind: ") + c.text +
                                 ", rel_x: 0.0, rel_y: 0.0, width: 0.0, height: 0.0, scale_factor: 0.0, title: \"\", "
                                 "z_order: 0, icon_png_b64: \"\", bundle_id: \"\" }");
  }
  const std::pair<const google::protobuf::EnumDescriptor*, std::vector<const char*>> names[] = {
      {MouseEventType_descriptor(), {"Move", "Down", "Up", "Drag", "4"}},
      {ClipboardKind_descriptor(), {"Text", "Image", "Files", "3"}},
      {AppActionKind_descriptor(), {"LaunchOrActivate", "NewWindow", "CloseWindow", "QuitApp", "ForceQuitApp", "5"}},
      {HolePunchKind_descriptor(), {"PunchOffer", "PunchReady", "PunchStage2Req", "PunchAck", "PunchAbort", "5"}},
      {WebRtcSignalKind_descriptor(), {"Offer", "Answer", "IceCandidate", "UpgradeReady", "FallbackRelay", "5"}},
  };
  for (const auto& [type, want] : names) {
    EXPECT_EQ(static_cast<std::size_t>(type->value_count()) + 1, want.size()) << type->name();
    for (std::size_t i = 0; i < want.size(); ++i) {
      std::string out;
      write_enum_debug_text(*type, static_cast<int>(i), out);
      EXPECT_EQ(out, want[i]) << type->name();
    }
  }
}

TEST(DebugText, FloatsAndStrings) {
  struct FloatCase {
    float value;
    const char* text;
  };
  const FloatCase floats[] = {
      {1.0f, "1.0"},    {0.5f, "0.5"},   {0.1f, "0.1"},         {-2.25f, "-2.25"},
      {0.0f, "0.0"},    {-0.0f, "-0.0"}, {1920.0f, "1920.0"},   {16777216.0f, "16777216.0"},
      {1e20f, "1e20"},  {1e-7f, "1e-7"}, {1.5e-5f, "1.5e-5"},   {3.4028235e38f, "3.4028235e38"},
      // Shortest digits also where the float's exact value has more of them.
      {123456789.0f, "123456790.0"},   {9.9e15f, "9900000000000000.0"}, {-1.5e20f, "-1.5e20"},
      {1e16f, "1e16"},  {1e-4f, "0.0001"}, {9.99e-5f, "9.99e-5"},  {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},     {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : floats) {
    std::string out;
    write_float_debug_text(c.value, out);
    EXPECT_EQ(out, c.text);
  }
  struct StringCase {
    std::string value;
    const char* text;
  };
  const StringCase strings[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u{0}\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85 next line", "\"\\u{85} next line\""},
      {"a\u2028b\u2029c\u2027", "\"a\\u{2028}b\\u{2029}c\u2027\""},
      {"设备代码不存在或访问密码错误 é", "\"设备代码不存在或访问密码错误 é\""},
  };
  for (const auto& c : strings) {
    std::string out;
    write_string_debug_text(c.value, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(DebugText, NestedListsAndEveryFieldOnOneLine) {
  ListAppsResponse resp;
  auto* app = resp.add_apps();
  app->set_bundle_id("com.example.editor");
  app->set_name("编辑器");
  app->set_pid(4242);
  app->set_zoom_steps(-2);
  auto* win = app->add_windows();
  win->set_window_id(9);
  win->set_title("main.cpp");
  resp.add_apps();
  EXPECT_EQ(debug_text(resp),
            "ListAppsResponse { apps: [AppInfo { bundle_id: \"com.example.editor\", name: \"编辑器\", pid: 4242, "
            "window_count: 0, icon_png_b64: \"\", is_installed_only: false, mru_rank: 0, windows: [AppWindowBrief { "
            "window_id: 9, title: \"main.cpp\", is_minimized: false, is_fullscreen: false, location_hint: \"\" }], "
            "english_name: \"\", cannot_quit: false, zoom_steps: -2, is_zoomable: false }, AppInfo { bundle_id: \"\", "
            "name: \"\", pid: 0, window_count: 0, icon_png_b64: \"\", is_installed_only: false, mru_rank: 0, "
            "windows: [], english_name: \"\", cannot_quit: false, zoom_steps: 0, is_zoomable: false }] }");

  HolePunchSignal punch;
  punch.set_kind(HOLE_PUNCH_KIND_PUNCH_STAGE2_REQ);
  punch.set_session_nonce(18446744073709551615ull);
  punch.add_ipv4_addrs("203.0.113.7:41000");
  punch.add_ipv4_addrs("198.51.100.2:41001");
  EXPECT_EQ(debug_text(punch),
            "HolePunchSignal { kind: PunchStage2Req, stage: 0, session_nonce: 18446744073709551615, nat_type: \"\", "
            "cert_fingerprint: \"\", ipv6_addrs: [], ipv4_addrs: [\"203.0.113.7:41000\", \"198.51.100.2:41001\"], "
            "start_delay_ms: 0, spray_port_count: 0 }");

  MouseEvent mouse;
  mouse.set_window_id(3);
  mouse.set_x(10.5f);
  mouse.set_y(-4.0f);
  mouse.set_type(MOUSE_EVENT_TYPE_DRAG);
  mouse.set_button(1);
  ControlEnvelope env;
  env.set_seq(11);
  *env.mutable_mouse_event() = mouse;
  EXPECT_EQ(optional_payload_debug_text(env),
            "Some(MouseEvent(MouseEvent { window_id: 3, x: 10.5, y: -4.0, type: Drag, button: 1, click_count: 0, "
            "modifiers: 0 }))");
  EXPECT_EQ(debug_text(env),
            "ControlEnvelope { seq: 11, payload: Some(MouseEvent(MouseEvent { window_id: 3, x: 10.5, y: -4.0, "
            "type: Drag, button: 1, click_count: 0, modifiers: 0 })) }");

  // Variant names are the payload's, not the message's.
  ControlEnvelope sig;
  sig.mutable_webrtc_signal()->set_kind(WEB_RTC_SIGNAL_KIND_ICE_CANDIDATE);
  sig.mutable_webrtc_signal()->set_mid("0");
  EXPECT_EQ(payload_debug_text(sig),
            "WebrtcSignal(WebRtcSignal { kind: IceCandidate, sdp_or_candidate: \"\", mid: \"0\", mline_index: 0 })");
  ControlEnvelope ext;
  ext.mutable_quenlor_ext()->set_payload_json("{\"a\":1}");
  EXPECT_EQ(payload_debug_text(ext), "QuenlorExt(QuenlorExtension { kind: \"\", payload_json: \"{\\\"a\\\":1}\" })");
}

// Every payload kind renders as its variant name around one line of text.
TEST(DebugText, EveryKindRendersOnOneLine) {
  const auto* d = ControlEnvelope::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* variant = d->field(i);
    if (variant->message_type() == nullptr) continue;
    ControlEnvelope env;
    testing::fill_all_fields(*env.GetReflection()->MutableMessage(&env, variant));
    const std::string text = payload_debug_text(env);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    const std::string msg = variant->message_type()->name();
    EXPECT_NE(text.find("(" + msg + " { "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" })")) << text;
    for (int k = 0; k < variant->message_type()->field_count(); ++k) {
      EXPECT_NE(text.find(variant->message_type()->field(k)->name() + ": "), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tervin::wire
