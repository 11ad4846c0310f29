// Input injection through SendInput on the current input desktop.
#include <mutex>
#include <string>
#include <vector>

#include "input_logic.h"
#include "quenlor_win_media.h"
#include "win_internal.h"

namespace tervin::win_media::win {
namespace {

std::mutex g_scroll_mutex;
ScrollRemainders g_scroll;

void send_mouse(DWORD flags, LONG dx, LONG dy, DWORD data) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  SendInput(1, &in, sizeof(INPUT));
}

void send_wheel(DWORD flag, std::int32_t amount) {
  send_mouse(flag, 0, 0, static_cast<DWORD>(amount));
}

void send_key(std::uint16_t vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof(INPUT));
}

std::int32_t inject_mouse(HWND window, float x, float y, std::int32_t action, std::int32_t button) {
  InputDesktopGuard guard;
  RECT r{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (window != nullptr) {
    if (!IsWindow(window) || !GetWindowRect(window, &r)) return -1;
    if (action == 1) SetForegroundWindow(window);
  }
  const AxisSpan ax{r.left, r.right - r.left, GetSystemMetrics(SM_XVIRTUALSCREEN),
                    GetSystemMetrics(SM_CXVIRTUALSCREEN)};
  const AxisSpan ay{r.top, r.bottom - r.top, GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  send_mouse(mouse_flags(action, button), absolute_coordinate(ax, x), absolute_coordinate(ay, y), 0);
  return 0;
}

}  // namespace
}  // namespace tervin::win_media::win

using namespace tervin::win_media;
using namespace tervin::win_media::win;

extern "C" {

QL_WIN_API int32_t ql_win_inject_mouse(QlWindow window, float x, float y, int32_t action, int32_t button) {
  return inject_mouse(static_cast<HWND>(window), x, y, action, button);
}

QL_WIN_API int32_t ql_win_inject_scroll(QlWindow window, float x, float y, float dx, float dy) {
  if (inject_mouse(static_cast<HWND>(window), x, y, 0, 0) != 0) return -1;
  std::int32_t amount = 0;
  if (wheel_amount(dy, amount)) send_wheel(MOUSEEVENTF_WHEEL, amount);
  if (wheel_amount(dx, amount)) send_wheel(MOUSEEVENTF_HWHEEL, amount);
  return 0;
}

QL_WIN_API int32_t ql_win_inject_scroll_phased(QlWindow window, float x, float y, float dx, float dy,
                                               int32_t precise, int32_t /*reserved*/, int32_t phase) {
  InputDesktopGuard guard;
  if (inject_mouse(static_cast<HWND>(window), x, y, 0, 0) != 0) return -1;
  ScrollAmounts amounts;
  {
    std::lock_guard lock(g_scroll_mutex);
    amounts = phased_scroll(g_scroll, dx, dy, precise != 0, phase);
  }
  if (amounts.vertical != 0) send_wheel(MOUSEEVENTF_WHEEL, amounts.vertical);
  if (amounts.horizontal != 0) send_wheel(MOUSEEVENTF_HWHEEL, amounts.horizontal);
  return 0;
}

QL_WIN_API int32_t ql_win_inject_key(QlWindow window, int32_t mac_key_code, int32_t down,
                                     int32_t /*reserved*/, int32_t modifiers) {
  InputDesktopGuard guard;
  HWND hwnd = static_cast<HWND>(window);
  if (hwnd != nullptr) {
    if (!IsWindow(hwnd)) return -1;
    if (down != 0) SetForegroundWindow(hwnd);
  }
  for (const KeyStep& step : key_steps(map_mac_keycode_to_vk(mac_key_code), down != 0, modifiers)) {
    send_key(step.vk, step.up);
  }
  return 0;
}

QL_WIN_API int32_t ql_win_inject_text(QlWindow window, const char* utf8) {
  if (utf8 == nullptr || utf8[0] == '\0') return 0;
  InputDesktopGuard guard;
  HWND hwnd = static_cast<HWND>(window);
  if (hwnd != nullptr) {
    if (!IsWindow(hwnd)) return -1;
    SetForegroundWindow(hwnd);
  }
  try {
    const std::string text(utf8);
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return 0;
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return 0;
    std::u16string units(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        reinterpret_cast<wchar_t*>(units.data()), n);
    std::vector<INPUT> inputs;
    for (const UnicodeKey& k : unicode_key_list(units)) {
      INPUT in{};
      in.type = INPUT_KEYBOARD;
      in.ki.wScan = k.unit;
      in.ki.dwFlags = KEYEVENTF_UNICODE | (k.up ? KEYEVENTF_KEYUP : 0);
      inputs.push_back(in);
    }
    if (!inputs.empty()) SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  } catch (...) {
    // Out of memory for a huge text: nothing is injected.
  }
  return 0;
}

}  // extern "C"
