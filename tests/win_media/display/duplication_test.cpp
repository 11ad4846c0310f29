// The duplication path of desktop capture against a scripted duplication
// object (wine has none) over real Direct3D 11 textures: new frames, time-outs,
// pointer-only updates, access loss, a rotated output and the back-off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>

#include "capture_logic.h"
#include "fake_com.h"
#include "quenlor_win_media.h"
#include "test_window.h"
#include "win_internal.h"

namespace {

using namespace tervin::win_media::win;

struct Step {
  HRESULT hr = S_OK;
  bool new_image = true;  // false: only the pointer moved
  std::uint32_t bgra = 0;  // colour of the new image (B in the low byte)
};
std::deque<Step> g_steps;
UINT g_rotation = DXGI_MODE_ROTATION_IDENTITY;
std::atomic<std::uint64_t> g_now{5000000};
std::uint64_t fake_clock() { return g_now.load(); }

class FakeDuplication final : public tervin::win_media::testing::FakeCom<IDXGIOutputDuplication> {
 public:
  explicit FakeDuplication(ID3D11Device* device) : device_(device) { device_->AddRef(); }
  ~FakeDuplication() override { device_->Release(); }
  STDMETHODIMP SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  STDMETHODIMP SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  STDMETHODIMP GetParent(REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP_(void) GetDesc(DXGI_OUTDUPL_DESC* d) override {
    *d = {};
    d->ModeDesc.Width = static_cast<UINT>(GetSystemMetrics(SM_CXSCREEN));
    d->ModeDesc.Height = static_cast<UINT>(GetSystemMetrics(SM_CYSCREEN));
    d->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d->Rotation = static_cast<DXGI_MODE_ROTATION>(g_rotation);
  }
  STDMETHODIMP AcquireNextFrame(UINT, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** res) override {
    *info = {};
    *res = nullptr;
    if (g_steps.empty()) return DXGI_ERROR_WAIT_TIMEOUT;
    const Step s = g_steps.front();
    g_steps.pop_front();
    if (FAILED(s.hr) || s.hr == DXGI_ERROR_WAIT_TIMEOUT) return s.hr;
    if (s.new_image) {
      info->LastPresentTime.QuadPart = 1;
      info->AccumulatedFrames = 1;
    }
    DXGI_OUTDUPL_DESC d;
    GetDesc(&d);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(d.ModeDesc.Width) * d.ModeDesc.Height, s.bgra);
    D3D11_TEXTURE2D_DESC td{};
    td.Width = d.ModeDesc.Width;
    td.Height = d.ModeDesc.Height;
    td.MipLevels = td.ArraySize = 1;
    td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    td.SampleDesc.Count = 1;
    td.Usage = D3D11_USAGE_DEFAULT;
    D3D11_SUBRESOURCE_DATA init{pixels.data(), 4 * td.Width, 0};
    ID3D11Texture2D* tex = nullptr;
    if (FAILED(device_->CreateTexture2D(&td, &init, &tex))) return E_FAIL;
    const HRESULT hr = tex->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(res));
    tex->Release();
    return hr;
  }
  STDMETHODIMP GetFrameDirtyRects(UINT, RECT*, UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetFrameMoveRects(UINT, DXGI_OUTDUPL_MOVE_RECT*, UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetFramePointerShape(UINT, void*, UINT*, DXGI_OUTDUPL_POINTER_SHAPE_INFO*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP MapDesktopSurface(DXGI_MAPPED_RECT*) override { return E_NOTIMPL; }
  STDMETHODIMP UnMapDesktopSurface() override { return E_NOTIMPL; }
  STDMETHODIMP ReleaseFrame() override { return S_OK; }

 private:
  void* interface_for(REFIID riid) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDXGIOutputDuplication)) {
      return static_cast<IDXGIOutputDuplication*>(this);
    }
    return nullptr;
  }

  ID3D11Device* device_;
};

HRESULT fake_duplicate(IDXGIOutput1*, ID3D11Device* device, IDXGIOutputDuplication** out) {
  *out = new FakeDuplication(device);
  return S_OK;
}

class Duplication : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing(fake_clock);
    set_duplicate_output_for_testing(fake_duplicate);
    g_steps.clear();
    g_rotation = DXGI_MODE_ROTATION_IDENTITY;
    g_now += 100000;  // no back-off left from an earlier test
    ql_win_trim_capture_cache(0);
    w_ = GetSystemMetrics(SM_CXSCREEN);
    h_ = GetSystemMetrics(SM_CYSCREEN);
    buf_.assign(4 * static_cast<std::size_t>(w_) * h_, 0);
  }
  void TearDown() override {
    ql_win_trim_capture_cache(0);
    set_duplicate_output_for_testing(nullptr);
    set_clock_for_testing(nullptr);
  }
  int32_t capture(uint64_t* hash) {
    int32_t w = 0, h = 0;
    const int32_t r = ql_win_capture_desktop_bgra(buf_.data(), static_cast<int32_t>(buf_.size()), &w, &h, hash);
    if (r == 0 || r == 1) {
      EXPECT_EQ(w, w_);
      EXPECT_EQ(h, h_);
    }
    return r;
  }
  std::uint32_t first_pixel() const {
    std::uint32_t p;
    std::memcpy(&p, buf_.data(), 4);
    return p;
  }
  int w_ = 0, h_ = 0;
  std::vector<std::uint8_t> buf_;
};

constexpr std::uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000;

TEST_F(Duplication, FramesTimeOutsPointerMovesAndAccessLoss) {
  uint64_t hash = 0;
  const int attempts = duplication_setup_attempts();
  // A time-out right after set-up, with nothing cached, is served by GDI.
  g_steps = {{DXGI_ERROR_WAIT_TIMEOUT}, {S_OK, true, kRed}};
  EXPECT_EQ(capture(&hash), 0);
  EXPECT_NE(first_pixel(), kRed);
  EXPECT_EQ(capture(&hash), 0);
  EXPECT_EQ(first_pixel(), kRed);
  const uint64_t red_hash = hash;
  EXPECT_EQ(red_hash, tervin::win_media::frame_hash(buf_.data(), w_, h_));

  // Time-out and pointer-only update: the cached frame under the hash rule.
  std::fill(buf_.begin(), buf_.end(), 0);
  g_steps = {{DXGI_ERROR_WAIT_TIMEOUT}, {S_OK, false, 0}, {S_OK, false, 0}};
  EXPECT_EQ(capture(&hash), 1);
  EXPECT_EQ(capture(&hash), 1);
  EXPECT_EQ(first_pixel(), 0u) << "an unchanged frame is not copied";
  EXPECT_EQ(capture(nullptr), 0);
  EXPECT_EQ(first_pixel(), kRed);

  // A new image is copied even when its hash equals the caller's.
  g_steps = {{S_OK, true, kRed}};
  EXPECT_EQ(capture(&hash), 0);
  g_steps = {{S_OK, true, kGreen}};
  EXPECT_EQ(capture(&hash), 0);
  EXPECT_EQ(first_pixel(), kGreen);
  EXPECT_NE(hash, red_hash);

  // Access lost: this call by GDI, the next sets up again at once.
  const int before_loss = duplication_setup_attempts();
  g_steps = {{DXGI_ERROR_ACCESS_LOST}, {S_OK, true, kBlue}};
  EXPECT_EQ(capture(&hash), 0);
  EXPECT_NE(first_pixel(), kGreen);
  EXPECT_EQ(capture(&hash), 0);
  EXPECT_EQ(first_pixel(), kBlue);
  EXPECT_EQ(duplication_setup_attempts() - before_loss, 1);
  // Any other failure keeps the set-up and falls back for this call.
  g_steps = {{E_FAIL}, {S_OK, true, kRed}};
  EXPECT_EQ(capture(nullptr), 0);
  EXPECT_NE(first_pixel(), kBlue);
  EXPECT_EQ(capture(nullptr), 0);
  EXPECT_EQ(first_pixel(), kRed);
  EXPECT_EQ(duplication_setup_attempts() - attempts, 2);
}

TEST_F(Duplication, RotatedOutputAndSmallBufferBackOff) {
  g_rotation = DXGI_MODE_ROTATION_ROTATE90;
  g_steps = {{S_OK, true, kRed}};
  const int attempts = duplication_setup_attempts();
  EXPECT_EQ(capture(nullptr), 0);  // GDI
  EXPECT_NE(first_pixel(), kRed);
  g_now += 2999;
  EXPECT_EQ(capture(nullptr), 0);
  EXPECT_EQ(duplication_setup_attempts() - attempts, 1) << "no retry within 3000 ms";
  g_rotation = DXGI_MODE_ROTATION_IDENTITY;
  g_now += 1;
  EXPECT_EQ(capture(nullptr), 0);
  EXPECT_EQ(first_pixel(), kRed);
  EXPECT_EQ(duplication_setup_attempts() - attempts, 2);

  // A buffer too small for the screen meets a set-up: -2, and blocked 3000 ms.
  ql_win_trim_capture_cache(0);
  g_now += 10000;
  int32_t w = 0, h = 0;
  EXPECT_EQ(ql_win_capture_desktop_bgra(buf_.data(), 16, &w, &h, nullptr), -2);
  g_steps = {{S_OK, true, kGreen}};
  g_now += 100;
  EXPECT_EQ(capture(nullptr), 0);
  EXPECT_NE(first_pixel(), kGreen) << "still backing off: GDI";
  EXPECT_EQ(duplication_setup_attempts() - attempts, 3);
}

}  // namespace
