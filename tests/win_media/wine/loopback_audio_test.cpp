// The capture loop against a scripted audio client through the factory seam:
// format conversion, channel choice, stream time, silence, restart, and a
// machine without an audio device.
#include <windows.h>
#include <audioclient.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "quenlor_win_media.h"
#include "win_internal.h"

namespace {

using namespace tervin::win_media::win;

struct Script {
  WORD tag = WAVE_FORMAT_IEEE_FLOAT;
  bool ext_float = true;
  WORD channels = 2;
  WORD bits = 32;
  DWORD rate = 48000;
  UINT32 frames = 480;
  bool silent_second = false;
};
Script g_script;
std::atomic<int> g_initialize_calls{0};
std::atomic<bool> g_loopback_flag_seen{false};

// Plays packets of a ramp: sample (frame f, channel c) = (f * 16 + c) / 32768.
class FakeAudio final : public IAudioClient, public IAudioCaptureClient {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IAudioClient))) {
      *out = static_cast<IAudioClient*>(this);
    } else if (IsEqualIID(riid, __uuidof(IAudioCaptureClient))) {
      *out = static_cast<IAudioCaptureClient*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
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
      wf->SubFormat = g_script.ext_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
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
  std::atomic<ULONG> refs_{1};
  std::vector<BYTE> data_;
  int packets_ = 0;
  int queries_ = 0;
};

HRESULT fake_factory(IAudioClient** out) {
  *out = new FakeAudio();
  return S_OK;
}
HRESULT no_device(IAudioClient** out) {
  *out = nullptr;
  return static_cast<HRESULT>(0x80070490);  // E_NOTFOUND
}

struct Block {
  int32_t channels;
  uint32_t rate;
  int64_t pts;
  std::vector<int16_t> pcm;
  int32_t bytes;
};
std::mutex g_blocks_mutex;
std::vector<Block> g_blocks;

void record(void*, int32_t channels, uint32_t rate, int64_t pts, const int16_t* pcm, int32_t bytes) {
  std::lock_guard lock(g_blocks_mutex);
  g_blocks.push_back({channels, rate, pts, std::vector<int16_t>(pcm, pcm + bytes / 2), bytes});
}

std::vector<Block> capture_blocks(std::size_t want) {
  {
    std::lock_guard lock(g_blocks_mutex);
    g_blocks.clear();
  }
  EXPECT_EQ(ql_win_audio_start_loopback(record, nullptr), 0);
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(g_blocks_mutex);
      if (g_blocks.size() >= want) break;
    }
    Sleep(5);
  }
  ql_win_audio_stop();
  std::lock_guard lock(g_blocks_mutex);
  return g_blocks;
}

class LoopbackCapture : public ::testing::Test {
 protected:
  void SetUp() override { set_audio_client_factory_for_testing(fake_factory); }
  void TearDown() override {
    ql_win_audio_stop();
    set_audio_client_factory_for_testing(nullptr);
    g_script = Script{};
  }
};

TEST_F(LoopbackCapture, FormatsChannelsAndStreamTime) {
  struct Case {
    const char* what;
    Script script;
    int32_t channels;
    int64_t step;
    std::vector<int16_t> first_frames;  // first two frames of the first block
  };
  const Case cases[] = {
      {"48 kHz stereo float", {WAVE_FORMAT_IEEE_FLOAT, true, 2, 32, 48000, 480, false}, 2, 10000,
       {0, 0, 15, 16}},  // trunc(16/32768 x 32767) = 15
      {"44.1 kHz six-channel extensible float", {WAVE_FORMAT_EXTENSIBLE, true, 6, 32, 44100, 441, false}, 2, 10000,
       {0, 0, 15, 16}},  // channels 0 and 1 of each frame, not 2 and 3
      {"mono 16-bit", {WAVE_FORMAT_PCM, false, 1, 16, 16000, 160, false}, 1, 10000, {0, 16}},
      {"extensible PCM 16-bit stereo", {WAVE_FORMAT_EXTENSIBLE, false, 2, 16, 48000, 480, false}, 2, 10000,
       {0, 1, 16, 17}},
      {"24-bit integers give silence", {WAVE_FORMAT_PCM, false, 2, 24, 48000, 480, false}, 2, 10000, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    g_script = c.script;
    g_loopback_flag_seen = false;
    const std::vector<Block> blocks = capture_blocks(3);
    ASSERT_GE(blocks.size(), 3u) << c.what;
    EXPECT_TRUE(g_loopback_flag_seen) << c.what;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(blocks[i].channels, c.channels) << c.what;
      EXPECT_EQ(blocks[i].rate, c.script.rate) << c.what;
      EXPECT_EQ(blocks[i].pts, static_cast<int64_t>(i) * c.step) << c.what;  // restarts at 0 every start
      EXPECT_EQ(blocks[i].bytes, static_cast<int32_t>(c.channels * c.script.frames * 2)) << c.what;
    }
    const std::vector<int16_t> head(blocks[0].pcm.begin(), blocks[0].pcm.begin() + c.first_frames.size());
    EXPECT_EQ(head, c.first_frames) << c.what;
  }
}

TEST_F(LoopbackCapture, SilentPacketStillDelivered) {
  g_script.silent_second = true;
  const std::vector<Block> blocks = capture_blocks(3);
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].pcm, std::vector<int16_t>(2 * 480, 0));
  EXPECT_EQ(blocks[1].pts, 10000);
  EXPECT_NE(blocks[2].pcm, std::vector<int16_t>(2 * 480, 0));
}

TEST_F(LoopbackCapture, NoAudioDeviceMeansNoCallback) {
  set_audio_client_factory_for_testing(no_device);
  const std::vector<Block> blocks = capture_blocks(1);  // waits its full bound
  EXPECT_TRUE(blocks.empty());
  // The real device path under wine has no sound device either.
  set_audio_client_factory_for_testing(nullptr);
  EXPECT_TRUE(capture_blocks(1).empty());
}

TEST_F(LoopbackCapture, UnloadStepEndsARunningCapture) {
  ASSERT_EQ(ql_win_audio_start_loopback(record, nullptr), 0);
  Sleep(30);
  stop_audio_at_unload();  // what an unload runs first: the capture loop ends
  Sleep(40);
  {
    std::lock_guard lock(g_blocks_mutex);
    g_blocks.clear();
  }
  Sleep(40);
  std::lock_guard lock(g_blocks_mutex);
  EXPECT_TRUE(g_blocks.empty());
}

}  // namespace
