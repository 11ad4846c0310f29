// A scripted audio client for the loopback capture loop: plays packets of a
// ramp in the format the script names (sample (frame f, channel c) =
// (f * 16 + c) / 32768), one packet a poll.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmreg.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_com.h"

namespace tervin::win_media::testing {

// The float and PCM sub-formats (ksmedia.h clashes with strmif.h).
inline constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

struct Script {
  WORD tag = WAVE_FORMAT_IEEE_FLOAT;
  bool ext_float = true;
  WORD channels = 2;
  WORD bits = 32;
  DWORD rate = 48000;
  UINT32 frames = 480;
  bool silent_second = false;
};
inline Script g_script;
inline std::atomic<int> g_initialize_calls{0};
inline std::atomic<bool> g_loopback_flag_seen{false};

// Plays packets of a ramp: sample (frame f, channel c) = (f * 16 + c) / 32768.
class FakeAudio final : public FakeCom<IAudioClient, IAudioCaptureClient> {
 public:
  // IAudioClient
  STDMETHODIMP Initialize(AUDCLNT_SHAREMODE, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                          const WAVEFORMATEX*, LPCGUID) override {
    ++g_initialize_calls;
    if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0 && duration == 200000) g_loopback_flag_seen = true;
    return S_OK;
  }
  STDMETHODIMP GetBufferSize(UINT32*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
  STDMETHODIMP IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetMixFormat(WAVEFORMATEX** out) override {
    auto* wf = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    std::memset(wf, 0, sizeof *wf);
    wf->Format.wFormatTag = g_script.tag;
    wf->Format.nChannels = g_script.channels;
    wf->Format.nSamplesPerSec = g_script.rate;
    wf->Format.wBitsPerSample = g_script.bits;
    wf->Format.nBlockAlign = static_cast<WORD>(g_script.channels * g_script.bits / 8);
    if (g_script.tag == WAVE_FORMAT_EXTENSIBLE) {
      wf->Format.cbSize = 22;
      wf->SubFormat = g_script.ext_float ? kSubtypeFloat : kSubtypePcm;
    }
    *out = &wf->Format;
    return S_OK;
  }
  STDMETHODIMP GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP Start() override { return S_OK; }
  STDMETHODIMP Stop() override { return S_OK; }
  STDMETHODIMP Reset() override { return S_OK; }
  STDMETHODIMP SetEventHandle(HANDLE) override { return E_NOTIMPL; }
  STDMETHODIMP GetService(REFIID riid, void** out) override { return QueryInterface(riid, out); }
  // IAudioCaptureClient: one packet every poll.
  STDMETHODIMP GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override {
    const std::size_t bytes_per_sample = g_script.bits / 8;
    data_.assign(g_script.frames * g_script.channels * bytes_per_sample, 0);
    for (UINT32 f = 0; f < g_script.frames; ++f) {
      for (WORD c = 0; c < g_script.channels; ++c) {
        const std::size_t at = (f * g_script.channels + c) * bytes_per_sample;
        const int v = static_cast<int>(f * 16 + c);
        if (g_script.bits == 32) {
          const float x = static_cast<float>(v) / 32768.0f;
          std::memcpy(&data_[at], &x, 4);
        } else if (g_script.bits == 16) {
          const int16_t s = static_cast<int16_t>(v);
          std::memcpy(&data_[at], &s, 2);
        }
      }
    }
    *data = data_.data();
    *frames = g_script.frames;
    *flags = (g_script.silent_second && packets_ == 1) ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    ++packets_;
    return S_OK;
  }
  STDMETHODIMP ReleaseBuffer(UINT32) override { return S_OK; }
  STDMETHODIMP GetNextPacketSize(UINT32* frames) override {
    // One packet a poll: every second query reports none, ending the drain.
    *frames = (++queries_ % 2 == 1) ? g_script.frames : 0;
    return S_OK;
  }

 private:
  void* interface_for(REFIID riid) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IAudioClient))) {
      return static_cast<IAudioClient*>(this);
    }
    if (IsEqualIID(riid, __uuidof(IAudioCaptureClient))) return static_cast<IAudioCaptureClient*>(this);
    return nullptr;
  }

  std::vector<BYTE> data_;
  int packets_ = 0;
  int queries_ = 0;
};

inline HRESULT fake_factory(IAudioClient** out) {
  *out = new FakeAudio();
  return S_OK;
}
}  // namespace tervin::win_media::testing
