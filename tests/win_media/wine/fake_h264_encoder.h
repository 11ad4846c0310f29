// A stand-in H.264 encoder transform for the wine tests (wine ships no H.264
// encoder). It is registered the way Windows finds encoders: MFTRegister in
// the video-encoder category plus a class object of this process, so the
// library's own enumeration and activation find it. It records what the
// library sets and produces Annex B access units: an IDR frame every GOP
// frames (from the codec settings) or on a forced key frame, delta frames
// otherwise. Asynchronous mode runs the event path through a real
// Media Foundation event queue.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tervin::win_media::testing {

struct FakeEncoderScript {
  bool async = false;
  bool in_band_parameter_sets = false;  // IDR frames carry SPS and PPS
  bool sequence_header = true;          // the output type carries SPS and PPS
  bool codec_api = true;
  bool fail_streaming = false;          // NOTIFY_BEGIN_STREAMING fails
  bool post_have_output = true;         // async: HaveOutput after each input
  int two_access_units_at = -1;         // frame index whose output holds two AUs
  int stream_change_at = -1;            // frame index whose output first reports a stream change
};

struct FakeEncoderRecord {
  std::mutex mutex;
  std::vector<int> order;  // 1 output type set, 2 input type set
  UINT32 out_width = 0, out_height = 0, avg_bitrate = 0, profile = 0, interlace = 0;
  UINT32 fps_num = 0, fps_den = 0;
  GUID in_subtype{}, out_subtype{};
  bool low_latency_true = false;
  std::vector<UINT32> mean_bitrates;
  UINT32 gop = 0;
  int force_keyframe_requests = 0;
  std::vector<LONGLONG> sample_times, sample_durations;
  std::vector<MFT_MESSAGE_TYPE> messages;
  bool async_unlocked = false;
  bool shut_down = false;
  int instances = 0;
};

extern FakeEncoderScript g_fake_script;
extern FakeEncoderRecord g_fake_record;

// The parameter sets the fake uses everywhere.
extern const std::vector<std::uint8_t> kFakeSps, kFakePps;

// Registers the fake (category, class object); the destructor undoes it.
class FakeEncoderRegistration {
 public:
  FakeEncoderRegistration();
  ~FakeEncoderRegistration();
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  DWORD cookie_ = 0;
};

}  // namespace tervin::win_media::testing
