// Mouse, wheel, keys and text injected through SendInput arrive at a test
// window as the library promises.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quenlor_win_media.h"
#include "test_window.h"

namespace {

using namespace tervin::win_media::testing;

TEST(Input, ButtonsArriveAtTheAimedPoint) {
  TestWindow win(200, 150, 400, 200);
  struct Case {
    int32_t button;
    UINT down, up;
  };
  const Case cases[] = {{0, WM_LBUTTONDOWN, WM_LBUTTONUP}, {1, WM_RBUTTONDOWN, WM_RBUTTONUP},
                        {2, WM_MBUTTONDOWN, WM_MBUTTONUP}, {3, WM_LBUTTONDOWN, WM_LBUTTONUP}};
  for (const auto& c : cases) {
    win.inputs.clear();
    EXPECT_EQ(ql_win_inject_mouse(win.hwnd(), 0.25f, 0.5f, 0, 0), 0);
    EXPECT_EQ(ql_win_inject_mouse(win.hwnd(), 0.25f, 0.5f, 1, c.button), 0);
    EXPECT_EQ(ql_win_inject_mouse(win.hwnd(), 0.25f, 0.5f, 2, c.button), 0);
    TestWindow::pump(80);
    const auto downs = win.take(c.down), ups = win.take(c.up);
    ASSERT_EQ(downs.size(), 1u) << c.button;
    ASSERT_EQ(ups.size(), 1u) << c.button;
    // Pixel (100, 100) of the window; the 65535 scale lands up to a pixel short.
    EXPECT_LE(std::abs(downs[0].x - 100), 1) << c.button;
    EXPECT_LE(std::abs(downs[0].y - 100), 1) << c.button;
  }
  // Drag (action 3) only moves.
  win.inputs.clear();
  EXPECT_EQ(ql_win_inject_mouse(win.hwnd(), 0.75f, 0.25f, 3, 0), 0);
  TestWindow::pump(60);
  EXPECT_TRUE(win.take(WM_LBUTTONDOWN).empty());
  const auto moves = win.take(WM_MOUSEMOVE);
  ASSERT_FALSE(moves.empty());
  EXPECT_LE(std::abs(moves.back().x - 300), 1);
  EXPECT_LE(std::abs(moves.back().y - 50), 1);
}

TEST(Input, WheelAndPhasedScrollWithRemainders) {
  TestWindow win(200, 150, 400, 200);
  auto deltas = [&](UINT msg) {
    std::vector<int> out;
    for (const auto& r : win.take(msg)) out.push_back(r.delta);
    return out;
  };
  EXPECT_EQ(ql_win_inject_scroll(win.hwnd(), 0.5f, 0.5f, 1.0f, 1.0f), 0);
  EXPECT_EQ(ql_win_inject_scroll(win.hwnd(), 0.5f, 0.5f, 0.0f, -0.3f), 0);
  EXPECT_EQ(ql_win_inject_scroll(win.hwnd(), 0.5f, 0.5f, 0.0f, 0.005f), 0);  // too small: nothing
  TestWindow::pump(80);
  EXPECT_EQ(deltas(WM_MOUSEWHEEL), (std::vector<int>{4, -1}));
  EXPECT_EQ(deltas(WM_MOUSEHWHEEL), (std::vector<int>{4}));

  // Precise 0.1 steps carry their remainder: wheel events on the 3rd and 5th.
  win.inputs.clear();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ql_win_inject_scroll_phased(win.hwnd(), 0.5f, 0.5f, 0.0f, 0.1f, 1, 0, i == 0 ? 1 : 2), 0);
  }
  // Not precise: 120 a line, horizontal too.
  EXPECT_EQ(ql_win_inject_scroll_phased(win.hwnd(), 0.5f, 0.5f, -1.0f, 1.0f, 0, 0, 0), 0);
  TestWindow::pump(80);
  EXPECT_EQ(deltas(WM_MOUSEWHEEL), (std::vector<int>{1, 1, 120}));
  EXPECT_EQ(deltas(WM_MOUSEHWHEEL), (std::vector<int>{-120}));

  const HWND gone = win.hwnd();
  win.destroy();
  EXPECT_EQ(ql_win_inject_scroll(gone, 0.5f, 0.5f, 0, 1), -1);
  EXPECT_EQ(ql_win_inject_scroll_phased(gone, 0.5f, 0.5f, 0, 1, 1, 0, 1), -1);
}

TEST(Input, KeysWithModifiersAndUnicodeText) {
  TestWindow win(200, 150, 300, 200);
  // Ctrl (bit 3) + A, then Shift + Left arrow.
  EXPECT_EQ(ql_win_inject_key(win.hwnd(), 0x00, 1, 0, 8), 0);
  EXPECT_EQ(ql_win_inject_key(win.hwnd(), 0x00, 0, 0, 8), 0);
  EXPECT_EQ(ql_win_inject_key(win.hwnd(), 0x7B, 1, 0, 1), 0);
  EXPECT_EQ(ql_win_inject_key(win.hwnd(), 0x7B, 0, 0, 1), 0);
  TestWindow::pump(80);
  std::vector<std::pair<WPARAM, bool>> downs;
  for (const auto& r : win.take(WM_KEYDOWN)) downs.emplace_back(r.wparam, r.ctrl_down || r.shift_down);
  const std::vector<std::pair<WPARAM, bool>> want = {
      {VK_CONTROL, true}, {'A', true}, {VK_SHIFT, true}, {VK_LEFT, true}};
  EXPECT_EQ(downs, want);
  bool a_with_ctrl = false;
  for (const auto& r : win.take(WM_KEYDOWN)) {
    if (r.wparam == 'A') a_with_ctrl = r.ctrl_down && !r.shift_down;
  }
  EXPECT_TRUE(a_with_ctrl);
  EXPECT_EQ(win.take(WM_KEYUP).size(), 4u);

  win.inputs.clear();
  EXPECT_EQ(ql_win_inject_text(win.hwnd(), "\xC3\xA9" "a\xF0\x9F\x98\x80"), 0);  // e-acute, a, U+1F600
  EXPECT_EQ(ql_win_inject_text(win.hwnd(), ""), 0);
  TestWindow::pump(80);
  std::vector<WPARAM> chars;
  for (const auto& r : win.take(WM_CHAR)) chars.push_back(r.wparam);
  EXPECT_EQ(chars, (std::vector<WPARAM>{0xE9, 'a', 0xD83D, 0xDE00}));

  const HWND gone = win.hwnd();
  win.destroy();
  EXPECT_EQ(ql_win_inject_key(gone, 0x00, 1, 0, 0), -1);
  EXPECT_EQ(ql_win_inject_text(gone, "x"), -1);
  EXPECT_EQ(ql_win_inject_mouse(gone, 0.5f, 0.5f, 1, 0), -1);
}

}  // namespace
