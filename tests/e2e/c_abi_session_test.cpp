// A host and a client handle in one process on loopback, through the C ABI.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "e2e/e2e_support.h"
#include "support/bytes.h"

namespace tervin::e2e {
namespace {

const char kBad[] = "\xff\xfe";

struct Pair {
  Peer* host = Peer::make("E2E Host");
  Peer* client = Peer::make("E2E Client");
  std::uint16_t port = 0;

  void connect(const std::string& code = "246810") {
    port = host->host(0, "246810");
    ASSERT_NE(port, 0);
    ASSERT_EQ(client->connect(port, code), 0);
  }
  void connected() {
    connect();
    ASSERT_TRUE(client->wait_text("connected to host: E2E Host"));
    ASSERT_TRUE(host->wait_text("client connected: E2E Client (LAN/IP)"));
  }
  ~Pair() {
    tervin_disconnect(client->rt);
    tervin_stop_host(host->rt);
    tervin_runtime_destroy(client->rt);
    tervin_runtime_destroy(host->rt);
  }
};

struct SendRow {
  const char* name;
  std::function<int(RuntimeHandle*)> call;
  std::string event;  // what the peer's event callback receives
  // Calls with a faulty argument and the code each must give (checked without a session).
  std::vector<std::pair<std::function<int(RuntimeHandle*)>, int>> faults;
};

std::vector<SendRow> send_rows() {
  static const std::uint8_t img[] = {1, 2, 3};
  return {
      {"request_app_list", [](RuntimeHandle* r) { return tervin_request_app_list(r); },
       R"({"type":"list_apps_req","include_installed":false})", {}},
      {"request_app_list_ex", [](RuntimeHandle* r) { return tervin_request_app_list_ex(r, 1); },
       R"({"type":"list_apps_req","include_installed":true})", {}},
      {"send_app_list_json", [](RuntimeHandle* r) { return tervin_send_app_list_json(r, "[]"); },
       R"({"type":"list_apps_resp","apps":[]})",
       {{[](RuntimeHandle* r) { return tervin_send_app_list_json(r, nullptr); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_app_list_json(r, kBad); }, -2},
        {[](RuntimeHandle* r) { return tervin_send_app_list_json(r, "{}"); }, -3}}},
      {"start_remote_session", [](RuntimeHandle* r) { return tervin_start_remote_session(r, "com.demo", 3); },
       R"({"type":"start_session","bundle_id":"com.demo","window_id":3})",
       {{[](RuntimeHandle* r) { return tervin_start_remote_session(r, nullptr, 3); }, -1},
        {[](RuntimeHandle* r) { return tervin_start_remote_session(r, kBad, 3); }, -2}}},
      {"stop_remote_session", [](RuntimeHandle* r) { return tervin_stop_remote_session(r, 3); },
       R"({"type":"stop_session","window_id":3})", {}},
      {"send_window_topology_json", [](RuntimeHandle* r) { return tervin_send_window_topology_json(r, "[]"); },
       R"({"type":"window_topology","windows":[]})",
       {{[](RuntimeHandle* r) { return tervin_send_window_topology_json(r, nullptr); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_window_topology_json(r, kBad); }, -2},
        {[](RuntimeHandle* r) { return tervin_send_window_topology_json(r, "[{}]"); }, -3}}},
      {"send_resize_window", [](RuntimeHandle* r) { return tervin_send_resize_window(r, 2, 800, 600.5f); },
       R"({"type":"resize_window","window_id":2,"width":800.0,"height":600.5})", {}},
      {"request_keyframe", [](RuntimeHandle* r) { return tervin_request_keyframe(r, 9); },
       R"({"type":"request_keyframe","window_id":9})", {}},
      {"send_audio_control", [](RuntimeHandle* r) { return tervin_send_audio_control(r, 1, 0); },
       R"({"type":"audio_control","audio_enabled":true,"mute_host":false})", {}},
      {"send_stream_quality", [](RuntimeHandle* r) { return tervin_send_stream_quality(r, 1, 1920, 60, 8000, 1, 1); },
       R"({"type":"stream_quality","quality_mode":1,"max_long_edge":1920,"max_fps":60,"max_bitrate_kbps":8000,"prefer_hevc":false,"hevc_unsupported":true})",
       {}},
      {"send_mouse_event", [](RuntimeHandle* r) { return tervin_send_mouse_event(r, 7, 1.5f, 2, 255, 1, 2, 4); },
       R"({"type":"mouse","window_id":7,"normalized":false,"x":1.5,"y":2.0,"event_type":255,"button":1,"click_count":2,"modifiers":4})",
       {}},
      {"send_scroll_event", [](RuntimeHandle* r) { return tervin_send_scroll_event(r, 7, 1, 2, 0, -3, 1, 0); },
       R"({"type":"scroll","window_id":7,"normalized":false,"x":1.0,"y":2.0,"delta_x":0.0,"delta_y":-3.0,"is_continuous":true,"modifiers":0,"scroll_phase":0,"momentum_phase":0})",
       {}},
      {"send_scroll_event_phased",
       [](RuntimeHandle* r) { return tervin_send_scroll_event_phased(r, 7, 1, 2, 0, -3, 0, 1, 2, 3); },
       R"({"type":"scroll","window_id":7,"normalized":false,"x":1.0,"y":2.0,"delta_x":0.0,"delta_y":-3.0,"is_continuous":false,"modifiers":1,"scroll_phase":2,"momentum_phase":3})",
       {}},
      {"send_key_event", [](RuntimeHandle* r) { return tervin_send_key_event(r, 7, 65, 1, 0, 2); },
       R"({"type":"key","window_id":7,"key_code":65,"is_down":true,"is_repeat":false,"modifiers":2})", {}},
      {"send_text_commit", [](RuntimeHandle* r) { return tervin_send_text_commit(r, 7, "你好"); },
       R"({"type":"text_commit","window_id":7,"text":"你好"})",
       {{[](RuntimeHandle* r) { return tervin_send_text_commit(r, 7, nullptr); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_text_commit(r, 7, kBad); }, -2}}},
      {"send_clipboard_text", [](RuntimeHandle* r) { return tervin_send_clipboard_text(r, "h", "clip"); },
       R"({"type":"clipboard_sync","content_hash":"h","clip_kind":0,"text":"clip","mime_type":"text/plain","image_b64":""})",
       {{[](RuntimeHandle* r) { return tervin_send_clipboard_text(r, nullptr, "x"); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_clipboard_text(r, "h", nullptr); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_clipboard_text(r, kBad, kBad); }, -2},
        {[](RuntimeHandle* r) { return tervin_send_clipboard_text(r, "h", kBad); }, -3}}},
      {"send_clipboard_image", [](RuntimeHandle* r) { return tervin_send_clipboard_image(r, "h", kBad, img, 3); },
       R"({"type":"clipboard_sync","content_hash":"h","clip_kind":1,"text":"","mime_type":"image/png","image_b64":"AQID"})",
       {{[](RuntimeHandle* r) { return tervin_send_clipboard_image(r, "h", nullptr, nullptr, 3); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_clipboard_image(r, "h", nullptr, img, 0); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_clipboard_image(r, nullptr, nullptr, img, 3); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_clipboard_image(r, kBad, nullptr, img, 3); }, -2}}},
      {"send_notification",
       [](RuntimeHandle* r) { return tervin_send_notification(r, "app", nullptr, kBad, "body", 0); },
       R"({"type":"notification","app_bundle_id":"app","title":"","subtitle":"","body":"body","timestamp_ms":0})",
       {{[](RuntimeHandle* r) { return tervin_send_notification(r, nullptr, "t", "s", "b", 1); }, -1}}},
      {"send_badge_update", [](RuntimeHandle* r) { return tervin_send_badge_update(r, kBad, "3"); },
       R"({"type":"badge_update","app_bundle_id":"","badge_text":"3"})",
       {{[](RuntimeHandle* r) { return tervin_send_badge_update(r, nullptr, "3"); }, -1}}},
      {"send_cursor_update", [](RuntimeHandle* r) { return tervin_send_cursor_update(r, "arrow", nullptr, 5, 1, 2); },
       R"({"type":"cursor","kind":"arrow","hotspot_x":1.0,"hotspot_y":2.0})",
       {{[](RuntimeHandle* r) { return tervin_send_cursor_update(r, nullptr, nullptr, 0, 0, 0); }, -1},
        {[](RuntimeHandle* r) { return tervin_send_cursor_update(r, kBad, nullptr, 0, 0, 0); }, -2}}},
      {"send_mobile_viewport",
       [](RuntimeHandle* r) {
         return tervin_send_mobile_viewport(r, 1, 390, 844, 3, 1280, nullptr, 5, -1, 1, 2, 1, 0, 1, 30, 1);
       },
       R"({"type":"mobile_viewport","enabled":true,"canvas_width_pt":390.0,"canvas_height_pt":844.0,"device_pixel_ratio":3.0,"preferred_base_width":1280,"device_kind":"phone","target_window_id":5,"font_zoom_delta":-1,"has_default_zoom_override":true,"default_zoom_steps":2,"height_overflow_policy":1,"defer_restore_until_disconnect":false,"has_disconnect_grace_override":true,"disconnect_grace_secs":30,"force_restore_all":true})",
       {}},
      {"send_app_action", [](RuntimeHandle* r) { return tervin_send_app_action(r, 2, nullptr, 42, 5); },
       R"({"type":"app_action","action":2,"bundle_id":"","pid":42,"window_id":5})", {}},
      {"send_quenlor_ext", [](RuntimeHandle* r) { return tervin_send_quenlor_ext(r, kBad, nullptr); },
       R"({"type":"quenlor_ext","kind":"","payload_json":"{}"})",
       {{[](RuntimeHandle* r) { return tervin_send_quenlor_ext(r, nullptr, "{}"); }, -1}}},
  };
}

TEST(CAbiSession, EveryMessageExportChecksItsArgumentsAndArrivesAtThePeer) {
  Pair pair;
  const auto rows = send_rows();
  ASSERT_EQ(rows.size(), 23u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.call(nullptr), -1) << row.name;
    for (const auto& [call, code] : row.faults) EXPECT_EQ(call(pair.client->rt), code) << row.name;
    EXPECT_EQ(row.call(pair.client->rt), -3) << row.name << " without a session";
  }
  pair.connected();
  for (const auto& row : rows) {
    pair.host->clear();
    ASSERT_EQ(row.call(pair.client->rt), 0) << row.name;
    const std::string got = pair.host->wait_event(row.event.substr(0, row.event.find(',')));
    EXPECT_EQ(got, row.event) << row.name;
  }
}

TEST(CAbiSession, StatusTextsInOrderOnBothSidesAndDisconnect) {
  Pair pair;
  pair.connected();
  const std::string p = std::to_string(pair.port);
  EXPECT_EQ(pair.client->text_copy(),
            (std::vector<std::string>{"正在解析目标地址 127.0.0.1:" + p + "...",
                                      "正在向 127.0.0.1:" + p + " 发起 QUIC 加密握手与身份验证...",
                                      "connected to host: E2E Host"}));
  EXPECT_EQ(pair.host->text_copy(),
            (std::vector<std::string>{"host listening on port " + p, "client connected: E2E Client (LAN/IP)"}));
  tervin_disconnect(pair.client->rt);
  EXPECT_TRUE(pair.host->wait_text("client disconnected"));
  EXPECT_EQ(tervin_send_key_event(pair.client->rt, 1, 1, 1, 0, 0), -3);
  EXPECT_EQ(tervin_send_key_event(pair.host->rt, 1, 1, 1, 0, 0), -3);
}

TEST(CAbiSession, WrongCodesGiveBothSidesTheirTextsAndTheFifthLocks) {
  Pair pair;
  pair.port = pair.host->host(0, "246810");
  for (int i = 1; i <= 5; ++i) {
    pair.client->clear();
    ASSERT_EQ(pair.client->connect(pair.port, "111111"), 0);
    const std::string reason = i < 5 ? "设备代码不存在或访问密码错误" : "尝试次数过多，请稍后再试";
    EXPECT_TRUE(pair.client->wait_text("connect failed: " + reason)) << i;
    EXPECT_TRUE(pair.host->wait([&] {
      return std::count(pair.host->texts.begin(), pair.host->texts.end(), "accept error: " + reason) >= 1;
    })) << i;
  }
}

TEST(CAbiSession, RestartOnTheSamePortRetiresTheOldCodeAndStopFreesThePort) {
  Pair pair;
  const std::uint16_t port = pair.host->host(0, "246810");
  ASSERT_NE(port, 0);
  // Same fixed port, new code: the old listener is closed first.
  ASSERT_EQ(pair.host->host(port, "135790"), port);
  ASSERT_EQ(pair.client->connect(port, "246810"), 0);
  EXPECT_TRUE(pair.client->wait_text("connect failed: 设备代码不存在或访问密码错误"));
  pair.client->clear();
  ASSERT_EQ(pair.client->connect(port, "135790"), 0);
  EXPECT_TRUE(pair.client->wait_text("connected to host: E2E Host"));
  tervin_stop_host(pair.host->rt);
  EXPECT_TRUE(pair.client->wait([&] {
    for (const auto& t : pair.client->texts)
      if (t.starts_with("disconnected from host")) return true;
    return false;
  }));
  // The port is free as soon as the stop returns.
  ASSERT_EQ(pair.host->host(port, "135790"), port);
}

// Restarts on the running port while a session runs: every restart answers
// on the port at once, refusing the previous code, and the running session
// goes on. A restart whose bind fails leaves the running host as it was.
TEST(CAbiSession, RestartOnTheRunningPortKeepsListeningAndTheSession) {
  Pair pair;
  pair.connected();
  Peer* other = Peer::make("Second Client");
  const auto cut_off = [&] {
    for (const auto& t : pair.client->text_copy())
      if (t.starts_with("disconnected from host")) return true;
    return false;
  };
  std::string previous = "246810";
  for (int i = 0; i < 3; ++i) {
    const std::string code = "13579" + std::to_string(i);
    ASSERT_EQ(pair.host->host(pair.port, code), pair.port) << i;
    other->clear();
    ASSERT_EQ(other->connect(pair.port, previous), 0);
    EXPECT_TRUE(other->wait_text("connect failed: 设备代码不存在或访问密码错误")) << i;
    previous = code;
  }
  EXPECT_FALSE(cut_off());

  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("::"), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  pair.host->clear();
  EXPECT_EQ(pair.host->host(busy, "999999"), 0);
  EXPECT_TRUE(pair.host->wait([&] {
    for (const auto& t : pair.host->texts)
      if (t.starts_with("host bind error: ")) return true;
    return false;
  }));
  EXPECT_FALSE(cut_off());
  other->clear();
  ASSERT_EQ(other->connect(pair.port, previous), 0);
  EXPECT_TRUE(other->wait_text("connected to host: E2E Host"));
  tervin_disconnect(other->rt);
  tervin_runtime_destroy(other->rt);
}

// A message too large for one frame is refused at the export; nothing reaches the peer.
TEST(CAbiSession, AMessageThatCannotBeFramedIsRefused) {
  Pair pair;
  pair.connected();
  const std::string huge(17u << 20, 'a');
  EXPECT_EQ(tervin_send_clipboard_text(pair.client->rt, "big", huge.c_str()), -4);
  ASSERT_EQ(tervin_send_clipboard_text(pair.client->rt, "small", "x"), 0);
  EXPECT_NE(pair.host->wait_event(R"("content_hash":"small")"), "");
  std::lock_guard lk(pair.host->mu);
  for (const auto& e : pair.host->events) EXPECT_EQ(e.find(R"("content_hash":"big")"), std::string::npos);
}

TEST(CAbiSession, HostCodeBufferRules) {
  Peer* h = Peer::make("Codes");
  char buf[16] = "  4711  ";
  const auto port = tervin_start_host(h->rt, 0, buf, sizeof buf, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(port, 0);
  EXPECT_STREQ(buf, "4711");
  char six[6] = {};
  ASSERT_NE(tervin_start_host(h->rt, 0, six, sizeof six, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(six[0], 0);  // a new six-digit code needs 7 bytes
  char seven[7] = {};
  ASSERT_NE(tervin_start_host(h->rt, 0, seven, sizeof seven, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::strlen(seven), 6u);
  EXPECT_EQ(tervin_start_host_with_modes(h->rt, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(tervin_start_host(nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
  tervin_stop_host(h->rt);
  char* json = tervin_get_identity_json(h->rt);
  ASSERT_NE(json, nullptr);
  EXPECT_NE(std::string(json).find("\"coord_status\":\"已停止\""), std::string::npos);
  tervin_free_string(json);
  tervin_runtime_destroy(h->rt);
}

TEST(CAbiSession, FileBlobsWithProgressAndCancel) {
  Pair pair;
  pair.connected();
  const auto path = pair.client->dir / "blob.bin";
  {
    std::ofstream f(path, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) f << chunk;
  }
  EXPECT_EQ(tervin_send_file_blob(nullptr, 1, 0, 0, "a", "b", "c"), -1);
  EXPECT_EQ(tervin_send_file_blob(pair.client->rt, 1, 0, 0, kBad, "b", "c"), -2);
  EXPECT_EQ(tervin_send_file_blob(pair.client->rt, 1, 0, 0, "a", kBad, "c"), -3);
  EXPECT_EQ(tervin_send_file_blob(pair.client->rt, 1, 0, 0, "a", "b", kBad), -4);
  EXPECT_EQ(tervin_cancel_file_blob(nullptr), -1);
  EXPECT_EQ(tervin_cancel_file_blob(kBad), -2);

  ASSERT_EQ(tervin_send_file_blob(pair.client->rt, 4, 1.5f, -2.0f, "e2e-ok", "blob.bin", path.c_str()), 0);
  const std::string drop = pair.host->wait_event("\"type\":\"file_drop\"");
  ASSERT_FALSE(drop.empty());
  EXPECT_NE(drop.find("\"blob_id\":\"e2e-ok\""), std::string::npos);
  EXPECT_NE(drop.find("\"x\":1.5,\"y\":-2.0"), std::string::npos);
  EXPECT_NE(drop.find("\"total_bytes\":4194304"), std::string::npos);
  EXPECT_NE(pair.host->wait_event("\"transfer_state\":1"), "");

  // The receiving side cancels by id; its transfer ends with state 3.
  ASSERT_EQ(tervin_cancel_file_blob("e2e-cancel"), 0);
  ASSERT_EQ(tervin_send_file_blob(pair.client->rt, 4, 0, 0, "e2e-cancel", "c.bin", path.c_str()), 0);
  const std::string cancelled = pair.host->wait_event("\"transfer_state\":3");
  EXPECT_NE(cancelled.find("\"blob_id\":\"e2e-cancel\""), std::string::npos) << cancelled;

  tervin_disconnect(pair.client->rt);
  EXPECT_EQ(tervin_send_file_blob(pair.client->rt, 1, 0, 0, "a", "b", path.c_str()), -5);
}

// The sender reads the file ahead in pieces and the receiver writes behind
// in pieces: sizes around a piece (256 KiB) and several pieces with a tail
// must arrive byte for byte.
TEST(CAbiSession, FileBlobsArriveByteForByteAroundPieceBoundaries) {
  Pair pair;
  pair.connected();
  const std::uint64_t piece = 256 * 1024;
  const std::uint64_t sizes[] = {0, 1, piece - 1, piece, piece + 1, 13 * piece + 4097};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::uint64_t size = sizes[i];
    SCOPED_TRACE(size);
    const auto path = pair.client->dir / ("sized-" + std::to_string(i) + ".bin");
    {
      std::ofstream f(path, std::ios::binary);
      tervin::testing::Pattern pat(size, 11 + i);
      std::vector<std::uint8_t> buf(65'536);
      for (std::size_t n; (n = pat(buf.data(), buf.size())) != 0;)
        f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    }
    const std::string id = "sized-" + std::to_string(i);
    ASSERT_EQ(tervin_send_file_blob(pair.client->rt, 2, 0, 0, id.c_str(), "sized.bin", path.c_str()), 0);
    const std::string drop = pair.host->wait_event("\"type\":\"file_drop\",\"window_id\":2,\"x\":0.0,\"y\":0.0,\"blob_id\":\"" + id + "\"");
    ASSERT_FALSE(drop.empty());
    const std::string key = "\"local_path\":\"";
    const auto at = drop.find(key);
    ASSERT_NE(at, std::string::npos) << drop;
    const std::filesystem::path stored = drop.substr(at + key.size(), drop.find('"', at + key.size()) - at - key.size());
    EXPECT_EQ(tervin::testing::sha256_of_file(stored), tervin::testing::sha256_of_pattern(size, 11 + i));
    std::filesystem::remove_all(stored.parent_path());
  }
}

TEST(CAbiSession, VideoWithCongestionHintsAndAudioAtTheLimits) {
  Pair pair;
  pair.connected();
  RuntimeHandle* h = pair.host->rt;
  std::vector<std::uint8_t> frame(200'000, 7);
  EXPECT_EQ(tervin_send_video_frame(h, 0, 0, 1, 0, 1, 1, nullptr, 0), -1);
  EXPECT_EQ(tervin_send_video_frame(h, 3, 0, 1, 0, 1, 1, frame.data(), 1), -2);
  EXPECT_EQ(tervin_send_audio_frame(h, 1, 0, 0, 0, 0, frame.data(), 65'536), -1);
  EXPECT_EQ(tervin_send_audio_frame(h, 4, 0, 0, 0, 0, frame.data(), 1), -2);
  int32_t budget = 99;
  EXPECT_EQ(tervin_video_encode_budget(h, 1, nullptr), -1);
  EXPECT_GE(tervin_video_encode_budget(h, 1, &budget), 0);
  EXPECT_EQ(tervin_update_host_diag_state(h, 1, 0, 1, 1, 1), 0);

  ASSERT_EQ(tervin_send_audio_frame(h, 1, 2, 3, 4, 5, frame.data(), 1), 0);
  ASSERT_EQ(tervin_send_audio_frame(h, 3, 2, 3, 4, 5, frame.data(), 65'535), 0);
  EXPECT_TRUE(pair.client->wait([&] { return pair.client->audio.size() >= 2; }));

  // A burst far beyond what the pacer lets through drops frames and gives hints.
  int accepted = 0, dropped = 0;
  for (int i = 0; i < 400; ++i) {
    const int r = tervin_send_video_frame(h, 1, i == 0 ? 1 : 0, 1, static_cast<uint64_t>(i), 1920, 1080,
                                          frame.data(), frame.size());
    (r == 0 ? accepted : dropped) += 1;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(dropped, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  for (int i = 0; i < 400; ++i)
    tervin_send_video_frame(h, 1, 0, 1, static_cast<uint64_t>(i), 1920, 1080, frame.data(), frame.size());
  std::size_t hints = 0;
  {
    std::lock_guard lk(pair.host->mu);
    for (const auto& e : pair.host->events) hints += e == R"({"type":"congestion_hint","window_id":1})";
  }
  EXPECT_EQ(hints, 2u);
  EXPECT_TRUE(pair.client->wait([&] { return !pair.client->video.empty(); }));
  std::lock_guard lk(pair.client->mu);
  EXPECT_EQ(pair.client->video[0].w, 1920);
  EXPECT_EQ(pair.client->video[0].data, frame);
  ASSERT_GE(pair.client->audio.size(), 2u);
  EXPECT_EQ(pair.client->audio[0].size(), 1u);
  EXPECT_EQ(pair.client->audio[1].size(), 65'535u);
}

}  // namespace
}  // namespace tervin::e2e
