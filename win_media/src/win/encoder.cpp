// H.264 encoding through a Media Foundation encoder transform: set-up
// (enumeration, media types, codec settings, the optional GPU colour path,
// the event callback of asynchronous transforms), encoding and tear-down.
// Media Foundation is bound at run time, so the library loads on Windows
// editions without it (creating an encoder then gives null).
#include <codecapi.h>
#include <d3d10.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "encoder_logic.h"
#include "quenlor_win_media.h"
#include "win_internal.h"

using namespace tervin::win_media;
using namespace tervin::win_media::win;

namespace {

struct MfApi {
  HRESULT(WINAPI* startup)(ULONG, DWORD) = nullptr;
  HRESULT(WINAPI* shutdown)() = nullptr;
  HRESULT(WINAPI* enum_ex)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*,
                           IMFActivate***, UINT32*) = nullptr;
  HRESULT(WINAPI* create_media_type)(IMFMediaType**) = nullptr;
  HRESULT(WINAPI* create_sample)(IMFSample**) = nullptr;
  HRESULT(WINAPI* create_memory_buffer)(DWORD, IMFMediaBuffer**) = nullptr;
  HRESULT(WINAPI* create_dxgi_device_manager)(UINT*, IMFDXGIDeviceManager**) = nullptr;
  HRESULT(WINAPI* create_dxgi_surface_buffer)(REFIID, IUnknown*, UINT, BOOL, IMFMediaBuffer**) = nullptr;
  bool ok = false;
};

template <typename F>
void bind(HMODULE m, const char* name, F& fn) {
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

const MfApi& mf() {
  static const MfApi api = [] {
    MfApi a;
    HMODULE m = GetModuleHandleW(L"mfplat.dll");
    if (m == nullptr) m = LoadLibraryW(L"mfplat.dll");
    if (m == nullptr) return a;
    bind(m, "MFStartup", a.startup);
    bind(m, "MFShutdown", a.shutdown);
    bind(m, "MFTEnumEx", a.enum_ex);
    bind(m, "MFCreateMediaType", a.create_media_type);
    bind(m, "MFCreateSample", a.create_sample);
    bind(m, "MFCreateMemoryBuffer", a.create_memory_buffer);
    bind(m, "MFCreateDXGIDeviceManager", a.create_dxgi_device_manager);
    bind(m, "MFCreateDXGISurfaceBuffer", a.create_dxgi_surface_buffer);
    a.ok = a.startup && a.shutdown && a.enum_ex && a.create_media_type && a.create_sample && a.create_memory_buffer;
    return a;
  }();
  return api;
}

class QlMfAsyncCallback;

// The codec settings, from their published values (the header's named forms
// need __uuidof on types it does not declare for this compiler).
const GUID kLowLatencyMode = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID kMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};

}  // namespace

struct EncoderInstance {
  std::int32_t width = 0, height = 0, fps = 0;
  IMFTransform* transform = nullptr;
  ICodecAPI* codec_api = nullptr;
  IMFMediaEventGenerator* event_generator = nullptr;
  QlMfAsyncCallback* callback = nullptr;
  bool callback_attached = false;
  bool is_async = false;
  bool stopping = false;  // written under event_mutex
  std::mutex event_mutex;
  std::condition_variable events_changed;
  std::int32_t need_input_count = 0;
  std::int32_t have_output_count = 0;
  bool mf_started = false;
  bool gpu_path = false;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  IMFDXGIDeviceManager* device_manager = nullptr;
  ID3D11VideoDevice* video_device = nullptr;
  ID3D11VideoContext* video_context = nullptr;
  ID3D11VideoProcessorEnumerator* vp_enumerator = nullptr;
  ID3D11VideoProcessor* video_processor = nullptr;
  ID3D11Texture2D* bgra_texture = nullptr;
  ID3D11Texture2D* nv12_texture = nullptr;
  ID3D11VideoProcessorInputView* input_view = nullptr;
  ID3D11VideoProcessorOutputView* output_view = nullptr;
  decltype(MfApi::create_dxgi_surface_buffer) create_surface_buffer = nullptr;
  std::vector<std::uint8_t> sps, pps;
  bool keyframe_pending = true;
  std::mutex encoder_mutex;
  std::vector<std::uint8_t> nv12_buffer;
};

namespace {

// Live encoders, so that a FreeLibrary with encoders alive can end them.
std::mutex g_live_mutex;
std::set<EncoderInstance*>* g_live = new std::set<EncoderInstance*>();  // never destroyed

void count_event(EncoderInstance* e, IMFMediaEvent* event) {
  MediaEventType type = 0;
  if (FAILED(event->GetType(&type))) return;
  std::lock_guard lock(e->event_mutex);
  if (type == METransformNeedInput) ++e->need_input_count;
  else if (type == METransformHaveOutput || type == METransformDrainComplete) ++e->have_output_count;
}

class QlMfAsyncCallback final : public IMFAsyncCallback {
 public:
  explicit QlMfAsyncCallback(EncoderInstance* e) : encoder_ref_(e) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAsyncCallback)) {
      *out = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++ref_count_); }
  STDMETHODIMP_(ULONG) Release() override {
    const long n = --ref_count_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  STDMETHODIMP GetParameters(DWORD* flags, DWORD* queue) override {
    if (flags != nullptr) *flags = MFASYNC_FAST_IO_PROCESSING_CALLBACK;
    if (queue != nullptr) *queue = MFASYNC_CALLBACK_QUEUE_MULTITHREADED;
    return S_OK;
  }
  STDMETHODIMP Invoke(IMFAsyncResult* result) override {
    std::lock_guard lock(mutex_);
    EncoderInstance* e = encoder_ref_;
    if (e == nullptr || e->event_generator == nullptr || stopping(e)) return S_OK;
    IMFMediaEvent* event = nullptr;
    if (SUCCEEDED(e->event_generator->EndGetEvent(result, &event)) && event != nullptr) {
      count_event(e, event);
      event->Release();
      e->events_changed.notify_all();
    }
    if (!stopping(e)) e->event_generator->BeginGetEvent(this, nullptr);
    return S_OK;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    encoder_ref_ = nullptr;
  }
  // Before the library is unmapped no work-queue thread may still run this
  // object's code: a queued event holds a reference until its Invoke has
  // returned, so the references the queue holds are waited out (bounded:
  // this runs under the loader lock), then a short grace covers the last
  // Release's own return.
  void wait_for_queue_references(DWORD timeout_ms) {
    const ULONGLONG start = GetTickCount64();
    while (ref_count_.load() > 1 && GetTickCount64() - start < timeout_ms) Sleep(1);
    Sleep(10);
  }

 private:
  static bool stopping(EncoderInstance* e) {
    std::lock_guard lock(e->event_mutex);
    return e->stopping;
  }
  std::atomic<long> ref_count_{1};
  std::mutex mutex_;
  EncoderInstance* encoder_ref_;
};

void release_gpu_path(EncoderInstance* e) {
  e->gpu_path = false;
  release(e->output_view);
  release(e->input_view);
  release(e->nv12_texture);
  release(e->bgra_texture);
  release(e->video_processor);
  release(e->vp_enumerator);
  release(e->video_context);
  release(e->video_device);
  release(e->device_manager);
  release(e->context);
  release(e->device);
  e->create_surface_buffer = nullptr;
}

void drop_d3d_manager(EncoderInstance* e) {
  if (e->transform != nullptr) e->transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
  release_gpu_path(e);
}

void wait_transform_events(EncoderInstance* e, DWORD timeout_ms, bool want_need, bool want_have) {
  if (!e->is_async || e->event_generator == nullptr) return;
  auto met = [&] { return (want_need && e->need_input_count > 0) || (want_have && e->have_output_count > 0); };
  if (e->callback_attached) {
    std::unique_lock lock(e->event_mutex);
    if (e->stopping || met() || timeout_ms == 0) return;
    e->events_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return e->stopping || met(); });
    return;
  }
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    bool any = false;
    IMFMediaEvent* event = nullptr;
    while (SUCCEEDED(e->event_generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event)) && event != nullptr) {
      count_event(e, event);
      event->Release();
      event = nullptr;
      any = true;
    }
    {
      std::lock_guard lock(e->event_mutex);
      if (met()) return;
    }
    if (timeout_ms == 0 || GetTickCount64() - start >= timeout_ms) return;
    Sleep(any ? 0 : 1);
  }
}

void scan_into(EncoderInstance* e, const std::uint8_t* data, std::size_t n) {
  try {
    scan_annexb_nals(data, n, e->sps, e->pps);
  } catch (...) {
  }
}

void refresh_sequence_header(EncoderInstance* e, IMFMediaType* type) {
  UINT8* blob = nullptr;
  UINT32 size = 0;
  if (type != nullptr && SUCCEEDED(type->GetAllocatedBlob(MF_MT_MPEG_SEQUENCE_HEADER, &blob, &size))) {
    scan_into(e, blob, size);
    CoTaskMemFree(blob);
  }
}

void refresh_from_current_type(EncoderInstance* e) {
  IMFMediaType* type = nullptr;
  if (SUCCEEDED(e->transform->GetOutputCurrentType(0, &type))) {
    refresh_sequence_header(e, type);
    type->Release();
  }
}

bool configure_encoder_types(IMFTransform* t, const EncoderParams& p) {
  IMFMediaType* out = nullptr;
  if (FAILED(mf().create_media_type(&out))) return false;
  out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  out->SetUINT32(MF_MT_AVG_BITRATE, p.bitrate_bps);
  MFSetAttributeSize(out, MF_MT_FRAME_SIZE, static_cast<UINT32>(p.width), static_cast<UINT32>(p.height));
  MFSetAttributeRatio(out, MF_MT_FRAME_RATE, static_cast<UINT32>(p.fps), 1);
  out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Main);
  const HRESULT hr_out = t->SetOutputType(0, out, 0);
  out->Release();
  if (FAILED(hr_out)) return false;
  IMFMediaType* in = nullptr;
  if (FAILED(mf().create_media_type(&in))) return false;
  in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  MFSetAttributeSize(in, MF_MT_FRAME_SIZE, static_cast<UINT32>(p.width), static_cast<UINT32>(p.height));
  MFSetAttributeRatio(in, MF_MT_FRAME_RATE, static_cast<UINT32>(p.fps), 1);
  in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  const HRESULT hr_in = t->SetInputType(0, in, 0);
  in->Release();
  return SUCCEEDED(hr_in);
}

void set_codec_u32(ICodecAPI* api, const GUID& key, UINT32 value, HRESULT* result = nullptr) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  const HRESULT hr = api->SetValue(&key, &v);
  if (result != nullptr) *result = hr;
}

// GPU colour conversion for a D3D11-aware hardware transform. Any failure
// leaves the encoder on the CPU path.
void try_gpu_path(EncoderInstance* e, IMFAttributes* attrs) {
  const MfApi& api = mf();
  if (api.create_dxgi_device_manager == nullptr || api.create_dxgi_surface_buffer == nullptr) return;
  if (attrs == nullptr || MFGetAttributeUINT32(attrs, MF_SA_D3D11_AWARE, 0) == 0) return;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                               D3D11_CREATE_DEVICE_VIDEO_SUPPORT | D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                               D3D11_SDK_VERSION, &e->device, nullptr, &e->context)) ||
      e->device == nullptr || e->context == nullptr) {
    release_gpu_path(e);
    return;
  }
  ID3D10Multithread* mt = nullptr;
  if (SUCCEEDED(e->device->QueryInterface(IID_ID3D10Multithread, reinterpret_cast<void**>(&mt)))) {
    mt->SetMultithreadProtected(TRUE);
    mt->Release();
  }
  UINT token = 0;
  if (FAILED(api.create_dxgi_device_manager(&token, &e->device_manager)) ||
      FAILED(e->device_manager->ResetDevice(e->device, token)) ||
      FAILED(e->transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                          reinterpret_cast<ULONG_PTR>(e->device_manager)))) {
    release_gpu_path(e);
    return;
  }
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd{};
  cd.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  cd.InputFrameRate = {static_cast<UINT>(e->fps), 1};
  cd.OutputFrameRate = {static_cast<UINT>(e->fps), 1};
  cd.InputWidth = cd.OutputWidth = static_cast<UINT>(e->width);
  cd.InputHeight = cd.OutputHeight = static_cast<UINT>(e->height);
  cd.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  D3D11_TEXTURE2D_DESC td{};
  td.Width = static_cast<UINT>(e->width);
  td.Height = static_cast<UINT>(e->height);
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.SampleDesc.Count = 1;
  td.Usage = D3D11_USAGE_DEFAULT;
  D3D11_TEXTURE2D_DESC bd = td, nd = td;
  bd.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  bd.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  nd.Format = DXGI_FORMAT_NV12;
  nd.BindFlags = D3D11_BIND_RENDER_TARGET;
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC ivd{};
  ivd.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{};
  ovd.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  const bool ok =
      SUCCEEDED(e->device->QueryInterface(IID_ID3D11VideoDevice, reinterpret_cast<void**>(&e->video_device))) &&
      SUCCEEDED(e->context->QueryInterface(IID_ID3D11VideoContext, reinterpret_cast<void**>(&e->video_context))) &&
      SUCCEEDED(e->video_device->CreateVideoProcessorEnumerator(&cd, &e->vp_enumerator)) &&
      SUCCEEDED(e->video_device->CreateVideoProcessor(e->vp_enumerator, 0, &e->video_processor)) &&
      SUCCEEDED(e->device->CreateTexture2D(&bd, nullptr, &e->bgra_texture)) &&
      SUCCEEDED(e->device->CreateTexture2D(&nd, nullptr, &e->nv12_texture)) &&
      SUCCEEDED(e->video_device->CreateVideoProcessorInputView(e->bgra_texture, e->vp_enumerator, &ivd,
                                                               &e->input_view)) &&
      SUCCEEDED(e->video_device->CreateVideoProcessorOutputView(e->nv12_texture, e->vp_enumerator, &ovd,
                                                                &e->output_view));
  if (!ok) {
    drop_d3d_manager(e);
    return;
  }
  e->create_surface_buffer = api.create_dxgi_surface_buffer;
  e->gpu_path = true;
}

// Tries one activation object; true when the encoder is ready with it.
bool try_activation(EncoderInstance* e, IMFActivate* activate, const EncoderParams& p) {
  IMFTransform* t = nullptr;
  if (FAILED(activate->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&t))) || t == nullptr) return false;
  bool is_async = false, hardware = false;
  IMFAttributes* attrs = nullptr;
  IMFMediaEventGenerator* gen = nullptr;
  if (SUCCEEDED(t->GetAttributes(&attrs)) && attrs != nullptr) {
    is_async = MFGetAttributeUINT32(attrs, MF_TRANSFORM_ASYNC, 0) != 0;
    if (is_async && FAILED(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1))) {
      attrs->Release();
      t->Release();
      return false;
    }
    UINT32 len = 0;
    hardware = SUCCEEDED(attrs->GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &len)) && len > 0;
    if (is_async && FAILED(t->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(&gen)))) {
      attrs->Release();
      t->Release();
      return false;
    }
  }
  e->transform = t;
  bool configured = false;
  if (hardware) {
    try_gpu_path(e, attrs);
    if (e->gpu_path) {
      configured = configure_encoder_types(t, p);
      if (!configured) drop_d3d_manager(e);
    }
  }
  if (attrs != nullptr) attrs->Release();
  if (!configured && !configure_encoder_types(t, p)) {
    release(gen);
    release_gpu_path(e);
    release(e->transform);
    return false;
  }
  ICodecAPI* codec = nullptr;
  if (SUCCEEDED(t->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(&codec))) && codec != nullptr) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    codec->SetValue(&kLowLatencyMode, &v);
    set_codec_u32(codec, kMeanBitRate, p.bitrate_bps);
    set_codec_u32(codec, kGopSize, p.gop);
  }
  if (FAILED(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0)) ||
      FAILED(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0))) {
    drop_d3d_manager(e);
    release(codec);
    release(gen);
    release(e->transform);
    return false;
  }
  e->codec_api = codec;
  e->event_generator = gen;
  e->is_async = is_async;
  refresh_from_current_type(e);
  return true;
}

void destroy_encoder(EncoderInstance* e, bool shut_down_mf) {
  {
    std::lock_guard lock(e->event_mutex);
    e->stopping = true;
  }
  if (e->callback != nullptr) e->callback->detach();
  e->events_changed.notify_all();
  {
    std::lock_guard lock(e->encoder_mutex);
    if (e->transform != nullptr) {
      e->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
      e->transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
      e->transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
      // An asynchronous transform's event queue holds our callback; shutting
      // it down drops that reference without another Invoke.
      IMFShutdown* sd = nullptr;
      if (e->is_async && SUCCEEDED(e->transform->QueryInterface(IID_IMFShutdown, reinterpret_cast<void**>(&sd)))) {
        sd->Shutdown();
        sd->Release();
      }
    }
    release_gpu_path(e);
    if (!shut_down_mf && e->callback != nullptr) e->callback->wait_for_queue_references(1000);
    release(e->callback);
    release(e->event_generator);
    release(e->codec_api);
    release(e->transform);
    if (e->mf_started && shut_down_mf) mf().shutdown();
    e->mf_started = false;
  }
  delete e;
}

EncoderInstance* create_encoder(std::int32_t width, std::int32_t height, std::int32_t fps, std::int32_t kbps) {
  const MfApi& api = mf();
  if (!api.ok || FAILED(api.startup(MF_VERSION, MFSTARTUP_FULL))) return nullptr;
  const EncoderParams p = encoder_params(width, height, fps, kbps);
  const MFT_REGISTER_TYPE_INFO out_type{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** list = nullptr;
  UINT32 count = 0;
  for (const UINT32 flags : {0x47u, 0x41u}) {
    list = nullptr;
    count = 0;
    const HRESULT hr = api.enum_ex(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &out_type, &list, &count);
    if (SUCCEEDED(hr) && count > 0) break;
    if (list != nullptr) CoTaskMemFree(list);
    list = nullptr;
    count = 0;
  }
  if (count == 0) {
    api.shutdown();
    return nullptr;
  }
  auto* e = new (std::nothrow) EncoderInstance();
  bool ready = false;
  if (e != nullptr) {
    e->width = p.width;
    e->height = p.height;
    e->fps = p.fps;
    e->mf_started = true;
    for (UINT32 i = 0; i < count && !ready; ++i) ready = try_activation(e, list[i], p);
  }
  for (UINT32 i = 0; i < count; ++i) list[i]->Release();
  CoTaskMemFree(list);
  if (ready) {
    try {
      e->nv12_buffer.assign(static_cast<std::size_t>(nv12_byte_size(p.width, p.height)), 0);
    } catch (...) {
      ready = false;  // a size too large for memory gives null, not an exception
    }
    if (!ready) {
      destroy_encoder(e, true);
      return nullptr;
    }
  }
  if (!ready) {
    if (e != nullptr) {
      release_gpu_path(e);
      delete e;
    }
    api.shutdown();
    return nullptr;
  }
  if (e->is_async && e->event_generator != nullptr) {
    e->callback = new (std::nothrow) QlMfAsyncCallback(e);
    if (e->callback != nullptr && SUCCEEDED(e->event_generator->BeginGetEvent(e->callback, nullptr))) {
      e->callback_attached = true;
    } else if (e->callback != nullptr) {
      e->callback->detach();
      release(e->callback);
    }
    wait_transform_events(e, 25, true, false);
  }
  return e;
}

IMFSample* sample_from_buffer(IMFMediaBuffer* buffer, std::int64_t pts_us, std::int32_t fps) {
  IMFSample* s = nullptr;
  if (FAILED(mf().create_sample(&s))) return nullptr;
  if (FAILED(s->AddBuffer(buffer))) {
    s->Release();
    return nullptr;
  }
  s->SetSampleTime(sample_time_100ns(pts_us));
  s->SetSampleDuration(sample_duration_100ns(fps));
  return s;
}

IMFSample* bgra_to_nv12_sample(EncoderInstance* e, const std::uint8_t* bgra, std::int32_t width, std::int64_t pts_us) {
  bgra_to_nv12(bgra, width, e->width, e->height, e->nv12_buffer.data());
  const auto size = static_cast<DWORD>(e->nv12_buffer.size());
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(mf().create_memory_buffer(size, &buffer))) return nullptr;
  BYTE* dst = nullptr;
  if (FAILED(buffer->Lock(&dst, nullptr, nullptr))) {
    buffer->Release();
    return nullptr;
  }
  std::memcpy(dst, e->nv12_buffer.data(), size);
  buffer->Unlock();
  buffer->SetCurrentLength(size);
  IMFSample* s = sample_from_buffer(buffer, pts_us, e->fps);
  buffer->Release();
  return s;
}

IMFSample* gpu_sample(EncoderInstance* e, const std::uint8_t* bgra, std::int64_t pts_us) {
  e->context->UpdateSubresource(e->bgra_texture, 0, nullptr, bgra, static_cast<UINT>(4 * e->width), 0);
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.pInputSurface = e->input_view;
  if (FAILED(e->video_context->VideoProcessorBlt(e->video_processor, e->output_view, 0, 1, &stream))) return nullptr;
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(e->create_surface_buffer(IID_ID3D11Texture2D, e->nv12_texture, 0, FALSE, &buffer))) return nullptr;
  buffer->SetCurrentLength(static_cast<DWORD>(nv12_byte_size(e->width, e->height)));
  IMFSample* s = sample_from_buffer(buffer, pts_us, e->fps);
  buffer->Release();
  return s;
}

HRESULT submit_input_sample(EncoderInstance* e, IMFSample* sample, bool gpu, const std::uint8_t* bgra,
                            std::int32_t width, std::int64_t pts_us) {
  if (e->keyframe_pending && e->codec_api != nullptr) set_codec_u32(e->codec_api, kForceKeyFrame, 1);
  HRESULT hr = e->transform->ProcessInput(0, sample, 0);
  sample->Release();
  if (hr == MF_E_NOTACCEPTING || SUCCEEDED(hr) || !gpu) return hr;
  drop_d3d_manager(e);
  IMFSample* cpu = bgra_to_nv12_sample(e, bgra, width, pts_us);
  if (cpu == nullptr) return E_OUTOFMEMORY;
  hr = e->transform->ProcessInput(0, cpu, 0);
  cpu->Release();
  return hr;
}

bool take_one(EncoderInstance* e, std::int32_t& counter) {
  std::lock_guard lock(e->event_mutex);
  if (counter <= 0) return false;
  --counter;
  return true;
}

std::int32_t encode(EncoderInstance* e, const std::uint8_t* bgra, std::int32_t width, std::int32_t height,
                    std::int32_t force_keyframe, std::int64_t pts_us, std::uint8_t* out, std::int32_t out_cap,
                    std::int32_t* out_len, std::int32_t* out_is_keyframe) {
  std::lock_guard lock(e->encoder_mutex);
  *out_len = 0;
  *out_is_keyframe = 0;
  if (force_keyframe != 0) e->keyframe_pending = true;
  IMFSample* sample = nullptr;
  bool gpu = false;
  if (e->gpu_path && width == e->width && height == e->height && e->bgra_texture && e->nv12_texture &&
      e->input_view && e->output_view && e->video_processor && e->video_context && e->create_surface_buffer) {
    sample = gpu_sample(e, bgra, pts_us);
    gpu = sample != nullptr;
  }
  if (sample == nullptr) sample = bgra_to_nv12_sample(e, bgra, width, pts_us);
  if (sample == nullptr) return -3;
  if (e->is_async) {
    wait_transform_events(e, 40, true, false);
    // The counter is taken under event_mutex, but ProcessInput runs outside
    // it: a transform may wait in ProcessInput for its own events.
    if (take_one(e, e->need_input_count)) {
      const HRESULT hr = submit_input_sample(e, sample, gpu, bgra, width, pts_us);
      if (FAILED(hr) && hr != MF_E_NOTACCEPTING) return -4;
    } else {
      sample->Release();
      wait_transform_events(e, 0, true, false);
    }
    wait_transform_events(e, 40, false, true);
    if (!take_one(e, e->have_output_count)) return 0;
  } else {
    const HRESULT hr = submit_input_sample(e, sample, gpu, bgra, width, pts_us);
    if (FAILED(hr) && hr != MF_E_NOTACCEPTING) return -4;
  }
  MFT_OUTPUT_STREAM_INFO info{};
  e->transform->GetOutputStreamInfo(0, &info);
  for (int pass = 0; pass < 2; ++pass) {
    IMFSample* out_sample = nullptr;
    if ((info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
      IMFMediaBuffer* buf = nullptr;
      if (FAILED(mf().create_sample(&out_sample))) return -6;
      if (FAILED(mf().create_memory_buffer(std::max<DWORD>(info.cbSize, 262144), &buf))) {
        out_sample->Release();
        return -6;
      }
      const HRESULT added = out_sample->AddBuffer(buf);
      buf->Release();
      if (FAILED(added)) {
        out_sample->Release();
        return -6;
      }
    }
    MFT_OUTPUT_DATA_BUFFER odb{};
    odb.dwStreamID = 0;
    odb.pSample = out_sample;
    DWORD status = 0;
    const HRESULT hr = e->transform->ProcessOutput(0, 1, &odb, &status);
    if (odb.pEvents != nullptr) odb.pEvents->Release();
    IMFSample* produced = odb.pSample;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      if (produced != nullptr) produced->Release();
      IMFMediaType* type = nullptr;
      if (SUCCEEDED(e->transform->GetOutputAvailableType(0, 0, &type))) {
        if (SUCCEEDED(e->transform->SetOutputType(0, type, 0))) {
          e->sps.clear();
          e->pps.clear();
          e->keyframe_pending = true;
          refresh_sequence_header(e, type);
          refresh_from_current_type(e);
        }
        type->Release();
      }
      e->transform->GetOutputStreamInfo(0, &info);
      if (e->is_async) {
        wait_transform_events(e, 20, false, true);
        if (!take_one(e, e->have_output_count)) return 0;
      }
      continue;
    }
    if (hr != S_OK || produced == nullptr) {
      if (produced != nullptr) produced->Release();
      return 0;
    }
    IMFMediaBuffer* contiguous = nullptr;
    BYTE* data = nullptr;
    DWORD n = 0;
    if (FAILED(produced->ConvertToContiguousBuffer(&contiguous))) {
      produced->Release();
      return 0;
    }
    if (FAILED(contiguous->Lock(&data, nullptr, &n))) {
      contiguous->Release();
      produced->Release();
      return 0;
    }
    std::int32_t result = 0;
    try {
      const NalScanResult scan = scan_annexb_nals(data, n, e->sps, e->pps);
      if (scan.has_idr_slice && (e->sps.empty() || e->pps.empty())) refresh_from_current_type(e);
      const DeliveryDecision d = decide_delivery(scan, e->sps.size(), e->pps.size(), n, out_cap, e->keyframe_pending);
      switch (d.action) {
        case Delivery::refuse:
          e->keyframe_pending = true;
          result = -7;
          break;
        case Delivery::hold_for_idr: e->keyframe_pending = true; break;
        case Delivery::hold: break;
        case Delivery::deliver: {
          std::size_t at = 0;
          if (d.prefixed) {
            std::memcpy(out, e->sps.data(), e->sps.size());
            at += e->sps.size();
            std::memcpy(out + at, e->pps.data(), e->pps.size());
            at += e->pps.size();
          }
          std::memcpy(out + at, data, n);
          *out_len = static_cast<std::int32_t>(at + n);
          *out_is_keyframe = d.keyframe ? 1 : 0;
          if (d.keyframe) e->keyframe_pending = false;
          break;
        }
      }
    } catch (...) {
      result = 0;  // no memory for the parameter sets: nothing handed out
    }
    contiguous->Unlock();
    contiguous->Release();
    produced->Release();
    return result;
  }
  return 0;
}

}  // namespace

namespace tervin::win_media::win {

void destroy_live_encoders_at_unload() {
  std::set<EncoderInstance*> live;
  {
    std::lock_guard lock(g_live_mutex);
    live.swap(*g_live);
  }
  // Media Foundation is not shut down here: under the loader lock it could
  // wait for its own work-queue threads.
  for (EncoderInstance* e : live) destroy_encoder(e, false);
}

}  // namespace tervin::win_media::win

extern "C" {

QL_WIN_API EncoderInstance* ql_win_encoder_create(int32_t width, int32_t height, int32_t fps, int32_t bitrate_kbps) {
  try {
    EncoderInstance* e = create_encoder(width, height, fps, bitrate_kbps);
    if (e != nullptr) {
      std::lock_guard lock(g_live_mutex);
      g_live->insert(e);
    }
    return e;
  } catch (...) {
    return nullptr;
  }
}

QL_WIN_API int32_t ql_win_encoder_set_bitrate(EncoderInstance* e, int32_t bitrate_kbps) {
  if (e == nullptr || e->transform == nullptr) return -1;
  std::lock_guard lock(e->encoder_mutex);
  if (e->codec_api == nullptr) return -2;
  HRESULT hr = E_FAIL;
  set_codec_u32(e->codec_api, kMeanBitRate, bitrate_bps(bitrate_kbps), &hr);
  return FAILED(hr) ? -3 : 0;
}

QL_WIN_API void ql_win_encoder_destroy(EncoderInstance* e) {
  if (e == nullptr) return;
  {
    std::lock_guard lock(g_live_mutex);
    if (g_live->erase(e) == 0) return;  // unknown or already destroyed
  }
  destroy_encoder(e, true);
}

QL_WIN_API int32_t ql_win_encoder_encode_bgra(EncoderInstance* e, const uint8_t* bgra, int32_t width, int32_t height,
                                              int32_t force_keyframe, int64_t pts_us, uint8_t* out, int32_t out_cap,
                                              int32_t* out_len, int32_t* out_is_keyframe) {
  if (e == nullptr || bgra == nullptr || out == nullptr || out_len == nullptr || out_is_keyframe == nullptr ||
      e->transform == nullptr) {
    return -1;
  }
  if (width < e->width || height < e->height) return -2;
  try {
    return encode(e, bgra, width, height, force_keyframe, pts_us, out, out_cap, out_len, out_is_keyframe);
  } catch (...) {
    return -3;
  }
}

}  // extern "C"
