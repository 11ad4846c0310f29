#include "connect/progress_schedule.h"

#include <gtest/gtest.h>

namespace tervin::connect {
namespace {

using std::chrono::milliseconds;

TEST(ProgressSchedule, InitialText) {
  struct Case {
    TargetCounts counts;
    const char* text;
  };
  const Case cases[] = {
      {{2, 0, 1}, "正在并发发起 P2P 打洞（2 个候选地址）与加密中继握手..."},
      {{3, 1, 2}, "正在并发发起 IPv6 / UDP 打洞（3 个候选地址）与中继保底握手..."},
      {{4, 2, 0}, "正在向 4 个候选直连地址发起 UDP / IPv6 穿透..."},
      {{0, 0, 1}, "正在通过加密中继节点寻呼远端主机..."},
      {{0, 0, 0}, "正在通过加密中继节点寻呼远端主机..."},
  };
  for (const auto& c : cases) EXPECT_EQ(race_initial_text(c.counts), c.text);
}

// What a driver that wakes at each next_wake() (or at `done_at`) emits.
std::vector<std::string_view> run_until(milliseconds done_at, milliseconds horizon) {
  const SteadyTime t0{};
  ProgressSchedule s(t0);
  std::vector<std::string_view> out;
  while (auto wake = s.next_wake()) {
    const SteadyTime now = std::min(*wake, t0 + done_at);
    if (now > t0 + horizon) break;
    for (auto t : s.poll(now, now >= t0 + done_at)) out.push_back(t);
    if (now >= t0 + done_at) break;
  }
  return out;
}

TEST(ProgressSchedule, RowsByTime) {
  const auto& rows = kProgressSchedule;
  struct Case {
    milliseconds done_at;
    std::size_t rows;
  };
  const Case cases[] = {
      {milliseconds(1'000), 0}, {milliseconds(2'499), 0}, {milliseconds(2'500), 0},  // completion wins the tie
      {milliseconds(2'501), 1}, {milliseconds(3'000), 1}, {milliseconds(6'000), 1},
      {milliseconds(6'001), 2}, {milliseconds(16'500), 3}, {milliseconds(17'000), 4},
      {milliseconds(60'000), 4},
  };
  for (const auto& c : cases) {
    auto got = run_until(c.done_at, milliseconds(22'000));
    ASSERT_EQ(got.size(), c.rows) << c.done_at.count();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rows[i].text);
  }
  EXPECT_EQ(rows[0].delay, milliseconds(2'500));
  EXPECT_EQ(rows[1].delay, milliseconds(6'000));
  EXPECT_EQ(rows[2].delay, milliseconds(11'000));
  EXPECT_EQ(rows[3].delay, milliseconds(16'500));
}

TEST(ProgressSchedule, LateWakeEmitsOverdueRowsInOrderOnce) {
  const SteadyTime t0{};
  ProgressSchedule s(t0);
  EXPECT_EQ(s.next_wake(), t0 + milliseconds(2'500));
  auto late = s.poll(t0 + milliseconds(12'000), false);
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[2], kProgressSchedule[2].text);
  EXPECT_TRUE(s.poll(t0 + milliseconds(12'000), false).empty());
  EXPECT_EQ(s.next_wake(), t0 + milliseconds(16'500));
  EXPECT_TRUE(s.poll(t0 + milliseconds(20'000), true).empty());
  EXPECT_EQ(s.next_wake(), std::nullopt);
  EXPECT_TRUE(s.poll(t0 + milliseconds(30'000), false).empty());  // finished stays finished
}

}  // namespace
}  // namespace tervin::connect
