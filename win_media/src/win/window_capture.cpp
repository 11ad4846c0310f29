// Window capture: PrintWindow into a GDI capture slot, behind the run-time
// binding of the Windows.Graphics.Capture entry points.
#include <mutex>
#include <vector>

#include "capture_logic.h"
#include "quenlor_win_media.h"
#include "win_internal.h"

namespace tervin::win_media::win {

namespace {

struct WindowCaptureState {
  bool bound = false;
  bool available = false;
  HMODULE combase = nullptr;
  HMODULE d3d11 = nullptr;
  FARPROC ro_initialize = nullptr;
  FARPROC ro_get_activation_factory = nullptr;
  FARPROC windows_create_string_reference = nullptr;
  FARPROC create_d3d11_device_from_dxgi = nullptr;
  std::vector<std::uint8_t> frame_bytes;
  std::uint64_t cached_hash = 0;
  bool has_cached_frame = false;
  std::uint64_t last_use_ms = 0;
};

std::mutex g_wgc_mutex;
WindowCaptureState g_wgc;
int g_binding_attempts = 0;

void release_wgc_state() {
  g_wgc.has_cached_frame = false;
  g_wgc.cached_hash = 0;
  g_wgc.frame_bytes.clear();
}

// Internal codes -10..-19 never leave the export; any of them sends the call
// to PrintWindow.
std::int32_t capture_window_wgc(HWND window, std::int32_t width, std::int32_t height,
                                std::int32_t buf_len) {
  if (window == nullptr) return -1;
  if (!buffer_holds_frame(buf_len, width, height)) return -2;
  std::lock_guard lock(g_wgc_mutex);
  g_wgc.last_use_ms = now_ms();
  if (!g_wgc.bound) {
    g_wgc.bound = true;
    ++g_binding_attempts;
    g_wgc.combase = LoadLibraryW(L"combase.dll");
    g_wgc.d3d11 = LoadLibraryW(L"d3d11.dll");
    if (g_wgc.combase != nullptr && g_wgc.d3d11 != nullptr) {
      g_wgc.ro_initialize = GetProcAddress(g_wgc.combase, "RoInitialize");
      g_wgc.ro_get_activation_factory = GetProcAddress(g_wgc.combase, "RoGetActivationFactory");
      g_wgc.windows_create_string_reference = GetProcAddress(g_wgc.combase, "WindowsCreateStringReference");
      g_wgc.create_d3d11_device_from_dxgi = GetProcAddress(g_wgc.d3d11, "CreateDirect3D11DeviceFromDXGIDevice");
    }
    g_wgc.available = g_wgc.ro_initialize && g_wgc.ro_get_activation_factory &&
                      g_wgc.windows_create_string_reference && g_wgc.create_d3d11_device_from_dxgi;
  }
  // The capture session itself is not built yet: every call is served by
  // PrintWindow, as on a system without Windows.Graphics.Capture.
  return -10;
}

}  // namespace

bool trim_window_capture(std::uint32_t idle_ms) {
  std::lock_guard lock(g_wgc_mutex);
  if (younger_than(now_ms(), g_wgc.last_use_ms, idle_ms)) return true;
  release_wgc_state();
  std::vector<std::uint8_t>().swap(g_wgc.frame_bytes);
  return false;
}

void release_window_capture_at_unload() {
  std::lock_guard lock(g_wgc_mutex);
  release_wgc_state();
  std::vector<std::uint8_t>().swap(g_wgc.frame_bytes);
}

int window_capture_binding_attempts() {
  std::lock_guard lock(g_wgc_mutex);
  return g_binding_attempts;
}

}  // namespace tervin::win_media::win

using namespace tervin::win_media;
using namespace tervin::win_media::win;

extern "C" QL_WIN_API int32_t ql_win_capture_window_bgra(QlWindow window, uint8_t* buf, int32_t buf_len,
                                                         int32_t* out_width, int32_t* out_height,
                                                         uint64_t* hash_inout) {
  HWND hwnd = static_cast<HWND>(window);
  if (buf == nullptr || hwnd == nullptr || out_width == nullptr || out_height == nullptr) return -1;
  if (!IsWindow(hwnd)) return -7;
  if (IsIconic(hwnd)) return -6;
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return -3;
  const std::int64_t w64 = static_cast<std::int64_t>(r.right) - r.left;
  const std::int64_t h64 = static_cast<std::int64_t>(r.bottom) - r.top;
  if (h64 <= 0 || w64 <= 0 || w64 > INT32_MAX || h64 > INT32_MAX) return -4;
  const auto width = static_cast<std::int32_t>(w64);
  const auto height = static_cast<std::int32_t>(h64);
  *out_width = width;
  *out_height = height;
  if (buf_len / 4 < w64 * h64) return -2;
  if (!secure_desktop_active()) {
    const std::int32_t wr = capture_window_wgc(hwnd, width, height, buf_len);
    if (wr == 0 || wr == 1) return wr;
  }
  HDC dc = GetWindowDC(hwnd);
  if (dc == nullptr) return -5;
  const std::int32_t res = capture_gdi_into_slot(dc, width, height, buf, buf_len, true, hwnd, hash_inout);
  ReleaseDC(hwnd, dc);
  if (res == 0 || res == 1) {
    *out_width = width;
    *out_height = height;
  }
  return res;
}
