#include "fake_h264_encoder.h"

#include <codecapi.h>
#include <mferror.h>

#include <cstring>

#include "fake_com.h"

namespace tervin::win_media::testing {

FakeEncoderScript g_fake_script;
FakeEncoderRecord g_fake_record;
const std::vector<std::uint8_t> kFakeSps = {0, 0, 0, 1, 0x67, 0x4d, 0x00, 0x1f, 0xab};
const std::vector<std::uint8_t> kFakePps = {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};

namespace {

// {6F1C2A0E-7B1D-4C2F-9E51-5A3B8C4D2E10}
const CLSID kFakeClsid = {0x6f1c2a0e, 0x7b1d, 0x4c2f, {0x9e, 0x51, 0x5a, 0x3b, 0x8c, 0x4d, 0x2e, 0x10}};
const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
const GUID kLowLatency = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FakeEncoder final : public FakeCom<IMFTransform, IMFMediaEventGenerator, ICodecAPI, IMFShutdown> {
 public:
  FakeEncoder() {
    MFCreateAttributes(&attributes_, 2);
    if (g_fake_script.async) {
      attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
      MFCreateEventQueue(&queue_);
    }
    std::lock_guard lock(g_fake_record.mutex);
    ++g_fake_record.instances;
  }
  ~FakeEncoder() {
    if (queue_ != nullptr) queue_->Release();
    if (attributes_ != nullptr) attributes_->Release();
  }

  // IMFTransform
  STDMETHODIMP GetStreamLimits(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
    *a = *b = *c = *d = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamCount(DWORD* in, DWORD* out) override {
    *in = *out = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO* info) override {
    *info = {};
    return S_OK;
  }
  STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = {};
    info->cbSize = 1000;
    return S_OK;
  }
  STDMETHODIMP GetAttributes(IMFAttributes** out) override {
    attributes_->AddRef();
    *out = attributes_;
    return S_OK;
  }
  STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** out) override {
    if (index != 0) return MF_E_NO_MORE_TYPES;
    return output_type(out);
  }
  STDMETHODIMP SetInputType(DWORD, IMFMediaType* t, DWORD) override {
    std::lock_guard lock(g_fake_record.mutex);
    g_fake_record.order.push_back(2);
    t->GetGUID(MF_MT_SUBTYPE, &g_fake_record.in_subtype);
    return S_OK;
  }
  STDMETHODIMP SetOutputType(DWORD, IMFMediaType* t, DWORD) override {
    std::lock_guard lock(g_fake_record.mutex);
    g_fake_record.order.push_back(1);
    t->GetGUID(MF_MT_SUBTYPE, &g_fake_record.out_subtype);
    MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &g_fake_record.out_width, &g_fake_record.out_height);
    MFGetAttributeRatio(t, MF_MT_FRAME_RATE, &g_fake_record.fps_num, &g_fake_record.fps_den);
    g_fake_record.avg_bitrate = MFGetAttributeUINT32(t, MF_MT_AVG_BITRATE, 0);
    g_fake_record.profile = MFGetAttributeUINT32(t, MF_MT_MPEG2_PROFILE, 0);
    g_fake_record.interlace = MFGetAttributeUINT32(t, MF_MT_INTERLACE_MODE, 0);
    g_fake_record.async_unlocked = MFGetAttributeUINT32(attributes_, MF_TRANSFORM_ASYNC_UNLOCK, 0) != 0;
    return S_OK;
  }
  STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType** out) override { return output_type(out); }
  STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR) override {
    {
      std::lock_guard lock(g_fake_record.mutex);
      g_fake_record.messages.push_back(m);
    }
    if (m == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING && g_fake_script.fail_streaming) return E_FAIL;
    if (m == MFT_MESSAGE_NOTIFY_START_OF_STREAM && queue_ != nullptr) {
      post(METransformNeedInput);
      post(METransformNeedInput);
    }
    return S_OK;
  }
  STDMETHODIMP ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    LONGLONG t = 0, d = 0;
    sample->GetSampleTime(&t);
    sample->GetSampleDuration(&d);
    bool idr;
    {
      std::lock_guard lock(g_fake_record.mutex);
      g_fake_record.sample_times.push_back(t);
      g_fake_record.sample_durations.push_back(d);
      const UINT32 gop = g_fake_record.gop == 0 ? 30 : g_fake_record.gop;
      idr = (frames_in_ % gop == 0) || force_next_;
      force_next_ = false;
    }
    pending_.push_back({frames_in_, idr});
    ++frames_in_;
    if (queue_ != nullptr) {
      if (g_fake_script.post_have_output) post(METransformHaveOutput);
      post(METransformNeedInput);
    }
    return S_OK;
  }
  STDMETHODIMP ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override {
    *status = 0;
    if (pending_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    const Pending p = pending_.front();
    if (p.index == g_fake_script.stream_change_at && !stream_changed_) {
      stream_changed_ = true;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    pending_.pop_front();
    const std::vector<std::uint8_t> aud = {0, 0, 0, 1, 0x09, 0xf0};
    const std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x80, static_cast<std::uint8_t>(p.index)};
    const std::vector<std::uint8_t> delta = {0, 0, 0, 1, 0x41, 0x9a, static_cast<std::uint8_t>(p.index)};
    std::vector<std::uint8_t> bytes;
    if (p.idr) {
      bytes = g_fake_script.in_band_parameter_sets ? cat({aud, kFakeSps, kFakePps, idr}) : cat({aud, idr});
    } else {
      bytes = cat({aud, delta});
    }
    if (p.index == g_fake_script.two_access_units_at) bytes = cat({bytes, aud, delta});
    IMFMediaBuffer* buf = nullptr;
    if (out->pSample == nullptr || FAILED(out->pSample->GetBufferByIndex(0, &buf))) return E_FAIL;
    BYTE* data = nullptr;
    DWORD max = 0;
    buf->Lock(&data, &max, nullptr);
    std::memcpy(data, bytes.data(), bytes.size());
    buf->Unlock();
    buf->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    buf->Release();
    return S_OK;
  }

  // IMFMediaEventGenerator
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** e) override { return queue_->GetEvent(flags, e); }
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* cb, IUnknown* state) override {
    return queue_->BeginGetEvent(cb, state);
  }
  STDMETHODIMP EndGetEvent(IMFAsyncResult* r, IMFMediaEvent** e) override { return queue_->EndGetEvent(r, e); }
  STDMETHODIMP QueueEvent(MediaEventType t, REFGUID g, HRESULT hr, const PROPVARIANT* v) override {
    return queue_->QueueEventParamVar(t, g, hr, v);
  }

  // ICodecAPI
  STDMETHODIMP IsSupported(const GUID*) override { return S_OK; }
  STDMETHODIMP IsModifiable(const GUID*) override { return S_OK; }
  STDMETHODIMP GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP SetValue(const GUID* api, VARIANT* v) override {
    std::lock_guard lock(g_fake_record.mutex);
    if (IsEqualGUID(*api, kLowLatency)) g_fake_record.low_latency_true = v->vt == VT_BOOL && v->boolVal == VARIANT_TRUE;
    if (IsEqualGUID(*api, kMeanBitRate) && v->vt == VT_UI4) g_fake_record.mean_bitrates.push_back(v->ulVal);
    if (IsEqualGUID(*api, kGopSize) && v->vt == VT_UI4) g_fake_record.gop = v->ulVal;
    if (IsEqualGUID(*api, kForceKeyFrame) && v->vt == VT_UI4 && v->ulVal == 1) {
      ++g_fake_record.force_keyframe_requests;
      force_next_ = true;
    }
    return S_OK;
  }
  STDMETHODIMP RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  STDMETHODIMP UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllDefaults() override { return E_NOTIMPL; }
  STDMETHODIMP SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetAllSettings(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllSettings(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IMFShutdown
  STDMETHODIMP Shutdown() override {
    if (queue_ != nullptr) queue_->Shutdown();
    std::lock_guard lock(g_fake_record.mutex);
    g_fake_record.shut_down = true;
    return S_OK;
  }
  STDMETHODIMP GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }

  // Extra events, for the tests of pending events.
  void post(MediaEventType t) {
    PROPVARIANT v;
    PropVariantInit(&v);
    queue_->QueueEventParamVar(t, GUID_NULL, S_OK, &v);
  }

 private:
  HRESULT output_type(IMFMediaType** out) {
    IMFMediaType* t = nullptr;
    if (FAILED(MFCreateMediaType(&t))) return E_OUTOFMEMORY;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    if (g_fake_script.sequence_header) {
      const auto blob = cat({kFakeSps, kFakePps});
      t->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), static_cast<UINT32>(blob.size()));
    }
    *out = t;
    return S_OK;
  }

  void* interface_for(REFIID riid) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFTransform)) return static_cast<IMFTransform*>(this);
    if (IsEqualIID(riid, IID_IMFMediaEventGenerator) && g_fake_script.async) {
      return static_cast<IMFMediaEventGenerator*>(this);
    }
    if (IsEqualIID(riid, IID_ICodecAPI) && g_fake_script.codec_api) return static_cast<ICodecAPI*>(this);
    if (IsEqualIID(riid, IID_IMFShutdown) && g_fake_script.async) return static_cast<IMFShutdown*>(this);
    return nullptr;
  }

  struct Pending {
    int index;
    bool idr;
  };
  IMFAttributes* attributes_ = nullptr;
  IMFMediaEventQueue* queue_ = nullptr;
  std::deque<Pending> pending_;
  int frames_in_ = 0;
  bool force_next_ = false;
  bool stream_changed_ = false;
};

class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* e = new FakeEncoder();
    const HRESULT hr = e->QueryInterface(riid, out);
    e->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;

}  // namespace

FakeEncoderRegistration::FakeEncoderRegistration() {
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
  wchar_t name[] = L"Tervin test H.264 encoder";
  const UINT32 flags = g_fake_script.async ? MFT_ENUM_FLAG_ASYNCMFT : 0;
  ok_ = SUCCEEDED(CoRegisterClassObject(kFakeClsid, &g_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_)) &&
        SUCCEEDED(MFTRegister(kFakeClsid, MFT_CATEGORY_VIDEO_ENCODER, name, flags, 1, &in, 1, &out, nullptr));
}

FakeEncoderRegistration::~FakeEncoderRegistration() {
  MFTUnregister(kFakeClsid);
  if (cookie_ != 0) CoRevokeClassObject(cookie_);
}

}  // namespace tervin::win_media::testing
