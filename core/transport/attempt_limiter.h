// Access-code attempt limiter: counts wrong access codes per peer key and over
// the whole host, and locks a key after 5 and the host after 15 wrong codes,
// each lock lasting 600 s. Lives in memory only; one per runtime, shared by
// every host connection task. Time is monotonic and injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tervin::transport {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

struct AttemptEntry {
  MonoTime deadline;
  std::uint32_t failures = 0;
};

// Results of attempt_limiter_check.
inline constexpr std::uint8_t kAttemptAllowed = 0;
inline constexpr std::uint8_t kAttemptWrongCode = 1;
inline constexpr std::uint8_t kAttemptTooMany = 2;

class AttemptLimiter {
 public:
  using Clock = std::function<MonoTime()>;

  // clock: the monotonic time source; the steady clock when empty.
  explicit AttemptLimiter(Clock clock = {});

  // One check for a client that is not a trusted peer. Thread-safe.
  std::uint8_t check(std::string_view key, bool matched);

  // For tests: number of per-key entries held.
  std::size_t key_count() const;

 private:
  static constexpr auto kWindow = std::chrono::seconds(600);
  static constexpr std::uint32_t kKeyLockAt = 5;
  static constexpr std::uint32_t kHostLockAt = 15;
  static constexpr std::size_t kPruneAbove = 512;

  Clock clock_;
  mutable std::mutex mu_;
  std::optional<MonoTime> window_deadline_;
  std::uint32_t window_failures_ = 0;
  std::map<std::string, AttemptEntry, std::less<>> per_key_;
};

std::uint8_t attempt_limiter_check(AttemptLimiter& limiter, std::string_view key, bool matched);

}  // namespace tervin::transport
