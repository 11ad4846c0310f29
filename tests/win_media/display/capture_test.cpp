// Desktop and window capture of a test window painted in known colours.
#include <gtest/gtest.h>

#include <atomic>

#include "quenlor_win_media.h"
#include "test_window.h"
#include "win_internal.h"

namespace {

using namespace tervin::win_media::testing;
using namespace tervin::win_media::win;

// Time moves only when a test adds to it, so ages are exact. The value isn't reset between tests
// and only goes forward, which keeps stamps left in process-wide caches from lying in the future.
std::atomic<std::uint64_t> g_fake_now{1000000};
std::uint64_t fake_clock() { return g_fake_now.load(); }

// Every test runs on the fake clock, and the hooks are removed even after a failed ASSERT, since
// gtest still calls TearDown. The GDI call table isn't covered here; a test that sets it must
// clear it itself.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_testing(fake_clock); }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    set_duplicate_output_for_testing(nullptr);
  }
};

// Runs one screen through the life of a caller's hash: first copy, unchanged frame, no hash,
// stored zero, short buffer, then an emptied cache. The order matters because later steps compare
// against the hash of the first capture.
TEST_F(Capture, DesktopShowsTheWindowAndReportsUnchangedFrames) {
  TestWindow win(300, 200, 160, 120);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  std::vector<std::uint8_t> buf(4 * static_cast<std::size_t>(sw) * sh);
  int32_t w = 0, h = 0;
  uint64_t hash = 0;
  // 0 means pixels were copied and the new hash was stored. The hash starts at 0, so this call
  // can't report an unchanged frame.
  ASSERT_EQ(ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), 0);
  EXPECT_EQ(w, sw);
  EXPECT_EQ(h, sh);
  EXPECT_NE(hash, 0u);
  // The window sits at (300, 200) on the screen, so its own coordinates are added to that corner.
  EXPECT_TRUE(pixel_is(buf, w, 300 + 5, 200 + 5, kBackground));
  EXPECT_TRUE(pixel_is(buf, w, 300 + 30, 200 + 20, kMarkColour));  // inside the mark rectangle
  EXPECT_TRUE(pixel_is(buf, w, 300 + 100, 200 + 100, kBackground));

  // Nothing moved: 1, sizes written, buffer and hash untouched.
  std::fill(buf.begin(), buf.end(), 0xEE);
  const uint64_t before = hash;
  w = h = 0;
  EXPECT_EQ(ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), 1);
  EXPECT_EQ(w, sw);
  EXPECT_EQ(hash, before);
  EXPECT_EQ(buf[0], 0xEE);
  // Without a hash every call copies; a stored 0 never matches.
  EXPECT_EQ(ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, nullptr), 0);
  EXPECT_TRUE(pixel_is(buf, w, 300 + 5, 200 + 5, kBackground));
  uint64_t zero = 0;
  EXPECT_EQ(ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &zero), 0);
  // The copy was made and the same hash stored, so the screen really hadn't changed and only the
  // zero forced the copy.
  EXPECT_EQ(zero, before);
  // A buffer one byte short.
  EXPECT_EQ(ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()) - 1, &w, &h, &hash), -2);

  // The trim keeps what was just used and releases everything with 0.
  EXPECT_EQ(ql_win_trim_capture_cache(60000), 1);
  g_fake_now += 70000;
  EXPECT_EQ(ql_win_trim_capture_cache(60000), 0);
  EXPECT_EQ(ql_win_trim_capture_cache(0), 0);
  // The memory of the last frame is the caller's hash, not the cache, so trimming can't cause a
  // false change.
  EXPECT_EQ(ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), 1)
      << "a rebuilt cache still recognises the unchanged screen";
  EXPECT_EQ(ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, nullptr), 0);
  EXPECT_TRUE(pixel_is(buf, w, 300 + 30, 200 + 20, kMarkColour));
}

// Duplication fails here (wine has no output duplication); the GDI path
// serves every call and set-up is retried only every 3000 ms.
HRESULT failing_duplicate(IDXGIOutput1*, ID3D11Device*, IDXGIOutputDuplication** dup) {
  *dup = nullptr;
  return DXGI_ERROR_UNSUPPORTED;
}

// Counts set-up attempts while every capture still succeeds through GDI. A failed set-up must cost
// the caller neither a frame nor a repeated attempt on each call.
TEST_F(Capture, DuplicationSetUpBacksOffForThreeSeconds) {
  set_duplicate_output_for_testing(failing_duplicate);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  std::vector<std::uint8_t> buf(4 * static_cast<std::size_t>(sw) * sh);
  int32_t w = 0, h = 0;
  // Moves well past the 3000 ms window, so a failure stamped by an earlier test can't suppress the
  // first attempt.
  g_fake_now += 100000;
  // Passing no hash means the result is 0 for each success, never 1 for an unchanged screen.
  auto capture = [&] { return ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, nullptr); };
  // Without an output matching the primary monitor the set-up fails before
  // the duplication call; either way it counts as an attempt.
  struct Step {
    std::uint64_t advance_ms;
    int new_attempts;
  };
  // After the first failure the ages are 10, 2999 and 3000 ms, and only the last permits a retry.
  // That retry fails too and restarts the window, so the next ages are 2999 and 3000 again.
  const Step steps[] = {{0, 1}, {10, 0}, {2989, 0}, {1, 1}, {2999, 0}, {1, 1}};
  for (const auto& s : steps) {
    g_fake_now += s.advance_ms;
    // The counter runs for the whole process, so only its difference across one capture is
    // meaningful.
    const int before = duplication_setup_attempts();
    EXPECT_EQ(capture(), 0);
    EXPECT_EQ(duplication_setup_attempts() - before, s.new_attempts) << "after +" << s.advance_ms << " ms";
  }
}

// Follows one window through repaint, resizing, minimizing and destruction. Each state has its own
// return code, and the steps can't be reordered because the last ones make the window unusable.
TEST_F(Capture, WindowPixelsCodesAndSlotRebuild) {
  TestWindow win(400, 300, 200, 100);
  const int binds = window_capture_binding_attempts();
  // Large enough for every size used below, the widest being 320 x 90, so -2 can arise only where
  // the length is shortened on purpose.
  std::vector<std::uint8_t> buf(4 * 400 * 300);
  int32_t w = 0, h = 0;
  uint64_t hash = 0;
  ASSERT_EQ(ql_win_capture_window_bgra(win.hwnd(), buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), 0);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  EXPECT_TRUE(pixel_is(buf, w, 2, 2, kBackground));
  EXPECT_TRUE(pixel_is(buf, w, 40, 20, kMarkColour));
  EXPECT_TRUE(pixel_is(buf, w, 100, 60, kBackground));
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(ql_win_capture_window_bgra(win.hwnd(), buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), 1);
  EXPECT_EQ(buf[0], 0xEE);

  // One byte short: -2 with the size written.
  w = h = 0;
  // The frame needs 200 * 100 * 4 = 80000 bytes and 79999 are offered. Writing the size anyway
  // lets a caller allocate the right buffer and call again.
  EXPECT_EQ(ql_win_capture_window_bgra(win.hwnd(), buf.data(), 4 * 200 * 100 - 1, &w, &h, &hash), -2);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);

  // A size change rebuilds the slot; five sizes in turn cycle the four slots.
  for (const int width : {240, 260, 280, 300, 320, 240}) {
    SetWindowPos(win.hwnd(), nullptr, 0, 0, width, 90, SWP_NOMOVE | SWP_NOZORDER);
    // The window repaints only when its messages are processed; without this wait the capture
    // could show the old size or unpainted areas.
    TestWindow::pump(60);
    ASSERT_EQ(ql_win_capture_window_bgra(win.hwnd(), buf.data(), static_cast<int32_t>(buf.size()), &w, &h, nullptr), 0);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, 90);
    // A point near the right and bottom edges would expose a bitmap or row length left over from a
    // different width.
    EXPECT_TRUE(pixel_is(buf, w, width - 3, 85, kBackground)) << width;
    EXPECT_TRUE(pixel_is(buf, w, 40, 20, kMarkColour)) << width;
  }

  // Windows.Graphics.Capture is missing under wine: bound at most once (not
  // at all when an earlier test of this process bound it), never again.
  EXPECT_LE(window_capture_binding_attempts() - binds, 1);

  ShowWindow(win.hwnd(), SW_MINIMIZE);
  TestWindow::pump(60);
  EXPECT_EQ(ql_win_capture_window_bgra(win.hwnd(), buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), -6);
  // The handle value is saved before destroy, so the next call is given a window that no longer
  // exists.
  HWND gone = win.hwnd();
  win.destroy();
  EXPECT_EQ(ql_win_capture_window_bgra(gone, buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), -7);

  TestWindow flat(10, 10, 100, 0);  // an empty rectangle
  EXPECT_EQ(ql_win_capture_window_bgra(flat.hwnd(), buf.data(), static_cast<int32_t>(buf.size()), &w, &h, &hash), -4);
}

// Failures of the GDI calls, which a working display never gives.
struct GdiScript {
  bool no_dc = false, no_window_dc = false, no_rect = false;
  int blt_failures = 0, print_failures = 0, dib_failures = 0;
};
// The replacements are plain function pointers and can't capture state, so script and records live
// in globals that each case resets.
GdiScript g_gdi;
int g_blt_calls = 0;
std::vector<UINT> g_print_flags;
HDC WINAPI scripted_get_dc(HWND w) { return g_gdi.no_dc ? nullptr : GetDC(w); }
HDC WINAPI scripted_get_window_dc(HWND w) { return g_gdi.no_window_dc ? nullptr : GetWindowDC(w); }
BOOL WINAPI scripted_get_window_rect(HWND w, LPRECT r) { return g_gdi.no_rect ? FALSE : GetWindowRect(w, r); }
BOOL WINAPI scripted_bit_blt(HDC d, int x, int y, int cx, int cy, HDC s, int sx, int sy, DWORD rop) {
  // Counted before the scripted failure, so the total includes failed calls.
  ++g_blt_calls;
  // The first test keeps the counter from going below zero; the decrement then yields the old,
  // nonzero value and the call fails. The two functions below use the same pattern.
  if (g_gdi.blt_failures > 0 && g_gdi.blt_failures--) return FALSE;
  return BitBlt(d, x, y, cx, cy, s, sx, sy, rop);
}
BOOL WINAPI scripted_print_window(HWND w, HDC d, UINT flags) {
  // Recorded for failed attempts too, so a case can check both the flags and the order in which
  // they were tried.
  g_print_flags.push_back(flags);
  if (g_gdi.print_failures > 0 && g_gdi.print_failures--) return FALSE;
  return PrintWindow(w, d, flags);
}
HBITMAP WINAPI scripted_create_dib_section(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                           DWORD offset) {
  // Failing here makes building a slot fail, since the bitmap can't be created.
  if (g_gdi.dib_failures > 0 && g_gdi.dib_failures--) return nullptr;
  return CreateDIBSection(dc, info, usage, bits, section, offset);
}
// Entries are matched by position, so they must stay in the order of the GdiCalls members.
constexpr GdiCalls kScriptedGdi{scripted_get_dc,  scripted_get_window_dc, scripted_get_window_rect,
                                scripted_bit_blt, scripted_print_window,  scripted_create_dib_section};

// Each case scripts failures, runs one capture and checks the code, the number of copies and the
// print flags. A copy or print that fails gets one more round on a rebuilt slot before the call
// gives up with -5; failing to get the first slot gives -4.
TEST_F(Capture, GdiFailuresGiveTheirCodes) {
  TestWindow win(400, 300, 200, 100);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  std::vector<std::uint8_t> buf(4 * static_cast<std::size_t>(sw) * sh);
  struct Case {
    const char* what;
    bool desktop;
    GdiScript script;
    int32_t code;
    int blt_calls;
    std::vector<UINT> print_flags;
    bool empty_cache_first = false;
  };
  GdiScript no_dc, no_window_dc, no_rect, blt_twice, blt_once, print_all, print_full, no_slot, no_rebuild;
  no_dc.no_dc = true;
  no_window_dc.no_window_dc = true;
  no_rect.no_rect = true;
  blt_twice.blt_failures = 2;
  blt_once.blt_failures = 1;
  // Four failures use up both print modes on the old slot and both on the rebuilt one, hence the
  // flags 2, 0, 2, 0.
  print_all.print_failures = 4;
  print_full.print_failures = 1;
  no_slot.dib_failures = 1;
  // The copy fails once and the rebuild then fails at the bitmap, so no second copy follows. This
  // needs a screen slot already cached by the earlier cases; otherwise the first build would fail
  // and give -4 with no copy.
  no_rebuild.dib_failures = 1;
  no_rebuild.blt_failures = 1;
  const Case cases[] = {
      {"no screen DC", true, no_dc, -3, 0, {}},
      {"screen copy fails twice", true, blt_twice, -5, 2, {}},
      {"screen copy fails once: a rebuilt slot", true, blt_once, 0, 2, {}},
      {"no window rectangle", false, no_rect, -3, 0, {}},
      {"no window DC", false, no_window_dc, -5, 0, {}},
      {"every print fails, also on a rebuilt slot", false, print_all, -5, 0, {2, 0, 2, 0}},
      {"the full-content print fails", false, print_full, 0, 0, {2, 0}},
      {"the copy fails and so does the rebuild", true, no_rebuild, -5, 1, {}},
      // With the cache emptied the slot is built first.
      {"no slot for the window", false, no_slot, -4, 0, {}, true},
      {"no slot for the screen", true, no_slot, -4, 0, {}, true},
  };
  set_gdi_calls_for_testing(&kScriptedGdi);
  for (const auto& c : cases) {
    // A cached slot of the right size would be reused without creating a bitmap, and the scripted
    // failure would never be reached.
    if (c.empty_cache_first) ql_win_trim_capture_cache(0);
    // Assigning the whole script also restores counters that the previous case used up.
    g_gdi = c.script;
    g_blt_calls = 0;
    g_print_flags.clear();
    int32_t w = 0, h = 0;
    const int32_t r = c.desktop
                          ? ql_win_capture_desktop_bgra(buf.data(), static_cast<int32_t>(buf.size()), &w, &h, nullptr)
                          : ql_win_capture_window_bgra(win.hwnd(), buf.data(), static_cast<int32_t>(buf.size()), &w,
                                                       &h, nullptr);
    EXPECT_EQ(r, c.code) << c.what;
    EXPECT_EQ(g_blt_calls, c.blt_calls) << c.what;
    EXPECT_EQ(g_print_flags, c.print_flags) << c.what;
    // Success after a failure isn't enough: the fallback print must have drawn the real window
    // content. Screen cases check only the code and the calls.
    if (r == 0 && !c.desktop) {
      EXPECT_TRUE(pixel_is(buf, w, 40, 20, kMarkColour)) << c.what;
    }
  }
  // TearDown doesn't do this, and leaving the table in place would send later captures through the
  // last script.
  set_gdi_calls_for_testing(nullptr);
}

// The guard gets a scope of its own so that its destructor has run before the comparison. Without
// the restore, the calling thread would stay attached to another desktop.
TEST_F(Capture, InputDesktopGuardRestoresTheThreadDesktop) {
  const HDESK before = GetThreadDesktop(GetCurrentThreadId());
  { InputDesktopGuard guard; }
  EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), before);
  EXPECT_EQ(ql_win_is_secure_desktop_active(), 0);
}

}  // namespace
