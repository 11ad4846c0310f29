// What the Win32/COM glue of the media library shares between its files,
// and the seams the wine tests use to stand in for platform parts wine lacks
// (a clock, the DXGI duplication call, the audio client). None of this is
// exported from the DLL; tests link the glue statically.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>

namespace tervin::win_media::wgc {
struct EntryPoints;
}

namespace tervin::win_media::win {

// ---- Seams (defaults: the platform) ----
using ClockFn = std::uint64_t (*)();
void set_clock_for_testing(ClockFn clock);  // null restores GetTickCount64
std::uint64_t now_ms();

using DuplicateOutputFn = HRESULT (*)(IDXGIOutput1* output, ID3D11Device* device,
                                      IDXGIOutputDuplication** duplication);
void set_duplicate_output_for_testing(DuplicateOutputFn fn);  // null restores DuplicateOutput

// Produces the audio client of the default render device (the real one walks
// the MMDevice enumerator). The capture thread initialises it for loopback.
using AudioClientFactoryFn = HRESULT (*)(IAudioClient** client);
void set_audio_client_factory_for_testing(AudioClientFactoryFn fn);

// Stands in for the run-time binding of the window-capture entry points
// (combase.dll, d3d11.dll); null restores the system modules. Either way the
// next window capture binds afresh, with every capture object released.
void set_wgc_entry_points_for_testing(const wgc::EntryPoints* entry_points);

// The GDI calls whose failures the capture paths handle; tests replace them
// to reach those failures (null restores the system's).
struct GdiCalls {
  HDC(WINAPI* get_dc)(HWND window);
  HDC(WINAPI* get_window_dc)(HWND window);
  BOOL(WINAPI* get_window_rect)(HWND window, LPRECT rect);
  BOOL(WINAPI* bit_blt)(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop);
  BOOL(WINAPI* print_window)(HWND window, HDC dest, UINT flags);
  HBITMAP(WINAPI* create_dib_section)(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                      DWORD offset);
};
void set_gdi_calls_for_testing(const GdiCalls* calls);
const GdiCalls& gdi();

// ---- Shared pieces ----
// Releases a COM object and clears the pointer.
template <typename T>
void release(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// A CPU-readable B8G8R8A8 texture of width x height for copies of captured frames.
HRESULT create_staging_texture(ID3D11Device* device, std::int32_t width, std::int32_t height,
                               ID3D11Texture2D** texture);
// Copies the staging texture's width x height BGRA pixels, row by row, to
// `out`; false when it cannot be mapped.
bool read_staging_texture(ID3D11DeviceContext* context, ID3D11Texture2D* staging, std::int32_t width,
                          std::int32_t height, std::uint8_t* out);

// Takes one more reference on the module holding this code (null on
// failure). The capture thread holds one, so a FreeLibrary of the
// application never unmaps the code it runs.
HMODULE pin_own_module();
// Runs the calling thread on the input desktop for the guard's lifetime.
class InputDesktopGuard {
 public:
  InputDesktopGuard();
  ~InputDesktopGuard();
  InputDesktopGuard(const InputDesktopGuard&) = delete;
  InputDesktopGuard& operator=(const InputDesktopGuard&) = delete;

 private:
  HDESK previous_desktop_ = nullptr;
  HDESK input_desktop_ = nullptr;
  bool switched_ = false;
};

bool secure_desktop_active();

// GDI capture into one of the four cached slots: of the screen (window
// null: BitBlt of its DC) or of `window` (PrintWindow into its window DC).
// `no_dc` is the result when that DC cannot be had; the size goes to
// out_width and out_height on 0 and 1.
std::int32_t capture_gdi(HWND window, std::int32_t width, std::int32_t height, std::uint8_t* buf,
                         std::int32_t buf_len, std::int32_t* out_width, std::int32_t* out_height,
                         std::uint64_t* hash_inout, std::int32_t no_dc);

// Window capture's own state (trim and unload).
// Releases the window-capture state unless used within idle_ms; true when kept.
bool trim_window_capture(std::uint32_t idle_ms);
void release_window_capture_at_unload();
// Bookkeeping the tests read: how often the run-time binding ran.
int window_capture_binding_attempts();

// Unload steps, in the order the library runs them.
void release_duplication_state_at_unload();
void release_gdi_slots_at_unload();
void stop_audio_at_unload();
// Ends every encoder still alive: a FreeLibrary with live encoders must not
// leave a work-queue callback pointing into unloaded code.
void destroy_live_encoders_at_unload();

// Counters for tests: duplication set-up attempts since load.
int duplication_setup_attempts();

}  // namespace tervin::win_media::win
