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

#include "fake_audio_client.h"
#include "quenlor_win_media.h"
#include "win_internal.h"

namespace {

using namespace tervin::win_media::testing;
using namespace tervin::win_media::win;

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
