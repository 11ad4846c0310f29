// Window list and window control, the secure attention sequence, the
// workstation lock and keep-awake.
#include <dwmapi.h>

#include <cstring>
#include <string>

#include "quenlor_win_media.h"
#include "text_utils.h"
#include "win_internal.h"
#include "window_logic.h"

namespace tervin::win_media::win {
namespace {

std::string app_name_of_process(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::string(kUnknownAppName);
  wchar_t path[260];
  DWORD size = 260;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  if (!ok) return std::string(kUnknownAppName);
  const std::u16string name =
      app_name_from_image_path(std::u16string_view(reinterpret_cast<const char16_t*>(path), size));
  return utf16_to_utf8(name);
}

struct ListContext {
  std::string text = "[";
  bool first = true;
  DWORD own_pid = GetCurrentProcessId();
};

BOOL CALLBACK list_one(HWND hwnd, LPARAM param) {
  auto& ctx = *reinterpret_cast<ListContext*>(param);
  try {
    WindowFacts f;
    f.visible = IsWindowVisible(hwnd) != FALSE;
    f.iconic = IsIconic(hwnd) != FALSE;
    if (!f.visible || f.iconic) return TRUE;
    DWORD cloaked = 0;
    f.cloak_known = SUCCEEDED(DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &cloaked, sizeof cloaked));
    f.cloaked = cloaked != 0;
    RECT r{};
    f.has_rect = GetWindowRect(hwnd, &r) != FALSE;
    f.width = r.right - r.left;
    f.height = r.bottom - r.top;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    f.pid = pid;
    const int len = GetWindowTextLengthW(hwnd);
    if (len > 0) {
      std::u16string title(static_cast<std::size_t>(len) + 1, u'\0');
      const int got = GetWindowTextW(hwnd, reinterpret_cast<wchar_t*>(title.data()), len + 1);
      title.resize(static_cast<std::size_t>(got > 0 ? got : 0));
      f.title = std::move(title);
    }
    if (!window_listed(f, ctx.own_pid)) return TRUE;
    WindowListEntry e;
    e.window_id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd));
    e.app_name = app_name_of_process(pid);
    e.title = utf16_to_utf8(title_before_nul(f.title));
    append_window_json(ctx.text, e, ctx.first);
    ctx.first = false;
  } catch (...) {
    // Out of memory: this window is skipped.
  }
  return TRUE;
}

std::int32_t set_pos(HWND hwnd, HWND after, int x, int y, int w, int h, UINT flags) {
  return SetWindowPos(hwnd, after, x, y, w, h, flags) ? 0 : -2;
}

}  // namespace
}  // namespace tervin::win_media::win

using namespace tervin::win_media;
using namespace tervin::win_media::win;

extern "C" {

QL_WIN_API int32_t ql_win_list_windows(char* buf, int32_t buf_len) {
  if (buf == nullptr || buf_len < 3) return -1;
  try {
    ListContext ctx;
    EnumWindows(list_one, reinterpret_cast<LPARAM>(&ctx));
    ctx.text += ']';
    const std::int32_t r = window_list_result(false, buf_len, ctx.text.size());
    if (r >= 0) {
      std::memcpy(buf, ctx.text.data(), ctx.text.size());
      buf[ctx.text.size()] = '\0';
    }
    return r;
  } catch (...) {
    return -2;  // the text could not be built: the caller's buffer is untouched
  }
}

QL_WIN_API QlWindow ql_win_get_foreground_hwnd(void) { return GetForegroundWindow(); }

QL_WIN_API int32_t ql_win_get_window_placement_info(QlWindow window, int32_t* x, int32_t* y, int32_t* width,
                                                    int32_t* height, int32_t* minimized, int32_t* maximized,
                                                    int32_t* work_x, int32_t* work_y, int32_t* work_width,
                                                    int32_t* work_height) {
  HWND hwnd = static_cast<HWND>(window);
  if (!IsWindow(hwnd)) return -1;
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return -2;
  auto put = [](int32_t* p, LONG v) {
    if (p != nullptr) *p = v;
  };
  put(x, r.left);
  put(y, r.top);
  put(width, r.right - r.left);
  put(height, r.bottom - r.top);
  put(minimized, IsIconic(hwnd) ? 1 : 0);
  put(maximized, IsZoomed(hwnd) ? 1 : 0);
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  HMONITOR mon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  if (mon != nullptr && GetMonitorInfoW(mon, &mi)) work = mi.rcWork;
  put(work_x, work.left);
  put(work_y, work.top);
  put(work_width, work.right - work.left);
  put(work_height, work.bottom - work.top);
  return 0;
}

QL_WIN_API int32_t ql_win_set_window_rect(QlWindow window, int32_t x, int32_t y, int32_t width, int32_t height,
                                          int32_t restore_first) {
  HWND hwnd = static_cast<HWND>(window);
  if (!IsWindow(hwnd)) return -1;
  if (restore_first != 0 && (IsIconic(hwnd) || IsZoomed(hwnd))) ShowWindow(hwnd, SW_RESTORE);
  const WindowSize s = clamp_window_size(width, height);
  return set_pos(hwnd, nullptr, x, y, s.width, s.height, SWP_NOACTIVATE | SWP_NOZORDER);
}

QL_WIN_API int32_t ql_win_resize_window(QlWindow window, int32_t width, int32_t height) {
  HWND hwnd = static_cast<HWND>(window);
  if (!IsWindow(hwnd)) return -1;
  const WindowSize s = clamp_window_size(width, height);
  return set_pos(hwnd, nullptr, 0, 0, s.width, s.height, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
}

QL_WIN_API int32_t ql_win_set_topmost(QlWindow window, int32_t topmost) {
  HWND hwnd = static_cast<HWND>(window);
  if (!IsWindow(hwnd)) return -1;
  return set_pos(hwnd, topmost != 0 ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
}

QL_WIN_API int32_t ql_win_send_sas(void) {
  HMODULE sas = LoadLibraryW(L"sas.dll");
  if (sas == nullptr) return -1;
  using SendSasFn = void(WINAPI*)(BOOL);
  const auto send = reinterpret_cast<SendSasFn>(reinterpret_cast<void*>(GetProcAddress(sas, "SendSAS")));
  if (send == nullptr) {
    FreeLibrary(sas);
    return -2;
  }
  send(FALSE);
  FreeLibrary(sas);
  return 0;
}

QL_WIN_API int32_t ql_win_lock_workstation(void) { return LockWorkStation() ? 0 : -1; }

QL_WIN_API int32_t ql_win_set_keep_awake(int32_t on) {
  SetThreadExecutionState(on != 0 ? (ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
  return 0;
}

}  // extern "C"
