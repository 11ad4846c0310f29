// The built DLL as the desktop application sees it: loaded with LoadLibraryW,
// every export resolved by name, each one's argument checks called through
// the resolved pointer, then unloaded with FreeLibrary while a loopback
// capture thread object still exists.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <atomic>

#include "fake_h264_encoder.h"  // strmif.h before the audio headers, which clash with it otherwise
#include "fake_audio_client.h"
#include "quenlor_win_media.h"

namespace {

const char* const kExports[] = {
    "ql_win_capture_desktop_bgra", "ql_win_trim_capture_cache", "ql_win_is_secure_desktop_active",
    "ql_win_encoder_create", "ql_win_encoder_set_bitrate", "ql_win_encoder_destroy",
    "ql_win_encoder_encode_bgra", "ql_win_inject_mouse", "ql_win_inject_scroll",
    "ql_win_inject_scroll_phased", "ql_win_inject_key", "ql_win_inject_text",
    "ql_win_capture_window_bgra", "ql_win_list_windows", "ql_win_get_foreground_hwnd",
    "ql_win_get_window_placement_info", "ql_win_set_window_rect", "ql_win_resize_window",
    "ql_win_set_topmost", "ql_win_send_sas", "ql_win_lock_workstation", "ql_win_set_keep_awake",
    "ql_win_audio_start_loopback", "ql_win_audio_stop",
};

template <typename F>
F get(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

#define QL(name) get<decltype(&name)>(dll, #name)

void no_op_callback(void*, int32_t, uint32_t, int64_t, const int16_t*, int32_t) {}

TEST(DllAbi, LoadResolveCheckArgumentsAndUnload) {
  HMODULE dll = LoadLibraryW(L"quenlor_win_media.dll");
  ASSERT_NE(dll, nullptr) << GetLastError();
  for (const char* name : kExports) EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;

  const HWND stale = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ffe1234));
  std::vector<uint8_t> buf(64);
  int32_t w = -1, h = -1, len = 7, key = 7;
  uint64_t hash = 0;

  // Desktop capture: nulls first; a buffer of 0 bytes is too small.
  EXPECT_EQ(QL(ql_win_capture_desktop_bgra)(nullptr, 64, &w, &h, &hash), -1);
  EXPECT_EQ(QL(ql_win_capture_desktop_bgra)(buf.data(), 64, nullptr, &h, &hash), -1);
  EXPECT_EQ(QL(ql_win_capture_desktop_bgra)(buf.data(), 64, &w, nullptr, &hash), -1);
  EXPECT_EQ(QL(ql_win_capture_desktop_bgra)(buf.data(), 0, &w, &h, nullptr), -2);
  EXPECT_EQ(QL(ql_win_capture_desktop_bgra)(buf.data(), -5, &w, &h, &hash), -2);
  EXPECT_EQ(QL(ql_win_trim_capture_cache)(0), 0);
  EXPECT_EQ(QL(ql_win_is_secure_desktop_active)(), 0);

  // Encoder: no H.264 encoder transform is registered in this process yet.
  EXPECT_EQ(QL(ql_win_encoder_create)(640, 480, 30, 2000), nullptr);
  EXPECT_EQ(QL(ql_win_encoder_set_bitrate)(nullptr, 1000), -1);
  QL(ql_win_encoder_destroy)(nullptr);
  EXPECT_EQ(QL(ql_win_encoder_encode_bgra)(nullptr, buf.data(), 16, 16, 0, 0, buf.data(), 64, &len, &key), -1);

  // Input: a handle that is not a window; empty text is fine before anything.
  EXPECT_EQ(QL(ql_win_inject_mouse)(stale, 0.5f, 0.5f, 1, 0), -1);
  EXPECT_EQ(QL(ql_win_inject_scroll)(stale, 0.5f, 0.5f, 0, 1), -1);
  EXPECT_EQ(QL(ql_win_inject_scroll_phased)(stale, 0.5f, 0.5f, 0, 1, 1, 0, 1), -1);
  EXPECT_EQ(QL(ql_win_inject_key)(stale, 0x00, 1, 0, 0), -1);
  EXPECT_EQ(QL(ql_win_inject_text)(stale, "x"), -1);
  EXPECT_EQ(QL(ql_win_inject_text)(stale, nullptr), 0);
  EXPECT_EQ(QL(ql_win_inject_text)(stale, ""), 0);

  // Window capture and control.
  EXPECT_EQ(QL(ql_win_capture_window_bgra)(nullptr, buf.data(), 64, &w, &h, &hash), -1);
  EXPECT_EQ(QL(ql_win_capture_window_bgra)(stale, nullptr, 64, &w, &h, &hash), -1);
  EXPECT_EQ(QL(ql_win_capture_window_bgra)(stale, buf.data(), 64, nullptr, &h, &hash), -1);
  EXPECT_EQ(QL(ql_win_capture_window_bgra)(stale, buf.data(), 64, &w, &h, &hash), -7);
  char text[8];
  EXPECT_EQ(QL(ql_win_list_windows)(nullptr, 100), -1);
  EXPECT_EQ(QL(ql_win_list_windows)(text, 2), -1);
  EXPECT_GE(QL(ql_win_list_windows)(text, 3), -2);
  EXPECT_EQ(QL(ql_win_get_window_placement_info)(stale, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(QL(ql_win_set_window_rect)(stale, 0, 0, 100, 100, 1), -1);
  EXPECT_EQ(QL(ql_win_resize_window)(stale, 100, 100), -1);
  EXPECT_EQ(QL(ql_win_set_topmost)(stale, 1), -1);
  EXPECT_EQ(QL(ql_win_set_keep_awake)(1), 0);
  EXPECT_EQ(QL(ql_win_set_keep_awake)(0), 0);
  (void)QL(ql_win_get_foreground_hwnd)();

  // Loopback: null callback refused; a started capture (its set-up fails
  // without a sound device, so the thread ends by itself) stays a thread
  // object until stop or unload.
  EXPECT_EQ(QL(ql_win_audio_start_loopback)(nullptr, nullptr), -1);
  QL(ql_win_audio_stop)();  // without start: returns at once
  EXPECT_EQ(QL(ql_win_audio_start_loopback)(no_op_callback, nullptr), 0);
  EXPECT_EQ(QL(ql_win_audio_start_loopback)(no_op_callback, nullptr), 0);  // restart
  QL(ql_win_audio_stop)();
  EXPECT_EQ(QL(ql_win_audio_start_loopback)(no_op_callback, nullptr), 0);

  // An asynchronous encoder left alive, with its event callback armed.
  using namespace tervin::win_media::testing;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  MFStartup(MF_VERSION, MFSTARTUP_FULL);
  g_fake_script = FakeEncoderScript{};
  g_fake_script.async = true;
  FakeEncoderRegistration reg;
  ASSERT_TRUE(reg.ok());
  EncoderInstance* enc = QL(ql_win_encoder_create)(64, 48, 30, 1000);
  ASSERT_NE(enc, nullptr);
  std::vector<uint8_t> frame(4 * 64 * 48), out(1 << 16);
  EXPECT_EQ(QL(ql_win_encoder_encode_bgra)(enc, frame.data(), 64, 48, 0, 0, out.data(),
                                           static_cast<int32_t>(out.size()), &len, &key),
            0);
  EXPECT_GT(len, 0);
  EXPECT_EQ(QL(ql_win_encoder_set_bitrate)(enc, 500), 0);

  EXPECT_TRUE(FreeLibrary(dll));
  // The capture thread holds the library until it has ended; then the
  // library unloads from the thread's own exit.
  bool unloaded = false;
  for (int i = 0; i < 500 && !unloaded; ++i) {
    unloaded = GetModuleHandleW(L"quenlor_win_media.dll") == nullptr;
    if (!unloaded) Sleep(10);
  }
  EXPECT_TRUE(unloaded);
  {
    std::lock_guard lock(g_fake_record.mutex);
    EXPECT_TRUE(g_fake_record.shut_down) << "the unload ended the live encoder";
  }
  Sleep(50);  // a thread or callback left in unloaded code would crash the process here
  MFShutdown();
  CoUninitialize();
}

std::atomic<int> g_delivered{0};
void count_block(void*, int32_t, uint32_t, int64_t, const int16_t*, int32_t) { ++g_delivered; }

template <typename Pred>
bool wait_for(Pred pred, int ms) {
  for (int i = 0; i < ms / 5 && !pred(); ++i) Sleep(5);
  return pred();
}

TEST(DllAbi, FreeLibraryWhileTheCaptureThreadDelivers) {
  HMODULE dll = LoadLibraryW(L"quenlor_win_media_probe.dll");
  ASSERT_NE(dll, nullptr) << GetLastError();
  const auto set_factory =
      get<void (*)(HRESULT (*)(IAudioClient**))>(dll, "ql_probe_set_audio_client_factory");
  ASSERT_NE(set_factory, nullptr);
  set_factory(tervin::win_media::testing::fake_factory);
  const auto stop = QL(ql_win_audio_stop);
  ASSERT_EQ(QL(ql_win_audio_start_loopback)(count_block, nullptr), 0);
  ASSERT_TRUE(wait_for([] { return g_delivered.load() > 0; }, 3000));

  // The running capture thread holds the library (DllMain may not join it):
  // FreeLibrary leaves it mapped, and the thread goes on in mapped code.
  EXPECT_TRUE(FreeLibrary(dll));
  const int before = g_delivered.load();
  EXPECT_TRUE(wait_for([&] { return g_delivered.load() > before; }, 3000));
  EXPECT_EQ(GetModuleHandleW(L"quenlor_win_media_probe.dll"), dll);
  // An application that loads it again and stops the capture first can then
  // unload it: the thread's exit has dropped its reference.
  ASSERT_EQ(LoadLibraryW(L"quenlor_win_media_probe.dll"), dll);
  stop();
  const int after = g_delivered.load();
  EXPECT_TRUE(FreeLibrary(dll));
  EXPECT_EQ(GetModuleHandleW(L"quenlor_win_media_probe.dll"), nullptr);
  Sleep(50);
  EXPECT_EQ(g_delivered.load(), after);
}

}  // namespace
