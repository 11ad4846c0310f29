// The Windows.Graphics.Capture path of window capture against a scripted
// stand-in of the capture classes (wine has none) over real Direct3D 11
// textures, behind the seam of the four run-time entry points: sessions kept
// per window and size, newest frame only, cached frames under the hash rule,
// every session failure falling back to PrintWindow, and the device set-up
// back-off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "capture_logic.h"
#include "fake_com.h"
#include "quenlor_win_media.h"
#include "test_window.h"
#include "wgc_interfaces.h"
#include "win_internal.h"

namespace {

using namespace tervin::win_media;
using namespace tervin::win_media::testing;
using namespace tervin::win_media::win;

struct FrameSpec {
  std::uint32_t bgra = 0;
  int width = 0, height = 0;  // 0: the session's size
  bool texture = true;        // false: the surface yields no texture
};

struct Script {
  HRESULT ro_result = S_OK;
  bool fail_factory = false, fail_item = false, fail_pool = false, fail_session = false, fail_start = false;
  std::deque<FrameSpec> frames;
};

struct Record {
  int ro_calls = 0, pools = 0, starts = 0, cursor_off = 0;
  int closed_sessions = 0, closed_pools = 0, closed_frames = 0;
  HWND item_window = nullptr;
  std::int32_t pool_format = 0, pool_buffers = 0;
  wgc::SizeInt32 pool_size{};
  std::vector<std::wstring> classes;
};

Script g_script;
Record g_record;
std::atomic<int> g_live{0};
ID3D11Device* g_device = nullptr;  // the library's device (not owned)
std::atomic<std::uint64_t> g_now{9000000};
std::uint64_t fake_clock() { return g_now.load(); }

// A COM object implementing the interfaces Is (each derived from IUnknown).
template <typename... Is>
class Fake : public FakeCom<Is...> {
 public:
  Fake() { ++g_live; }
  ~Fake() override { --g_live; }
  STDMETHODIMP GetIids(ULONG*, IID**) { return E_NOTIMPL; }
  STDMETHODIMP GetRuntimeClassName(HSTRING*) { return E_NOTIMPL; }
  STDMETHODIMP GetTrustLevel(TrustLevel*) { return E_NOTIMPL; }

 private:
  void* interface_for(REFIID riid) override {
    void* out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wgc::IID_Inspectable)) out = first();
    ((IsEqualIID(riid, iid_of(static_cast<Is*>(nullptr))) ? (out = static_cast<Is*>(this)) : nullptr), ...);
    return out;
  }
  void* first() { return static_cast<std::tuple_element_t<0, std::tuple<Is...>>*>(this); }
  static REFIID iid_of(wgc::IDirect3DDevice*) { return wgc::IID_IDirect3DDevice; }
  static REFIID iid_of(wgc::IDirect3DDxgiInterfaceAccess*) { return wgc::IID_IDirect3DDxgiInterfaceAccess; }
  static REFIID iid_of(wgc::IGraphicsCaptureItem*) { return wgc::IID_IGraphicsCaptureItem; }
  static REFIID iid_of(wgc::IGraphicsCaptureItemInterop*) { return wgc::IID_IGraphicsCaptureItemInterop; }
  static REFIID iid_of(wgc::IDirect3D11CaptureFrame*) { return wgc::IID_IDirect3D11CaptureFrame; }
  static REFIID iid_of(wgc::IDirect3D11CaptureFramePool*) { return wgc::IID_IDirect3D11CaptureFramePool; }
  static REFIID iid_of(wgc::IDirect3D11CaptureFramePoolStatics2*) {
    return wgc::IID_IDirect3D11CaptureFramePoolStatics2;
  }
  static REFIID iid_of(wgc::IGraphicsCaptureSession*) { return wgc::IID_IGraphicsCaptureSession; }
  static REFIID iid_of(wgc::IGraphicsCaptureSession2*) { return wgc::IID_IGraphicsCaptureSession2; }
  static REFIID iid_of(wgc::IClosable*) { return wgc::IID_IClosable; }
};

class FakeDevice final : public Fake<wgc::IDirect3DDevice> {
 public:
  STDMETHODIMP Trim() override { return S_OK; }
};

// A Direct3D surface (closable, and reaching its texture).
class FakeSurface final : public Fake<wgc::IClosable, wgc::IDirect3DDxgiInterfaceAccess> {
 public:
  explicit FakeSurface(ID3D11Texture2D* texture) : texture_(texture) {}
  ~FakeSurface() override {
    if (texture_ != nullptr) texture_->Release();
  }
  STDMETHODIMP Close() override { return S_OK; }
  STDMETHODIMP GetInterface(REFIID iid, void** p) override {
    *p = nullptr;
    if (texture_ == nullptr) return E_FAIL;
    return texture_->QueryInterface(iid, p);
  }

 private:
  ID3D11Texture2D* texture_;
};

class FakeFrame final : public Fake<wgc::IDirect3D11CaptureFrame, wgc::IClosable> {
 public:
  explicit FakeFrame(FakeSurface* surface) : surface_(surface) {}
  ~FakeFrame() override { surface_->Release(); }
  STDMETHODIMP get_Surface(IInspectable** value) override {
    surface_->AddRef();
    *value = static_cast<wgc::IClosable*>(surface_);
    return S_OK;
  }
  STDMETHODIMP get_SystemRelativeTime(std::int64_t*) override { return E_NOTIMPL; }
  STDMETHODIMP get_ContentSize(wgc::SizeInt32*) override { return E_NOTIMPL; }
  STDMETHODIMP Close() override {
    ++g_record.closed_frames;
    return S_OK;
  }

 private:
  FakeSurface* surface_;
};

class FakeSession final : public Fake<wgc::IGraphicsCaptureSession, wgc::IGraphicsCaptureSession2, wgc::IClosable> {
 public:
  STDMETHODIMP StartCapture() override {
    if (g_script.fail_start) return E_FAIL;
    ++g_record.starts;
    return S_OK;
  }
  STDMETHODIMP get_IsCursorCaptureEnabled(boolean*) override { return E_NOTIMPL; }
  STDMETHODIMP put_IsCursorCaptureEnabled(boolean value) override {
    if (!value) ++g_record.cursor_off;
    return S_OK;
  }
  STDMETHODIMP Close() override {
    ++g_record.closed_sessions;
    return S_OK;
  }
};

class FakeItem final : public Fake<wgc::IGraphicsCaptureItem> {
 public:
  STDMETHODIMP get_DisplayName(HSTRING*) override { return E_NOTIMPL; }
  STDMETHODIMP get_Size(wgc::SizeInt32*) override { return E_NOTIMPL; }
  STDMETHODIMP add_Closed(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  STDMETHODIMP remove_Closed(EventRegistrationToken) override { return E_NOTIMPL; }
};

ID3D11Texture2D* make_texture(std::uint32_t bgra, int width, int height) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, bgra);
  D3D11_TEXTURE2D_DESC td{};
  td.Width = static_cast<UINT>(width);
  td.Height = static_cast<UINT>(height);
  td.MipLevels = td.ArraySize = 1;
  td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  td.SampleDesc.Count = 1;
  td.Usage = D3D11_USAGE_DEFAULT;
  D3D11_SUBRESOURCE_DATA init{pixels.data(), 4 * td.Width, 0};
  ID3D11Texture2D* tex = nullptr;
  return g_device != nullptr && SUCCEEDED(g_device->CreateTexture2D(&td, &init, &tex)) ? tex : nullptr;
}

class FakePool final : public Fake<wgc::IDirect3D11CaptureFramePool, wgc::IClosable> {
 public:
  explicit FakePool(wgc::SizeInt32 size) : size_(size) {}
  STDMETHODIMP Recreate(wgc::IDirect3DDevice*, std::int32_t, std::int32_t, wgc::SizeInt32) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP TryGetNextFrame(wgc::IDirect3D11CaptureFrame** result) override {
    *result = nullptr;
    if (g_script.frames.empty()) return S_OK;
    const FrameSpec f = g_script.frames.front();
    g_script.frames.pop_front();
    ID3D11Texture2D* tex = f.texture ? make_texture(f.bgra, f.width > 0 ? f.width : size_.Width,
                                                    f.height > 0 ? f.height : size_.Height)
                                     : nullptr;
    *result = new FakeFrame(new FakeSurface(tex));
    return S_OK;
  }
  STDMETHODIMP add_FrameArrived(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  STDMETHODIMP remove_FrameArrived(EventRegistrationToken) override { return E_NOTIMPL; }
  STDMETHODIMP CreateCaptureSession(wgc::IGraphicsCaptureItem* item, wgc::IGraphicsCaptureSession** result) override {
    *result = nullptr;
    if (item == nullptr || g_script.fail_session) return E_FAIL;
    *result = new FakeSession();
    return S_OK;
  }
  STDMETHODIMP get_DispatcherQueue(IInspectable**) override { return E_NOTIMPL; }
  STDMETHODIMP Close() override {
    ++g_record.closed_pools;
    return S_OK;
  }

 private:
  wgc::SizeInt32 size_;
};

class FakeItemInterop final : public Fake<wgc::IGraphicsCaptureItemInterop> {
 public:
  STDMETHODIMP CreateForWindow(HWND window, REFIID riid, void** result) override {
    *result = nullptr;
    if (g_script.fail_item || !IsEqualIID(riid, wgc::IID_IGraphicsCaptureItem)) return E_FAIL;
    g_record.item_window = window;
    *result = static_cast<wgc::IGraphicsCaptureItem*>(new FakeItem());
    return S_OK;
  }
  STDMETHODIMP CreateForMonitor(HMONITOR, REFIID, void**) override { return E_NOTIMPL; }
};

class FakePoolStatics final : public Fake<wgc::IDirect3D11CaptureFramePoolStatics2> {
 public:
  STDMETHODIMP CreateFreeThreaded(wgc::IDirect3DDevice* device, std::int32_t format, std::int32_t buffers,
                                  wgc::SizeInt32 size, wgc::IDirect3D11CaptureFramePool** result) override {
    *result = nullptr;
    if (device == nullptr || g_script.fail_pool) return E_FAIL;
    ++g_record.pools;
    g_record.pool_format = format;
    g_record.pool_buffers = buffers;
    g_record.pool_size = size;
    *result = new FakePool(size);
    return S_OK;
  }
};

// The four entry points.
struct StringReference {
  const wchar_t* text;
  UINT32 length;
};
static_assert(sizeof(HSTRING_HEADER) >= sizeof(StringReference));

HRESULT WINAPI fake_ro_initialize(RO_INIT_TYPE type) {
  ++g_record.ro_calls;
  return type == RO_INIT_MULTITHREADED ? g_script.ro_result : E_INVALIDARG;
}
HRESULT WINAPI fake_create_string_reference(PCWSTR text, UINT32 length, HSTRING_HEADER* header, HSTRING* out) {
  const StringReference ref{text, length};
  std::memcpy(static_cast<void*>(header), &ref, sizeof(ref));
  *out = reinterpret_cast<HSTRING>(header);
  return S_OK;
}
HRESULT WINAPI fake_get_activation_factory(HSTRING name, REFIID iid, void** factory) {
  *factory = nullptr;
  StringReference ref;
  std::memcpy(&ref, static_cast<const void*>(name), sizeof(ref));
  const std::wstring cls(ref.text, ref.length);
  g_record.classes.push_back(cls);
  if (g_script.fail_factory) return REGDB_E_CLASSNOTREG;
  if (cls == L"Windows.Graphics.Capture.GraphicsCaptureItem" && IsEqualIID(iid, wgc::IID_IGraphicsCaptureItemInterop)) {
    *factory = static_cast<wgc::IGraphicsCaptureItemInterop*>(new FakeItemInterop());
    return S_OK;
  }
  if (cls == L"Windows.Graphics.Capture.Direct3D11CaptureFramePool" &&
      IsEqualIID(iid, wgc::IID_IDirect3D11CaptureFramePoolStatics2)) {
    *factory = static_cast<wgc::IDirect3D11CaptureFramePoolStatics2*>(new FakePoolStatics());
    return S_OK;
  }
  return E_NOINTERFACE;
}
HRESULT WINAPI fake_create_device(IDXGIDevice* dxgi, IInspectable** out) {
  *out = nullptr;
  ID3D11Device* device = nullptr;
  if (FAILED(dxgi->QueryInterface(IID_ID3D11Device, reinterpret_cast<void**>(&device)))) return E_FAIL;
  g_device = device;
  device->Release();  // the library's state keeps it
  *out = static_cast<wgc::IDirect3DDevice*>(new FakeDevice());
  return S_OK;
}

constexpr wgc::EntryPoints kFakes{fake_ro_initialize, fake_get_activation_factory, fake_create_string_reference,
                                  fake_create_device};

constexpr std::uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000;

class WindowSession : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = Script{};
    g_record = Record{};
    g_now += 100000;
    set_clock_for_testing(fake_clock);
    set_wgc_entry_points_for_testing(&kFakes);
  }
  void TearDown() override {
    set_wgc_entry_points_for_testing(nullptr);
    EXPECT_EQ(g_live.load(), 0) << "every capture object released";
    set_clock_for_testing(nullptr);
    ql_win_trim_capture_cache(0);
  }
  int32_t capture(HWND window, uint64_t* hash) {
    int32_t w = 0, h = 0;
    return ql_win_capture_window_bgra(window, buf_.data(), static_cast<int32_t>(buf_.size()), &w, &h, hash);
  }
  std::uint32_t first_pixel() const {
    std::uint32_t p;
    std::memcpy(&p, buf_.data(), 4);
    return p;
  }
  // The PrintWindow fallback drew the test window.
  bool printed(int width) const { return pixel_is(buf_, width, 40, 20, kMarkColour); }
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(4 * 400 * 300);
};

TEST_F(WindowSession, OpensOnceServesNewestFramesAndCachedOnesUnderTheHashRule) {
  TestWindow win(400, 300, 200, 100);
  uint64_t hash = 0;
  // A new session has no frame yet: PrintWindow serves the first call.
  EXPECT_EQ(capture(win.hwnd(), &hash), 0);
  EXPECT_TRUE(printed(200));
  EXPECT_EQ(g_record.ro_calls, 1);
  EXPECT_EQ(g_record.classes, (std::vector<std::wstring>{L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                                         L"Windows.Graphics.Capture.Direct3D11CaptureFramePool"}));
  EXPECT_EQ(g_record.item_window, win.hwnd());
  EXPECT_EQ(g_record.pools, 1);
  EXPECT_EQ(g_record.pool_format, 87);
  EXPECT_EQ(g_record.pool_buffers, 2);
  EXPECT_EQ(g_record.pool_size.Width, 200);
  EXPECT_EQ(g_record.pool_size.Height, 100);
  EXPECT_EQ(g_record.cursor_off, 1);
  EXPECT_EQ(g_record.starts, 1);

  // Two queued frames: only the newest is read, both are closed.
  g_script.frames = {{kRed}, {kGreen}};
  EXPECT_EQ(capture(win.hwnd(), &hash), 0);
  EXPECT_EQ(first_pixel(), kGreen);
  EXPECT_EQ(hash, frame_hash(buf_.data(), 200, 100));
  EXPECT_EQ(g_record.closed_frames, 2);
  const uint64_t green = hash;

  // No new frame: the cached one under the hash rule; without a hash, copied.
  std::fill(buf_.begin(), buf_.end(), 0);
  EXPECT_EQ(capture(win.hwnd(), &hash), 1);
  EXPECT_EQ(first_pixel(), 0u);
  EXPECT_EQ(capture(win.hwnd(), nullptr), 0);
  EXPECT_EQ(first_pixel(), kGreen);
  // A new frame whose hash matches is reported unchanged too.
  std::fill(buf_.begin(), buf_.end(), 0);
  g_script.frames = {{kGreen}};
  EXPECT_EQ(capture(win.hwnd(), &hash), 1);
  EXPECT_EQ(first_pixel(), 0u);
  EXPECT_EQ(hash, green);
  g_script.frames = {{kBlue}};
  EXPECT_EQ(capture(win.hwnd(), &hash), 0);
  EXPECT_EQ(first_pixel(), kBlue);
  EXPECT_EQ(g_record.pools, 1) << "one session for the same window and size";
  EXPECT_EQ(g_record.ro_calls, 1);

  // The trim releases the session and the device objects.
  g_now += 10000;
  EXPECT_EQ(ql_win_trim_capture_cache(5000), 0);
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(g_record.closed_sessions, 1);
  EXPECT_EQ(g_record.closed_pools, 1);
}

TEST_F(WindowSession, EverySessionFailureFallsBackToPrintWindowWithoutBackOff) {
  TestWindow win(400, 300, 200, 100), other(700, 300, 160, 90);
  struct Case {
    const char* what;
    bool Script::*failure;  // null: the frame itself is bad
    FrameSpec frame;
    int pools;  // frame pools made by the failing call and the next
  };
  const Case cases[] = {
      {"item", &Script::fail_item, {kRed}, 1},
      {"frame pool", &Script::fail_pool, {kRed}, 1},
      {"session", &Script::fail_session, {kRed}, 2},
      {"start", &Script::fail_start, {kRed}, 2},
      {"no texture", nullptr, {kRed, 0, 0, false}, 1},
      {"texture of another size", nullptr, {kRed, 120, 100}, 2},
  };
  for (const auto& c : cases) {
    g_script.frames.clear();
    EXPECT_EQ(capture(other.hwnd(), nullptr), 0) << c.what;  // the session moves away from `win`
    const int pools = g_record.pools;
    if (c.failure != nullptr) g_script.*c.failure = true;
    g_script.frames = {c.frame};
    EXPECT_EQ(capture(win.hwnd(), nullptr), 0) << c.what;
    EXPECT_TRUE(printed(200)) << c.what;
    EXPECT_NE(first_pixel(), kRed) << c.what;
    if (c.failure != nullptr) g_script.*c.failure = false;
    // The device objects stay and no back-off applies: the next call has a
    // session (reopened when the failure closed it) and reads its frame.
    g_script.frames = {{kBlue}};
    EXPECT_EQ(capture(win.hwnd(), nullptr), 0) << c.what;
    EXPECT_EQ(first_pixel(), kBlue) << c.what;
    EXPECT_EQ(g_record.ro_calls, 1) << c.what;
    EXPECT_EQ(g_record.pools - pools, c.pools) << c.what;
  }
}

TEST_F(WindowSession, SwitchingWindowsOrSizesReopensTheSession) {
  TestWindow a(400, 300, 200, 100), b(700, 300, 160, 90);
  for (int i = 0; i < 3; ++i) {
    for (HWND w : {a.hwnd(), b.hwnd()}) {
      g_script.frames = {{kGreen}};
      EXPECT_EQ(capture(w, nullptr), 0);
      EXPECT_EQ(g_record.item_window, w);
    }
  }
  EXPECT_EQ(g_record.pools, 6);
  EXPECT_EQ(g_record.closed_sessions, 5);
  // A resized window: the queued frame of the old size closes the session
  // (PrintWindow serves), the next call opens one of the new size.
  g_script.frames = {{kGreen}};
  EXPECT_EQ(capture(a.hwnd(), nullptr), 0);
  EXPECT_EQ(first_pixel(), kGreen);
  SetWindowPos(a.hwnd(), nullptr, 0, 0, 240, 100, SWP_NOMOVE | SWP_NOZORDER);
  TestWindow::pump(60);
  g_script.frames = {{kRed, 200, 100}};
  EXPECT_EQ(capture(a.hwnd(), nullptr), 0);
  EXPECT_TRUE(printed(240));
  g_script.frames = {{kBlue}};
  EXPECT_EQ(capture(a.hwnd(), nullptr), 0);
  EXPECT_EQ(first_pixel(), kBlue);
  EXPECT_EQ(g_record.pool_size.Width, 240);
}

TEST_F(WindowSession, DeviceSetUpFailuresBackOffFiveSeconds) {
  TestWindow win(400, 300, 200, 100);
  struct Case {
    const char* what;
    HRESULT ro_result;
    bool fail_factory;
    bool sets_up;
  };
  const Case cases[] = {
      {"RoInitialize fails", E_FAIL, false, false},
      {"no capture classes", S_OK, true, false},
      {"already initialised", S_FALSE, false, true},
      {"another apartment", RPC_E_CHANGED_MODE, false, true},
  };
  for (const auto& c : cases) {
    set_wgc_entry_points_for_testing(&kFakes);
    g_script = Script{};
    g_script.ro_result = c.ro_result;
    g_script.fail_factory = c.fail_factory;
    g_record.ro_calls = 0;
    g_script.frames = {{kGreen}};
    // The first call of a new session has no frame; a set-up one reads the
    // queued frame at once.
    EXPECT_EQ(capture(win.hwnd(), nullptr), 0) << c.what;
    EXPECT_EQ(first_pixel() == kGreen, c.sets_up) << c.what;
    g_now += 4999;
    EXPECT_EQ(capture(win.hwnd(), nullptr), 0) << c.what;
    EXPECT_EQ(g_record.ro_calls, 1) << c.what << ": set up once or backing off";
    g_now += 1;
    EXPECT_EQ(capture(win.hwnd(), nullptr), 0) << c.what;
    EXPECT_EQ(g_record.ro_calls, c.sets_up ? 1 : 2) << c.what;
    EXPECT_TRUE(printed(200) || c.sets_up) << c.what;
  }
}

TEST_F(WindowSession, AMissingEntryPointIsNeverRetried) {
  TestWindow win(400, 300, 200, 100);
  wgc::EntryPoints partial = kFakes;
  partial.create_d3d11_device_from_dxgi = nullptr;
  set_wgc_entry_points_for_testing(&partial);
  const int binds = window_capture_binding_attempts();
  for (int i = 0; i < 3; ++i) {
    g_script.frames = {{kGreen}};
    EXPECT_EQ(capture(win.hwnd(), nullptr), 0);
    EXPECT_TRUE(printed(200));
    g_now += 6000;
  }
  EXPECT_EQ(window_capture_binding_attempts() - binds, 1);
  EXPECT_EQ(g_record.ro_calls, 0);
}

}  // namespace
