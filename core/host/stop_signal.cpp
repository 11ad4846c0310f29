#include "host/stop_signal.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::host {

std::shared_ptr<StopSignal> StopSignal::make() { return std::shared_ptr<StopSignal>(new StopSignal()); }

void StopSignal::bump(bool gone) {
  std::vector<std::function<void(bool)>> subs;
  {
    std::lock_guard lk(mu_);
    if (gone_) return;  // nothing changes once the sender is gone
    gone_ = gone;
    ++version_;
    subs = subscribers_;
    waiters_.notify_all();
  }
  for (auto& fn : subs) fn(gone);
}

void StopSignal::send(bool stop) {
  flag_->store(stop);
  bump(false);
}

void StopSignal::drop_sender() { bump(true); }

bool StopSignal::sender_gone() const {
  std::lock_guard lk(mu_);
  return gone_;
}

std::uint64_t StopSignal::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

asio::awaitable<void> StopSignal::changed(std::uint64_t seen) {
  auto self = shared_from_this();
  co_await waiters_.wait(mu_, [this, seen] { return version_ != seen; });
}

void StopSignal::subscribe(std::function<void(bool)> fn) {
  std::lock_guard lk(mu_);
  subscribers_.push_back(std::move(fn));
}

}  // namespace tervin::host
