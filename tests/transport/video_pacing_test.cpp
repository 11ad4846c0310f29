#include "transport/video_pacing.h"

#include <gtest/gtest.h>

#include <deque>

using namespace tervin::transport;
using namespace std::chrono_literals;

namespace {

// Stand-in for the 12-frame video queue.
struct Queue {
  std::deque<SharedBytes> items;
  bool closed = false;
  VideoOffer offer() {
    return [this](const SharedBytes& f) {
      if (closed) return OfferResult::Closed;
      if (items.size() >= kVideoQueueCapacity) return OfferResult::Full;
      items.push_back(f);
      return OfferResult::Accepted;
    };
  }
};

VideoFrame frame(std::uint32_t w, bool key, std::size_t payload = 10) {
  return VideoFrame{Bytes(payload, 0x55), 0, w, 0, 0, static_cast<std::uint8_t>(key ? 1 : 0), 1};
}

const MonoTime T0 = MonoTime{} + 100h;

}  // namespace

TEST(VideoPacing, FullQueueStashesKeyframeAndRefusesItsDeltas) {
  PacingState st;
  Queue q;
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(pacing_admit_video(st, frame(1, false), T0, q.offer()));
  EXPECT_EQ(st.queued_since, T0);
  EXPECT_FALSE(pacing_admit_video(st, frame(7, true), T0 + 1ms, q.offer())) << "stashed, not dropped";
  EXPECT_EQ(st.stashed_keyframes.count(7), 1u);
  EXPECT_EQ(st.awaiting_keyframe.count(7), 0u);
  q.items.clear();
  EXPECT_TRUE(pacing_admit_video(st, frame(7, false), T0 + 2ms, q.offer())) << "delta behind a stashed keyframe";
  EXPECT_TRUE(q.items.empty());
  EXPECT_EQ(st.awaiting_keyframe.count(7), 1u);
  EXPECT_EQ(st.keyframe_wanted.count(7), 1u);
  // A newer keyframe supersedes the stashed one and clears the wait.
  EXPECT_FALSE(pacing_admit_video(st, frame(7, true), T0 + 3ms, q.offer()));
  EXPECT_EQ(st.stashed_keyframes.count(7), 0u);
  EXPECT_EQ(st.awaiting_keyframe.count(7), 0u);
  EXPECT_EQ(q.items.size(), 1u);
}

TEST(VideoPacing, StashBoundsWindowsAndBytes) {
  PacingState st;
  Queue q;
  q.items.resize(12);
  for (std::uint32_t w = 1; w <= 12; ++w) ASSERT_FALSE(pacing_admit_video(st, frame(w, true), T0, q.offer()));
  EXPECT_TRUE(pacing_admit_video(st, frame(13, true), T0, q.offer())) << "thirteenth window";
  EXPECT_EQ(st.awaiting_keyframe.count(13), 1u);
  EXPECT_EQ(st.keyframe_wanted.count(13), 1u);

  PacingState big;
  // One frame of 16 MiB payload fills the stash's byte bound exactly (16,777,239 bytes).
  ASSERT_FALSE(pacing_admit_video(big, frame(1, true, 16 * 1024 * 1024), T0, q.offer()));
  EXPECT_TRUE(pacing_admit_video(big, frame(2, true, 1), T0, q.offer()));

  q.closed = true;
  q.items.clear();
  PacingState closed;
  EXPECT_TRUE(pacing_admit_video(closed, frame(3, true), T0, q.offer())) << "a closed queue never stashes";
  EXPECT_TRUE(closed.stashed_keyframes.empty());
}

TEST(VideoPacing, EncodeBudget) {
  PacingState st;
  EXPECT_EQ(pacing_encode_budget(st, 1, 2, T0), std::make_pair(false, 0u));
  EXPECT_EQ(pacing_encode_budget(st, 1, 3, T0), std::make_pair(true, 0u));
  st.awaiting_keyframe.insert(5);
  EXPECT_EQ(pacing_encode_budget(st, 5, 3, T0), std::make_pair(false, 0u));
  EXPECT_EQ(st.congestion_signals, 2u);

  PacingState aged;
  aged.queued_since = T0;
  EXPECT_FALSE(pacing_encode_budget(aged, 1, 1, T0 + 99ms).first);
  EXPECT_TRUE(pacing_encode_budget(aged, 1, 1, T0 + 100ms).first);
  aged.batch_since = T0 + 50ms;  // the batch in flight is the reference when set
  EXPECT_FALSE(pacing_encode_budget(aged, 1, 1, T0 + 149ms).first);
  EXPECT_TRUE(pacing_encode_budget(aged, 1, 1, T0 + 150ms).first);

  PacingState sat;
  sat.congestion_signals = 0xFFFFFFFFu;
  pacing_encode_budget(sat, 1, 3, T0);
  EXPECT_EQ(sat.congestion_signals, 0xFFFFFFFFu);
}

TEST(VideoPacing, CongestionHintOncePer1500ms) {
  PacingState st;
  EXPECT_TRUE(pacing_admit_congestion_hint(st, 1, T0));
  EXPECT_FALSE(pacing_admit_congestion_hint(st, 1, T0 + 1400ms));
  EXPECT_TRUE(pacing_admit_congestion_hint(st, 2, T0 + 1400ms));
  EXPECT_TRUE(pacing_admit_congestion_hint(st, 1, T0 + 1500ms));
}

TEST(VideoPacing, ResetWindowAndAll) {
  PacingState st;
  Queue q;
  q.items.resize(12);
  pacing_admit_video(st, frame(1, true), T0, q.offer());
  pacing_admit_video(st, frame(2, true), T0, q.offer());
  pacing_admit_video(st, frame(2, false), T0, q.offer());
  pacing_admit_congestion_hint(st, 2, T0);
  st.target_kbps = 900;
  pacing_reset(st, 2);
  EXPECT_EQ(st.stashed_keyframes.size(), 1u);
  EXPECT_EQ(st.awaiting_keyframe.count(2) + st.keyframe_wanted.count(2) + st.last_congestion_hint.count(2), 0u);
  pacing_reset(st, 0);
  EXPECT_TRUE(st.stashed_keyframes.empty());
  EXPECT_EQ(st.target_kbps, 0u);
  EXPECT_FALSE(st.queued_since);
}

TEST(VideoPacing, BatchTakesReferenceInstantAndStash) {
  PacingState st;
  st.queued_since = T0;
  st.stashed_keyframes[3] = std::make_shared<const Bytes>(Bytes{1});
  pacing_begin_batch(st, T0 + 5ms);
  EXPECT_EQ(st.batch_since, T0);
  EXPECT_FALSE(st.queued_since);
  EXPECT_EQ(pacing_take_stashed(st).size(), 1u);
  EXPECT_TRUE(st.stashed_keyframes.empty());
  pacing_begin_batch(st, T0 + 9ms);
  EXPECT_EQ(st.batch_since, T0 + 9ms);
}

namespace {

PathSample sample(std::uint64_t sent, std::uint64_t lost, std::uint64_t conn = 1) {
  PathSample s;
  s.rate_cap_state = 0;
  s.path_kind = 0;
  s.connection_id = conn;
  s.bytes_sent = sent;
  s.bytes_lost = lost;
  return s;
}

}  // namespace

TEST(VideoPacing, EstimatorTable) {
  struct Step {
    std::chrono::milliseconds at;
    PathSample s;
    std::uint32_t signals;
    std::uint32_t target;  // expected target after the step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"9,999 of 200,000 lost is good",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(200'000, 9'999), 0, 0}}},
      {"10,000 lost is congested: 85% of 1,520 kbit/s",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(200'000, 10'000), 0, 1292}}},
      {"two skips make an interval congested",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(100'000, 0), 2, 680}}},
      {"one skip does not",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(100'000, 0), 1, 0}}},
      {"near-nothing delivered floors at 600",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(70'000, 69'000), 0, 600}}},
      {"very fast is capped at 16,000",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(1'000'000'000, 0), 5, 16'000}}},
      {"only lowers while congested",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(100'000, 0), 2, 680}, {2000ms, sample(1'100'000, 0), 2, 680}}},
      {"raises from the second good interval, lifts above 12,720",
       {{0ms, sample(0, 0), 0, 0},
        {1000ms, sample(1'000'000'000, 0), 5, 16'000},
        {2000ms, sample(1'000'000'000, 0), 0, 16'000},
        {3000ms, sample(1'000'000'000, 0), 0, 0}}},
      {"growth by a quarter plus 100",
       {{0ms, sample(0, 0), 0, 0},
        {1000ms, sample(100'000, 0), 2, 680},
        {2000ms, sample(100'000, 0), 0, 680},
        {3000ms, sample(100'000, 0), 0, 950},
        {4000ms, sample(100'000, 0), 0, 1287}}},
      {"3.2 s gap resets",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(100'000, 0), 2, 680}, {4200ms, sample(100'000, 0), 2, 0}}},
      {"exactly 3 s still counts",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(100'000, 0), 2, 680}, {4000ms, sample(100'000, 0), 2, 600}}},
      {"connection change resets",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(100'000, 0), 2, 680}, {2000ms, sample(200'000, 0, 2), 2, 0}}},
      {"counter going backwards resets",
       {{0ms, sample(0, 0), 0, 0}, {1000ms, sample(100'000, 0), 2, 680}, {2000ms, sample(50'000, 0), 2, 0}}},
  };
  for (const auto& c : cases) {
    PacingState st;
    int i = 0;
    for (const auto& step : c.steps) {
      st.congestion_signals = step.signals;
      pacing_update(st, T0 + step.at, step.s);
      EXPECT_EQ(st.target_kbps, step.target) << c.what << " step " << i;
      EXPECT_EQ(st.congestion_signals, 0u);
      ++i;
    }
  }
}

TEST(VideoPacing, EstimatorHonoursRateCap) {
  PacingState st;
  PathSample a = sample(0, 0);
  a.path_kind = 1;
  a.path_id = 4;
  a.rate_cap_state = 1;
  a.rate_cap_bps = 2'000'000;
  pacing_update(st, T0, a);
  PathSample b = a;
  b.bytes_sent = 1'000'000;  // 8,000 kbit/s delivered, capped at 2,000
  st.congestion_signals = 3;
  pacing_update(st, T0 + 1s, b);
  EXPECT_EQ(st.target_kbps, 1700u);
}
