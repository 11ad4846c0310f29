// Loopback capture of the default render device on one thread of its own,
// handing 16-bit PCM blocks to the caller's callback.
#include <mmdeviceapi.h>
#include <ksmedia.h>
#include <process.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "audio_logic.h"
#include "quenlor_win_media.h"
#include "win_internal.h"

namespace tervin::win_media::win {
namespace {

struct LoopbackThreadContext {
  LoopbackCallback callback;
  void* user;
  HANDLE finished;  // set when the capture is over
  HMODULE pin;      // released by the thread's exit, outside this module's code
};

std::atomic<bool> g_run_flag{false};
std::atomic<AudioClientFactoryFn> g_factory{nullptr};
std::mutex g_thread_mutex;  // the thread object: start and stop from several threads
HANDLE g_thread = nullptr;
HANDLE g_finished = nullptr;

HRESULT default_audio_client(IAudioClient** client) {
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr)) return hr;
  IMMDevice* device = nullptr;
  hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (SUCCEEDED(hr)) {
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client));
    device->Release();
  }
  enumerator->Release();
  return hr;
}

MixFormat describe(const WAVEFORMATEX* wf) {
  bool ext_float = false;
  if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf->cbSize >= 22) {
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
    ext_float = IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) != FALSE;
  }
  return {mix_format_is_float(wf->wFormatTag, ext_float), wf->nChannels, wf->wBitsPerSample,
          wf->nSamplesPerSec};
}

void capture_loop(const LoopbackThreadContext& ctx) {
  IAudioClient* client = nullptr;
  const AudioClientFactoryFn factory = g_factory.load();
  if (FAILED(factory != nullptr ? factory(&client) : default_audio_client(&client)) || client == nullptr) return;
  WAVEFORMATEX* wf = nullptr;
  IAudioCaptureClient* capture = nullptr;
  if (SUCCEEDED(client->GetMixFormat(&wf)) && wf != nullptr &&
      SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 200000, 0, wf, nullptr)) &&
      SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture))) &&
      capture != nullptr) {
    const MixFormat format = describe(wf);
    const std::int32_t channels = output_channels(format.channels);
    std::vector<std::int16_t> block;
    std::int64_t pts = 0;
    client->Start();
    while (g_run_flag.load()) {
      Sleep(10);
      UINT32 packet = 0;
      while (SUCCEEDED(capture->GetNextPacketSize(&packet)) && packet > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) break;
        if (frames > 0) {
          try {
            convert_loopback_packet(format, data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, block);
            ctx.callback(ctx.user, channels, format.sample_rate, pts, block.data(),
                         static_cast<std::int32_t>(block.size() * 2));
          } catch (...) {
            // No memory for this block: it is skipped, the stream time still advances.
          }
          pts += packet_duration_us(frames, format.sample_rate);
        }
        capture->ReleaseBuffer(frames);
      }
    }
    client->Stop();
  }
  if (capture != nullptr) capture->Release();
  if (wf != nullptr) CoTaskMemFree(wf);
  client->Release();
}

unsigned __stdcall capture_thread(void* param) {
  auto* ctx = static_cast<LoopbackThreadContext*>(param);
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  capture_loop(*ctx);
  if (SUCCEEDED(co)) CoUninitialize();
  const HANDLE finished = ctx->finished;
  const HMODULE pin = ctx->pin;
  delete ctx;
  SetEvent(finished);
  // A FreeLibrary of the application while the capture ran left this
  // reference the last one: dropping it and exiting in one system call
  // unloads the library only after the thread has left it.
  if (pin != nullptr) FreeLibraryAndExitThread(pin, 0);
  return 0;
}

// Ends a running capture. Called with g_thread_mutex held.
void join_locked() {
  if (g_thread != nullptr) {
    WaitForSingleObject(g_thread, INFINITE);
    CloseHandle(g_thread);
    g_thread = nullptr;
  }
  if (g_finished != nullptr) {
    CloseHandle(g_finished);
    g_finished = nullptr;
  }
}

}  // namespace

void set_audio_client_factory_for_testing(AudioClientFactoryFn fn) { g_factory.store(fn); }

void stop_audio_at_unload() {
  // A capture thread pins the library, so unloading happens only once no
  // thread is left or on the capture thread's own exit; its handle is not
  // waited for (under the loader lock that would never end).
  g_run_flag.store(false);
}

}  // namespace tervin::win_media::win

using namespace tervin::win_media::win;

extern "C" {

QL_WIN_API int32_t ql_win_audio_start_loopback(LoopbackCallback callback, void* user) {
  if (callback == nullptr) return -1;
  std::lock_guard lock(g_thread_mutex);
  g_run_flag.store(false);
  join_locked();
  auto* ctx = new (std::nothrow) LoopbackThreadContext{callback, user, nullptr, nullptr};
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ctx == nullptr || finished == nullptr) {
    delete ctx;
    if (finished != nullptr) CloseHandle(finished);
    return -2;
  }
  ctx->finished = finished;
  ctx->pin = pin_own_module();
  g_run_flag.store(true);
  const uintptr_t h = _beginthreadex(nullptr, 0, capture_thread, ctx, 0, nullptr);
  if (h == 0) {
    g_run_flag.store(false);
    if (ctx->pin != nullptr) FreeLibrary(ctx->pin);
    delete ctx;
    CloseHandle(finished);
    return -2;
  }
  g_thread = reinterpret_cast<HANDLE>(h);
  g_finished = finished;
  return 0;
}

QL_WIN_API void ql_win_audio_stop(void) {
  std::lock_guard lock(g_thread_mutex);
  if (g_run_flag.exchange(false) || g_thread != nullptr) join_locked();
}

}  // extern "C"
