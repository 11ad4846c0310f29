#include "transport/attempt_limiter.h"

namespace tervin::transport {

AttemptLimiter::AttemptLimiter(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return MonoClock::now(); };
}

std::size_t AttemptLimiter::key_count() const {
  std::lock_guard lock(mu_);
  return per_key_.size();
}

std::uint8_t AttemptLimiter::check(std::string_view key, bool matched) {
  std::lock_guard lock(mu_);
  const MonoTime now = clock_();

  if (window_deadline_) {
    if (now >= *window_deadline_) {
      // The window ended; the count stays until the next failure opens a new one.
      window_deadline_.reset();
    } else if (window_failures_ > kHostLockAt - 1) {
      return kAttemptTooMany;
    }
  }

  auto it = per_key_.find(key);
  if (it != per_key_.end() && now >= it->second.deadline) {
    per_key_.erase(it);
    it = per_key_.end();
  }
  if (it != per_key_.end() && it->second.failures > kKeyLockAt - 1) return kAttemptTooMany;

  if (matched) {
    if (it != per_key_.end()) per_key_.erase(it);
    return kAttemptAllowed;
  }

  if (per_key_.size() > kPruneAbove) {
    std::erase_if(per_key_, [now](const auto& kv) { return kv.second.deadline <= now; });
  }

  bool host_lock_began = false;
  if (!window_deadline_) {
    window_deadline_ = now + kWindow;
    window_failures_ = 1;
  } else {
    ++window_failures_;
    if (window_failures_ >= kHostLockAt) {
      window_deadline_ = now + kWindow;
      host_lock_began = true;
    }
  }

  auto [entry, inserted] = per_key_.try_emplace(std::string(key), AttemptEntry{now + kWindow, 0});
  (void)inserted;
  AttemptEntry& e = entry->second;
  ++e.failures;
  if (e.failures >= kKeyLockAt) e.deadline = now + kWindow;

  return (e.failures >= kKeyLockAt || host_lock_began) ? kAttemptTooMany : kAttemptWrongCode;
}

std::uint8_t attempt_limiter_check(AttemptLimiter& limiter, std::string_view key, bool matched) {
  return limiter.check(key, matched);
}

}  // namespace tervin::transport
