#include "transport/media_batch.h"
#include "transport/media_frame.h"

#include <gtest/gtest.h>

using namespace tervin::transport;

TEST(MediaFrame, VideoRoundTripKeepsEveryField) {
  VideoFrame f{{1, 2, 3, 4, 5}, 0x0102030405060708ull, 0xA1B2C3D4u, 1920, 1080, 0xFF, 2};
  const Bytes b = build_media_frame(f);
  ASSERT_EQ(b.size(), kVideoHeaderLen + 5);
  EXPECT_EQ(b[2], 0);
  auto h = parse_video_header(b);
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->codec, 2);
  EXPECT_EQ(h->flags, 0xFF);
  EXPECT_EQ(h->window_id, 0xA1B2C3D4u);
  EXPECT_EQ(h->timestamp, 0x0102030405060708ull);
  EXPECT_EQ(h->width, 1920);
  EXPECT_EQ(h->height, 1080);
  EXPECT_EQ(h->length, 5u);
}

TEST(MediaFrame, VideoHeaderRefusals) {
  Bytes base = build_media_frame(VideoFrame{{}, 1, 7, 2, 3, 1, 1});
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"22 bytes", [](Bytes& b) { b.resize(22); }, "protocol error: video header truncated"},
      {"codec 3", [](Bytes& b) { b[0] = 3; }, "protocol error: unknown video codec: 3"},
      {"codec 0", [](Bytes& b) { b[0] = 0; }, "protocol error: unknown video codec: 0"},
      {"16 MiB", [](Bytes& b) { b[19] = 0x01; b[20] = b[21] = b[22] = 0; }, nullptr},
      {"16 MiB + 1", [](Bytes& b) { b[19] = 0x01; b[20] = b[21] = 0; b[22] = 1; },
       "protocol error: video frame too large: 16777217"},
      {"reserved byte set", [](Bytes& b) { b[2] = 0x7F; }, nullptr},
  };
  for (auto& c : cases) {
    Bytes b = base;
    c.edit(b);
    auto h = parse_video_header(b);
    if (c.error) {
      ASSERT_FALSE(h) << c.what;
      EXPECT_EQ(h.error().display(), c.error) << c.what;
    } else {
      EXPECT_TRUE(h) << c.what;
    }
  }
}

TEST(MediaFrame, AudioRoundTripAndLimits) {
  AudioFrame f{Bytes(65535, 0xAB), 99, 0xDEADBEEF, 0x12, 0x34, 3};
  auto b = build_audio_frame(f);
  ASSERT_TRUE(b);
  auto h = parse_audio_header(*b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->codec, 3);
  EXPECT_EQ(h->format_byte_1, 0x12);
  EXPECT_EQ(h->format_byte_2, 0x34);
  EXPECT_EQ(h->format_word, 0xDEADBEEFu);
  EXPECT_EQ(h->timestamp, 99u);
  EXPECT_EQ(h->length, 65535);

  f.payload.resize(65536);
  auto big = build_audio_frame(f);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "protocol error: audio frame too large: 65536");

  Bytes empty = *build_audio_frame(AudioFrame{{}, 0, 0, 0, 0, 1});
  empty[3] = 9;  // reserved, not checked
  auto eh = parse_audio_header(empty);
  ASSERT_TRUE(eh);
  EXPECT_EQ(eh->length, 0);
  empty[0] = 4;
  EXPECT_EQ(parse_audio_header(empty).error().display(), "protocol error: unknown audio codec: 4");
}

namespace {
SharedBytes vframe(std::uint32_t w, bool key) {
  return std::make_shared<const Bytes>(build_media_frame(VideoFrame{{}, 0, w, 0, 0, static_cast<std::uint8_t>(key ? 1 : 0), 1}));
}
SharedBytes aframe(std::uint8_t tag, bool marked) {
  return std::make_shared<const Bytes>(
      *build_audio_frame(AudioFrame{{tag}, 0, 0, static_cast<std::uint8_t>(marked ? 0x02 : 0), 0, 1}));
}
}  // namespace

TEST(MediaBatch, LaterKeyframeSupersedesEarlierFramesOfItsWindow) {
  std::vector<SharedBytes> batch = {vframe(1, false), vframe(2, false), vframe(1, false), vframe(1, true),
                                    vframe(2, false), std::make_shared<const Bytes>(Bytes{1, 2})};
  EXPECT_EQ(superseded_video_frames(batch), (std::vector<bool>{true, false, true, false, false, false}));
}

TEST(MediaBatch, AudioBacklogKeepsMarkedAndNewestEight) {
  std::vector<SharedBytes> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(aframe(static_cast<std::uint8_t>(i), i == 2));
  ASSERT_TRUE(trim_audio_backlog(batch));
  std::vector<int> tags;
  for (auto& f : batch) tags.push_back(f->back());
  EXPECT_EQ(tags, (std::vector<int>{2, 12, 13, 14, 15, 16, 17, 18, 19}));

  std::vector<SharedBytes> small;
  for (int i = 0; i < 14; ++i) small.push_back(aframe(static_cast<std::uint8_t>(i), false));
  EXPECT_FALSE(trim_audio_backlog(small));
  EXPECT_EQ(small.size(), 14u);
}
