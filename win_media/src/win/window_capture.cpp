// Window capture: a Windows.Graphics.Capture session kept open for one window
// and size, with PrintWindow into a GDI capture slot as the fallback. The
// capture entry points are bound at run time, so the library loads where
// they are missing.
#include <cstring>
#include <mutex>
#include <vector>

#include "capture_logic.h"
#include "quenlor_win_media.h"
#include "wgc_interfaces.h"
#include "win_internal.h"

namespace tervin::win_media::win {

namespace {

// Closes a WinRT object (IClosable) and releases it.
template <typename T>
void close_and_release(T*& p) {
  if (p == nullptr) return;
  wgc::IClosable* closable = nullptr;
  if (SUCCEEDED(p->QueryInterface(wgc::IID_IClosable, reinterpret_cast<void**>(&closable))) && closable != nullptr) {
    closable->Close();
    closable->Release();
  }
  release(p);
}

struct WindowCaptureState {
  bool bound = false;
  bool available = false;
  HMODULE combase = nullptr;
  HMODULE d3d11 = nullptr;
  wgc::EntryPoints entry;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  wgc::IDirect3DDevice* winrt_device = nullptr;
  wgc::IGraphicsCaptureItemInterop* item_interop = nullptr;
  wgc::IDirect3D11CaptureFramePoolStatics2* frame_pool_statics = nullptr;
  HWND session_window = nullptr;
  std::int32_t session_width = 0, session_height = 0;
  wgc::IGraphicsCaptureItem* capture_item = nullptr;
  wgc::IDirect3D11CaptureFramePool* frame_pool = nullptr;
  wgc::IGraphicsCaptureSession* capture_session = nullptr;
  ID3D11Texture2D* staging_texture = nullptr;
  std::vector<std::uint8_t> frame_bytes;
  std::uint64_t cached_hash = 0;
  bool has_cached_frame = false;
  std::uint64_t last_use_ms = 0;
  std::uint64_t last_failure_ms = 0;

  bool device_objects_present() const {
    return device && context && winrt_device && item_interop && frame_pool_statics;
  }
  bool session_open_for(HWND window, std::int32_t width, std::int32_t height) const {
    return frame_pool && capture_session && staging_texture && session_window == window &&
           session_width == width && session_height == height;
  }
};

std::mutex g_wgc_mutex;
WindowCaptureState g_wgc;
int g_binding_attempts = 0;
bool g_entry_override_set = false;
wgc::EntryPoints g_entry_override;

void release_wgc_session() {
  release(g_wgc.staging_texture);
  close_and_release(g_wgc.capture_session);
  close_and_release(g_wgc.frame_pool);
  release(g_wgc.capture_item);
  g_wgc.has_cached_frame = false;
  g_wgc.cached_hash = 0;
  g_wgc.session_window = nullptr;
  g_wgc.session_width = g_wgc.session_height = 0;
  g_wgc.frame_bytes.clear();
}

void release_wgc_state() {
  release_wgc_session();
  release(g_wgc.frame_pool_statics);
  release(g_wgc.item_interop);
  release(g_wgc.winrt_device);
  release(g_wgc.context);
  release(g_wgc.device);
}

template <typename Fn>
Fn entry_point(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

void bind_entry_points() {
  g_wgc.bound = true;
  ++g_binding_attempts;
  if (g_entry_override_set) {
    g_wgc.entry = g_entry_override;
  } else {
    g_wgc.combase = LoadLibraryW(L"combase.dll");
    g_wgc.d3d11 = LoadLibraryW(L"d3d11.dll");
    if (g_wgc.combase != nullptr && g_wgc.d3d11 != nullptr) {
      g_wgc.entry.ro_initialize = entry_point<wgc::RoInitializeFn>(g_wgc.combase, "RoInitialize");
      g_wgc.entry.ro_get_activation_factory =
          entry_point<wgc::RoGetActivationFactoryFn>(g_wgc.combase, "RoGetActivationFactory");
      g_wgc.entry.windows_create_string_reference =
          entry_point<wgc::WindowsCreateStringReferenceFn>(g_wgc.combase, "WindowsCreateStringReference");
      g_wgc.entry.create_d3d11_device_from_dxgi = entry_point<wgc::CreateDirect3D11DeviceFromDXGIDeviceFn>(
          g_wgc.d3d11, "CreateDirect3D11DeviceFromDXGIDevice");
    }
  }
  const wgc::EntryPoints& e = g_wgc.entry;
  g_wgc.available = e.ro_initialize && e.ro_get_activation_factory && e.windows_create_string_reference &&
                    e.create_d3d11_device_from_dxgi;
}

HRESULT activation_factory(const wchar_t* class_name, UINT32 length, REFIID iid, void** factory) {
  HSTRING_HEADER header{};
  HSTRING name = nullptr;
  const HRESULT hr = g_wgc.entry.windows_create_string_reference(class_name, length, &header, &name);
  if (FAILED(hr)) return hr;
  return g_wgc.entry.ro_get_activation_factory(name, iid, factory);
}

// The device objects; false leaves nothing behind.
bool set_up_device_objects() {
  const HRESULT ro = g_wgc.entry.ro_initialize(RO_INIT_MULTITHREADED);
  if (FAILED(ro) && ro != RPC_E_CHANGED_MODE) return false;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                               0, D3D11_SDK_VERSION, &g_wgc.device, nullptr, &g_wgc.context))) {
    return false;
  }
  IDXGIDevice* dxgi = nullptr;
  if (FAILED(g_wgc.device->QueryInterface(IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi)))) return false;
  IInspectable* inspectable = nullptr;
  const HRESULT created = g_wgc.entry.create_d3d11_device_from_dxgi(dxgi, &inspectable);
  dxgi->Release();
  if (FAILED(created) || inspectable == nullptr) return false;
  const HRESULT queried =
      inspectable->QueryInterface(wgc::IID_IDirect3DDevice, reinterpret_cast<void**>(&g_wgc.winrt_device));
  inspectable->Release();
  if (FAILED(queried) || g_wgc.winrt_device == nullptr) return false;
  static constexpr wchar_t kItemClass[] = L"Windows.Graphics.Capture.GraphicsCaptureItem";
  static constexpr wchar_t kPoolClass[] = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
  static_assert(std::size(kItemClass) - 1 == 44 && std::size(kPoolClass) - 1 == 51);
  if (FAILED(activation_factory(kItemClass, 44, wgc::IID_IGraphicsCaptureItemInterop,
                                reinterpret_cast<void**>(&g_wgc.item_interop))) ||
      g_wgc.item_interop == nullptr) {
    return false;
  }
  return SUCCEEDED(activation_factory(kPoolClass, 51, wgc::IID_IDirect3D11CaptureFramePoolStatics2,
                                      reinterpret_cast<void**>(&g_wgc.frame_pool_statics))) &&
         g_wgc.frame_pool_statics != nullptr;
}

// Opens the session for (window, width, height): 0, or -11 to -15.
std::int32_t open_session(HWND window, std::int32_t width, std::int32_t height) {
  if (FAILED(g_wgc.item_interop->CreateForWindow(window, wgc::IID_IGraphicsCaptureItem,
                                                  reinterpret_cast<void**>(&g_wgc.capture_item))) ||
      g_wgc.capture_item == nullptr) {
    return -11;
  }
  if (FAILED(g_wgc.frame_pool_statics->CreateFreeThreaded(g_wgc.winrt_device, wgc::kPixelFormatB8G8R8A8UIntNormalized,
                                                          2, wgc::SizeInt32{width, height}, &g_wgc.frame_pool)) ||
      g_wgc.frame_pool == nullptr) {
    return -12;
  }
  if (FAILED(g_wgc.frame_pool->CreateCaptureSession(g_wgc.capture_item, &g_wgc.capture_session)) ||
      g_wgc.capture_session == nullptr) {
    return -13;
  }
  wgc::IGraphicsCaptureSession2* session2 = nullptr;
  if (SUCCEEDED(g_wgc.capture_session->QueryInterface(wgc::IID_IGraphicsCaptureSession2,
                                                       reinterpret_cast<void**>(&session2))) &&
      session2 != nullptr) {
    session2->put_IsCursorCaptureEnabled(false);
    session2->Release();
  }
  if (FAILED(create_staging_texture(g_wgc.device, width, height, &g_wgc.staging_texture)) ||
      g_wgc.staging_texture == nullptr) {
    return -14;
  }
  if (FAILED(g_wgc.capture_session->StartCapture())) return -15;
  try {
    g_wgc.frame_bytes.resize(static_cast<std::size_t>(frame_byte_size(width, height)));
  } catch (...) {
    return -14;
  }
  g_wgc.session_window = window;
  g_wgc.session_width = width;
  g_wgc.session_height = height;
  return 0;
}

// The newest queued frame's texture (null when none came); older frames are
// closed at once.
wgc::IDirect3D11CaptureFrame* newest_frame() {
  wgc::IDirect3D11CaptureFrame* newest = nullptr;
  for (;;) {
    wgc::IDirect3D11CaptureFrame* next = nullptr;
    if (FAILED(g_wgc.frame_pool->TryGetNextFrame(&next)) || next == nullptr) break;
    close_and_release(newest);
    newest = next;
  }
  return newest;
}

ID3D11Texture2D* frame_texture(wgc::IDirect3D11CaptureFrame* frame) {
  IInspectable* surface = nullptr;
  ID3D11Texture2D* texture = nullptr;
  if (SUCCEEDED(frame->get_Surface(&surface)) && surface != nullptr) {
    wgc::IDirect3DDxgiInterfaceAccess* access = nullptr;
    if (SUCCEEDED(surface->QueryInterface(wgc::IID_IDirect3DDxgiInterfaceAccess, reinterpret_cast<void**>(&access))) &&
        access != nullptr) {
      if (FAILED(access->GetInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture)))) texture = nullptr;
      access->Release();
    }
    surface->Release();
  }
  return texture;
}

std::int32_t deliver(std::uint8_t* buf, std::uint64_t* hash_inout) {
  if (frame_unchanged(g_wgc.cached_hash, hash_inout)) return 1;
  std::memcpy(buf, g_wgc.frame_bytes.data(), g_wgc.frame_bytes.size());
  if (hash_inout != nullptr) *hash_inout = g_wgc.cached_hash;
  return 0;
}

// 0 or 1 as the export; -1 or -2 for bad arguments; -10 to -19 (which never
// leave the export) send the call to PrintWindow.
std::int32_t capture_window_wgc(HWND window, std::int32_t width, std::int32_t height, std::uint8_t* buf,
                                std::int32_t buf_len, std::uint64_t* hash_inout) {
  if (window == nullptr) return -1;
  if (!buffer_holds_frame(buf_len, width, height)) return -2;
  const std::size_t n = static_cast<std::size_t>(frame_byte_size(width, height));
  std::lock_guard lock(g_wgc_mutex);
  const std::uint64_t now = now_ms();
  g_wgc.last_use_ms = now;
  if (!g_wgc.bound) bind_entry_points();
  if (!g_wgc.available) return -10;
  if (!g_wgc.device_objects_present()) {
    if (setup_blocked(now, g_wgc.last_failure_ms, kWindowCaptureBackoffMs)) return -10;
    release_wgc_state();
    if (!set_up_device_objects()) {
      g_wgc.last_failure_ms = now;
      release_wgc_state();
      return -10;
    }
  }
  if (!g_wgc.session_open_for(window, width, height)) {
    release_wgc_session();
    if (const std::int32_t r = open_session(window, width, height); r != 0) {
      release_wgc_session();
      return r;
    }
  }
  wgc::IDirect3D11CaptureFrame* frame = newest_frame();
  if (frame == nullptr) {
    if (g_wgc.has_cached_frame && g_wgc.frame_bytes.size() == n) return deliver(buf, hash_inout);
    return -16;
  }
  ID3D11Texture2D* texture = frame_texture(frame);
  close_and_release(frame);
  if (texture == nullptr) return -17;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  if (desc.Width != static_cast<UINT>(width) || desc.Height != static_cast<UINT>(height)) {
    texture->Release();
    release_wgc_session();
    return -18;
  }
  g_wgc.context->CopyResource(g_wgc.staging_texture, texture);
  texture->Release();
  if (!read_staging_texture(g_wgc.context, g_wgc.staging_texture, width, height, g_wgc.frame_bytes.data())) {
    return -19;
  }
  g_wgc.cached_hash = frame_hash(g_wgc.frame_bytes.data(), width, height);
  g_wgc.has_cached_frame = true;
  return deliver(buf, hash_inout);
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

void set_wgc_entry_points_for_testing(const wgc::EntryPoints* entry_points) {
  std::lock_guard lock(g_wgc_mutex);
  release_wgc_state();
  g_entry_override_set = entry_points != nullptr;
  g_entry_override = entry_points != nullptr ? *entry_points : wgc::EntryPoints{};
  g_wgc.entry = wgc::EntryPoints{};
  g_wgc.bound = g_wgc.available = false;
  g_wgc.last_failure_ms = 0;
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
  if (!gdi().get_window_rect(hwnd, &r)) return -3;
  const std::int64_t w64 = static_cast<std::int64_t>(r.right) - r.left;
  const std::int64_t h64 = static_cast<std::int64_t>(r.bottom) - r.top;
  if (h64 <= 0 || w64 <= 0 || w64 > INT32_MAX || h64 > INT32_MAX) return -4;
  const auto width = static_cast<std::int32_t>(w64);
  const auto height = static_cast<std::int32_t>(h64);
  *out_width = width;
  *out_height = height;
  if (buf_len / 4 < w64 * h64) return -2;
  if (!secure_desktop_active()) {
    const std::int32_t wr = capture_window_wgc(hwnd, width, height, buf, buf_len, hash_inout);
    if (wr == 0 || wr == 1) return wr;
  }
  return capture_gdi(hwnd, width, height, buf, buf_len, out_width, out_height, hash_inout, -5);
}
