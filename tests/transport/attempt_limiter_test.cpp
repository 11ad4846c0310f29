#include "transport/attempt_limiter.h"

#include <gtest/gtest.h>

using namespace tervin::transport;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  MonoTime now = MonoTime{} + 1000h;
  AttemptLimiter::Clock fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(AttemptLimiter, FifthWrongCodeLocksKeyFor600s) {
  FakeClock clk;
  AttemptLimiter lim(clk.fn());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt_limiter_check(lim, "10.0.0.1", false), 1) << i;
  EXPECT_EQ(attempt_limiter_check(lim, "10.0.0.1", false), 2);
  clk.now += 599s;
  EXPECT_EQ(attempt_limiter_check(lim, "10.0.0.1", true), 2) << "locked even with the right code";
  EXPECT_EQ(attempt_limiter_check(lim, "10.0.0.2", true), 0) << "other keys unaffected";
  clk.now += 1s;  // 600 s after the locking failure
  EXPECT_EQ(attempt_limiter_check(lim, "10.0.0.1", true), 0);
}

TEST(AttemptLimiter, RightCodeClearsOnlyTheKeyCount) {
  FakeClock clk;
  AttemptLimiter lim(clk.fn());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lim.check("k", false), 1);
  EXPECT_EQ(lim.check("k", true), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lim.check("k", false), 1) << "counting restarts at 1";
  EXPECT_EQ(lim.check("k", false), 2);
}

TEST(AttemptLimiter, FifteenthWrongCodeOverallLocksEveryKey) {
  FakeClock clk;
  AttemptLimiter lim(clk.fn());
  for (int i = 0; i < 14; ++i) EXPECT_EQ(lim.check("peer" + std::to_string(i), false), 1) << i;
  clk.now += 10s;
  EXPECT_EQ(lim.check("peer14", false), 2);
  EXPECT_EQ(lim.check("fresh", true), 2) << "host locked: the code is not looked at";
  EXPECT_EQ(lim.check("", false), 2);
  clk.now += 599s;
  EXPECT_EQ(lim.check("fresh", true), 2);
  clk.now += 1s;  // 600 s after the 15th failure
  EXPECT_EQ(lim.check("fresh", true), 0);
  EXPECT_EQ(lim.check("fresh", false), 1) << "a new overall window opens";
}

TEST(AttemptLimiter, SuccessDoesNotLowerOverallCount) {
  FakeClock clk;
  AttemptLimiter lim(clk.fn());
  for (int i = 0; i < 14; ++i) {
    const std::string key = "a" + std::to_string(i);
    EXPECT_EQ(lim.check(key, false), 1) << i;
    EXPECT_EQ(lim.check(key, true), 0) << i;
  }
  EXPECT_EQ(lim.check("z", false), 2);
}

TEST(AttemptLimiter, WrongCodesSpreadOverMoreThanAWindowNeverLock) {
  FakeClock clk;
  AttemptLimiter lim(clk.fn());
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(lim.check("slow", false), 1) << i;
    clk.now += 160s;  // 4 failures span 480 s; the 5th falls after the window
  }
}

TEST(AttemptLimiter, PrunesExpiredEntriesAbove512) {
  FakeClock clk;
  AttemptLimiter lim(clk.fn());
  // 513 keys in separate overall windows so that the host lock never begins.
  for (int i = 0; i < 513; ++i) {
    EXPECT_EQ(lim.check("stale" + std::to_string(i), false), 1);
    if (i % 10 == 9) clk.now += 601s;
  }
  clk.now += 601s;
  EXPECT_EQ(lim.key_count(), 513u);
  EXPECT_EQ(lim.check("new", false), 1);
  EXPECT_EQ(lim.key_count(), 1u);
}
