// Encoder set-up and encoding through Media Foundation against the fake
// H.264 transform, found by the library's own enumeration, synchronous and
// asynchronous (the event path).
#include <gtest/gtest.h>

#include <thread>

#include "fake_h264_encoder.h"
#include "quenlor_win_media.h"

namespace {

using namespace tervin::win_media::testing;
using Bytes = std::vector<std::uint8_t>;

void reset_record() {
  std::lock_guard lock(g_fake_record.mutex);
  auto& r = g_fake_record;
  r.order.clear();
  r.out_width = r.out_height = r.avg_bitrate = r.profile = r.interlace = r.fps_num = r.fps_den = 0;
  r.low_latency_true = false;
  r.mean_bitrates.clear();
  r.gop = 0;
  r.force_keyframe_requests = 0;
  r.sample_times.clear();
  r.sample_durations.clear();
  r.messages.clear();
  r.async_unlocked = r.shut_down = false;
  r.instances = 0;
}

class Encoder : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    g_fake_script = FakeEncoderScript{};
    reset_record();
  }
  void TearDown() override {
    MFShutdown();
    CoUninitialize();
  }

  struct Out {
    int32_t code = 0, len = 0, key = 0;
    Bytes data;
  };
  static Out encode(EncoderInstance* e, int w, int h, int32_t force, int64_t pts, int32_t cap = 1 << 20) {
    static Bytes frame(4 * 64 * 64, 0x80);
    Out o;
    o.data.assign(cap > 0 ? static_cast<std::size_t>(cap) : 1, 0);
    o.code = ql_win_encoder_encode_bgra(e, frame.data(), w, h, force, pts, o.data.data(), cap, &o.len, &o.key);
    o.data.resize(static_cast<std::size_t>(o.len));
    return o;
  }
};

bool starts_with(const Bytes& data, const Bytes& prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

TEST_F(Encoder, NothingRegisteredGivesNull) {
  EXPECT_EQ(ql_win_encoder_create(64, 64, 30, 1000), nullptr);
}

TEST_F(Encoder, SetUpRecordsTypesAndCodecSettings) {
  for (const bool async : {false, true}) {
    g_fake_script.async = async;
    reset_record();
    FakeEncoderRegistration reg;
    ASSERT_TRUE(reg.ok());
    EncoderInstance* e = ql_win_encoder_create(33, 17, 8, 100);
    ASSERT_NE(e, nullptr) << async;
    {
      std::lock_guard lock(g_fake_record.mutex);
      const auto& r = g_fake_record;
      EXPECT_EQ(r.order, (std::vector<int>{1, 2})) << "output type before input type";
      EXPECT_EQ(r.out_width, 32u);
      EXPECT_EQ(r.out_height, 16u);
      EXPECT_EQ(r.fps_num, 8u);
      EXPECT_EQ(r.fps_den, 1u);
      EXPECT_EQ(r.avg_bitrate, 300000u);
      EXPECT_EQ(r.profile, 77u);
      EXPECT_EQ(r.interlace, 2u);
      EXPECT_TRUE(IsEqualGUID(r.in_subtype, MFVideoFormat_NV12));
      EXPECT_TRUE(IsEqualGUID(r.out_subtype, MFVideoFormat_H264));
      EXPECT_TRUE(r.low_latency_true);
      EXPECT_EQ(r.mean_bitrates, (std::vector<UINT32>{300000}));
      EXPECT_EQ(r.gop, 16u);
      EXPECT_EQ(r.async_unlocked, async);
      const std::vector<MFT_MESSAGE_TYPE> start = {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM};
      EXPECT_EQ(r.messages, start);
    }
    // Bitrate changes reach the codec settings (below 301 kbit/s: 300).
    EXPECT_EQ(ql_win_encoder_set_bitrate(e, 2500), 0);
    EXPECT_EQ(ql_win_encoder_set_bitrate(e, 100), 0);
    EXPECT_EQ(ql_win_encoder_set_bitrate(e, INT32_MAX), 0);
    {
      std::lock_guard lock(g_fake_record.mutex);
      EXPECT_EQ(g_fake_record.mean_bitrates, (std::vector<UINT32>{300000, 2500000, 300000, UINT32_MAX}));
    }
    ql_win_encoder_destroy(e);
    std::lock_guard lock(g_fake_record.mutex);
    const auto& m = g_fake_record.messages;
    ASSERT_GE(m.size(), 5u);
    EXPECT_EQ(m[2], MFT_MESSAGE_NOTIFY_END_OF_STREAM);
    EXPECT_EQ(m[3], MFT_MESSAGE_COMMAND_FLUSH);
    EXPECT_EQ(m[4], MFT_MESSAGE_SET_D3D_MANAGER);
    EXPECT_EQ(g_fake_record.shut_down, async);
  }
}

TEST_F(Encoder, KeyFramesAtTheGopWithParameterSetsAndSampleTimes) {
  struct Case {
    const char* what;
    bool async, in_band;
  };
  const Case cases[] = {{"sync, prefixed", false, false}, {"sync, in-band", false, true},
                        {"async, prefixed", true, false}, {"async, in-band", true, true}};
  for (const auto& c : cases) {
    g_fake_script = FakeEncoderScript{};
    g_fake_script.async = c.async;
    g_fake_script.in_band_parameter_sets = c.in_band;
    reset_record();
    FakeEncoderRegistration reg;
    EncoderInstance* e = ql_win_encoder_create(32, 32, 8, 1000);  // GOP 16
    ASSERT_NE(e, nullptr) << c.what;
    std::vector<int> keys;
    for (int i = 0; i < 20; ++i) {
      const Out o = encode(e, 48, 40, 0, 125000LL * i);  // a frame larger than the encoder
      ASSERT_EQ(o.code, 0) << c.what << " frame " << i;
      ASSERT_GT(o.len, 0) << c.what << " frame " << i;
      if (o.key != 0) {
        keys.push_back(i);
        // Prefixed: sps + pps + the transform's data; in-band: unchanged.
        if (c.in_band) EXPECT_EQ(o.data[4], 0x09) << c.what;
        else EXPECT_TRUE(starts_with(o.data, [] {
          Bytes p = kFakeSps;
          p.insert(p.end(), kFakePps.begin(), kFakePps.end());
          return p;
        }())) << c.what;
      } else {
        EXPECT_EQ(o.data.size(), 13u) << c.what;  // AUD + delta slice, no prefix
      }
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 16})) << c.what;
    {
      std::lock_guard lock(g_fake_record.mutex);
      ASSERT_EQ(g_fake_record.sample_times.size(), 20u) << c.what;
      EXPECT_EQ(g_fake_record.sample_times[3], 3750000) << c.what;  // pts x 10
      EXPECT_EQ(g_fake_record.sample_durations[3], 1250000) << c.what;  // 10^7 / 8
    }
    // A forced key frame comes at once; until then deltas would be held back.
    const Out forced = encode(e, 32, 32, 1, 0);
    EXPECT_EQ(forced.code, 0);
    EXPECT_EQ(forced.key, 1) << c.what;
    ql_win_encoder_destroy(e);
  }
}

TEST_F(Encoder, RefusalsStreamChangeAndArgumentCodes) {
  g_fake_script.two_access_units_at = 2;
  g_fake_script.stream_change_at = 4;
  FakeEncoderRegistration reg;
  EncoderInstance* e = ql_win_encoder_create(32, 32, 30, 1000);  // GOP 60
  ASSERT_NE(e, nullptr);
  int32_t len = 5, key = 5;
  Bytes frame(4 * 32 * 32), out(1000);
  EXPECT_EQ(ql_win_encoder_encode_bgra(e, nullptr, 32, 32, 0, 0, out.data(), 1000, &len, &key), -1);
  EXPECT_EQ(ql_win_encoder_encode_bgra(e, frame.data(), 32, 32, 0, 0, nullptr, 1000, &len, &key), -1);
  EXPECT_EQ(ql_win_encoder_encode_bgra(e, frame.data(), 32, 32, 0, 0, out.data(), 1000, nullptr, &key), -1);
  EXPECT_EQ(ql_win_encoder_encode_bgra(e, frame.data(), 30, 32, 0, 0, out.data(), 1000, &len, &key), -2);
  EXPECT_EQ(ql_win_encoder_encode_bgra(e, frame.data(), 32, 31, 0, 0, out.data(), 1000, &len, &key), -2);
  EXPECT_EQ(len, 5) << "-1 and -2 leave the outputs alone";

  // Frame 0: an IDR needing 9 + 8 bytes of prefix + 14 of data: one byte short.
  Out o = encode(e, 32, 32, 0, 0, 9 + 8 + 14 - 1);
  EXPECT_EQ(o.code, -7);
  EXPECT_EQ(o.len, 0);
  o = encode(e, 32, 32, 0, 1, 0);  // no room at all
  EXPECT_EQ(o.code, -7);
  // Frame 2 holds two access units: refused, and a key frame is pending, so
  // the transform is asked for one with every submission.
  o = encode(e, 32, 32, 0, 2);
  EXPECT_EQ(o.code, -7);
  o = encode(e, 32, 32, 0, 3);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.key, 1) << "after a refusal the next frame handed out is a key frame";
  // Frame 4 first reports a stream change: the new type is taken and its
  // parameter sets refreshed; the frame follows in the second pass.
  o = encode(e, 32, 32, 0, 4);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.len, 0) << "a delta frame after a stream change waits for a key frame";
  o = encode(e, 32, 32, 0, 5);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.key, 1);
  EXPECT_TRUE(starts_with(o.data, kFakeSps));
  {
    std::lock_guard lock(g_fake_record.mutex);
    EXPECT_GE(g_fake_record.force_keyframe_requests, 3);
  }
  ql_win_encoder_destroy(e);
}

TEST_F(Encoder, AsyncDestroyWithPendingEventsAndAWaitingFrame) {
  g_fake_script.async = true;
  g_fake_script.post_have_output = false;  // output never announced: encode waits
  FakeEncoderRegistration reg;
  EncoderInstance* e = ql_win_encoder_create(32, 32, 30, 1000);
  ASSERT_NE(e, nullptr);
  const Out o = encode(e, 32, 32, 0, 0);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.len, 0) << "no output within 40 ms";
  std::thread waiter([e] { (void)encode(e, 32, 32, 0, 1); });
  Sleep(10);
  ql_win_encoder_destroy(e);  // the waiter sees stopping; the queue is shut down
  waiter.join();
  Sleep(50);  // a late Invoke would touch the freed record here
  std::lock_guard lock(g_fake_record.mutex);
  EXPECT_TRUE(g_fake_record.shut_down);
}

TEST_F(Encoder, StreamingFailureTriesTheNextAndGivesNull) {
  g_fake_script.fail_streaming = true;
  FakeEncoderRegistration reg;
  EXPECT_EQ(ql_win_encoder_create(64, 64, 30, 1000), nullptr);
  g_fake_script.fail_streaming = false;
  g_fake_script.codec_api = false;
  EncoderInstance* e = ql_win_encoder_create(64, 64, 30, 1000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ql_win_encoder_set_bitrate(e, 1000), -2);
  ql_win_encoder_destroy(e);
}

}  // namespace
