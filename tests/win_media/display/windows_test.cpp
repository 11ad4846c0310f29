// The window list across processes, placement, rectangle clamps, resizing,
// topmost and keep-awake against real windows.
#include <gtest/gtest.h>

#include <string>

#include "quenlor_win_media.h"
#include "test_window.h"

namespace {

using namespace tervin::win_media::testing;

std::wstring exe_dir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::string list_windows() {
  std::string buf(1 << 20, '\0');
  const int32_t n = ql_win_list_windows(buf.data(), static_cast<int32_t>(buf.size()));
  EXPECT_GE(n, 2);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

TEST(Windows, ListShowsOtherProcessesWindowsEscaped) {
  TestWindow own(100, 100, 300, 200, L"own window of the test");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"TervinListHelperReady");
  std::wstring cmd = L"\"" + exe_dir() + L"my.tool.exe\" TervinListHelperReady";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
  TestWindow::pump(200);

  const std::string json = list_windows();
  // The buffer rule: exactly L bytes is too small.
  std::string small(json.size(), '\0');
  EXPECT_EQ(ql_win_list_windows(small.data(), static_cast<int32_t>(small.size())), -2);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(ready);

  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');
  const std::string listed =
      "\"bundle_id\":\"my.tool\",\"app_name\":\"my.tool\",\"title\":\"listed \\\"quoted\\\"\\ttab\\u0001ctl "
      "\xF0\x9F\x98\x80 caf\xC3\xA9\"}";
  EXPECT_NE(json.find(listed), std::string::npos) << json;
  for (const char* absent : {"too narrow", "too low", "hidden", "minimized", "own window of the test",
                             "\"title\":\"\""}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent << " in " << json;
  }
  // window_id is the bare handle value.
  const auto at = json.find(listed);
  const auto id_at = json.rfind("{\"window_id\":", at);
  ASSERT_NE(id_at, std::string::npos);
  const std::string id = json.substr(id_at + 13, json.find(',', id_at) - id_at - 13);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
}

TEST(Windows, PlacementRectClampsTopmostAndResize) {
  TestWindow win(120, 80, 320, 240, L"placed", WS_OVERLAPPEDWINDOW);
  HWND h = win.hwnd();
  int32_t x, y, w, hh, mn, mx, wx, wy, ww, wh;
  ASSERT_EQ(ql_win_get_window_placement_info(h, &x, &y, &w, &hh, &mn, &mx, &wx, &wy, &ww, &wh), 0);
  EXPECT_EQ(x, 120);
  EXPECT_EQ(y, 80);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(hh, 240);
  EXPECT_EQ(mn, 0);
  EXPECT_EQ(mx, 0);
  EXPECT_GT(ww, 0);
  EXPECT_GT(wh, 0);
  EXPECT_EQ(ql_win_get_window_placement_info(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr),
            0);

  struct Case {
    int32_t x, y, w, h;
    int32_t want_w, want_h;
  };
  const Case cases[] = {{50, 60, 100, 100, 240, 200}, {70, 90, 500, 300, 500, 300}, {10, 20, 241, 199, 241, 200}};
  for (const auto& c : cases) {
    ASSERT_EQ(ql_win_set_window_rect(h, c.x, c.y, c.w, c.h, 0), 0);
    TestWindow::pump(40);
    RECT r;
    GetWindowRect(h, &r);
    EXPECT_EQ(r.left, c.x);
    EXPECT_EQ(r.top, c.y);
    EXPECT_EQ(r.right - r.left, c.want_w);
    EXPECT_EQ(r.bottom - r.top, c.want_h);
  }
  ASSERT_EQ(ql_win_resize_window(h, 10, 1000), 0);
  TestWindow::pump(40);
  RECT r;
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.right - r.left, 240);
  EXPECT_EQ(r.bottom - r.top, 1000);

  // restore_first on a maximized window restores it before placing it.
  ShowWindow(h, SW_MAXIMIZE);
  TestWindow::pump(60);
  ASSERT_EQ(ql_win_get_window_placement_info(h, nullptr, nullptr, nullptr, nullptr, nullptr, &mx, nullptr, nullptr,
                                             nullptr, nullptr),
            0);
  EXPECT_EQ(mx, 1);
  ASSERT_EQ(ql_win_set_window_rect(h, 30, 40, 400, 300, 1), 0);
  TestWindow::pump(60);
  EXPECT_FALSE(IsZoomed(h));
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 30);
  EXPECT_EQ(r.right - r.left, 400);

  for (const int32_t on : {1, 0, 1, 0}) {
    ASSERT_EQ(ql_win_set_topmost(h, on), 0);
    TestWindow::pump(30);
    EXPECT_EQ((GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, on != 0);
  }
  EXPECT_EQ(ql_win_set_keep_awake(1), 0);
  EXPECT_EQ(ql_win_set_keep_awake(0), 0);
  win.destroy();
  EXPECT_EQ(ql_win_set_topmost(h, 1), -1);
  EXPECT_EQ(ql_win_resize_window(h, 300, 300), -1);
}

}  // namespace
