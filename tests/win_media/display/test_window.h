// A borderless top-level test window painted in known colours that records
// the input messages it receives. Used by the display tests (wine + Xvfb).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tervin::win_media::testing {

// Background colour, and a second colour in the rectangle `mark`.
inline constexpr COLORREF kBackground = RGB(200, 30, 40);
inline constexpr COLORREF kMarkColour = RGB(10, 220, 90);

struct InputRecord {
  UINT message;
  int x, y;          // client coordinates (button messages)
  int delta;         // wheel delta
  WPARAM wparam;
  bool ctrl_down;    // GetKeyState(VK_CONTROL) < 0 while handling
  bool shift_down;
};

class TestWindow {
 public:
  TestWindow(int x, int y, int w, int h, const wchar_t* title = L"tervin test window", DWORD style = WS_POPUP) {
    static const ATOM atom = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &TestWindow::proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TervinTestWindow";
      wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
      return RegisterClassW(&wc);
    }();
    (void)atom;
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, L"TervinTestWindow", title, style | WS_VISIBLE, x, y, w, h, nullptr,
                            nullptr, GetModuleHandleW(nullptr), this);
    SetForegroundWindow(hwnd_);
    pump(150);
  }
  ~TestWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void destroy() {
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    pump(50);
  }
  RECT mark = {20, 10, 60, 30};
  std::vector<InputRecord> inputs;

  // Runs the message loop for about `ms` milliseconds.
  static void pump(int ms) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
    MSG msg;
    while (GetTickCount64() < end) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      Sleep(5);
    }
  }
  std::vector<InputRecord> take(UINT message) const {
    std::vector<InputRecord> out;
    for (const auto& r : inputs) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        paint(hwnd, dc, self);
        EndPaint(hwnd, &ps);
        return 0;
      }
      case WM_PRINTCLIENT:  // PrintWindow asks the window to draw into its DC
        paint(hwnd, reinterpret_cast<HDC>(wp), self);
        return 0;
      case WM_ERASEBKGND: return 1;
      case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
      case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MOUSEMOVE:
        if (self != nullptr) {
          self->inputs.push_back({msg, static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)), 0, wp,
                                  GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0});
        }
        return 0;
      case WM_MOUSEWHEEL: case WM_MOUSEHWHEEL: case WM_KEYDOWN: case WM_KEYUP: case WM_CHAR:
        if (self != nullptr) {
          self->inputs.push_back({msg, 0, 0, GET_WHEEL_DELTA_WPARAM(wp), wp, GetKeyState(VK_CONTROL) < 0,
                                  GetKeyState(VK_SHIFT) < 0});
        }
        return 0;
      default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  static void paint(HWND hwnd, HDC dc, const TestWindow* self) {
    RECT all;
    GetClientRect(hwnd, &all);
    HBRUSH bg = CreateSolidBrush(kBackground), mk = CreateSolidBrush(kMarkColour);
    FillRect(dc, &all, bg);
    if (self != nullptr) FillRect(dc, &self->mark, mk);
    DeleteObject(bg);
    DeleteObject(mk);
  }

  HWND hwnd_ = nullptr;
};

// BGRA bytes of a COLORREF.
inline bool pixel_is(const std::vector<std::uint8_t>& frame, int frame_width, int x, int y, COLORREF c) {
  const std::size_t at = (static_cast<std::size_t>(y) * frame_width + x) * 4;
  return frame[at] == GetBValue(c) && frame[at + 1] == GetGValue(c) && frame[at + 2] == GetRValue(c);
}

}  // namespace tervin::win_media::testing
