// my.tool.exe: opens the windows the window-list test expects to see (or not
// to see) from another process, signals the event named on its command line,
// then waits until that process ends it.
#include <windows.h>

namespace {

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND open(const wchar_t* title, int w, int h, int show) {
  HWND hwnd = CreateWindowExW(0, L"TervinListHelper", title, WS_POPUP, 50, 50, w, h, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (show != SW_HIDE) ShowWindow(hwnd, show);
  return hwnd;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TervinListHelper";
  RegisterClassW(&wc);
  open(L"listed \"quoted\"\ttab\x01" L"ctl \U0001F600 caf\u00e9", 80, 60, SW_SHOWNOACTIVATE);
  open(L"too narrow", 79, 600, SW_SHOWNOACTIVATE);
  open(L"too low", 600, 59, SW_SHOWNOACTIVATE);
  open(L"hidden", 300, 300, SW_HIDE);
  open(L"minimized", 300, 300, SW_SHOWMINNOACTIVE);
  open(L"", 300, 300, SW_SHOWNOACTIVATE);
  if (argc > 1) {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (ready != nullptr) SetEvent(ready);
  }
  const ULONGLONG end = GetTickCount64() + 30000;
  MSG msg;
  while (GetTickCount64() < end) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(10);
  }
  return 0;
}
