// WaitQueue: coroutines parked until a condition guarded by their owner's
// mutex may have changed. The building block of the channel, the QUIC
// streams and every other "wait until" in the core.
//
// Rules that make it safe across the multi-threaded runtime:
// - register and notify only with the owner's mutex held, so a check of the
//   condition and the parking are atomic against a notifier;
// - a parked coroutine is resumed by posting to its own executor, never
//   inline, so a notifier may hold locks or sit inside a library callback;
// - an outside cancellation (an `||` that lost, a cancelled co_spawn) resumes
//   the waiter with operation_aborted at once, without taking the owner's
//   mutex; the entry it leaves behind is dropped on the next notify.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tervin::async {

namespace detail {

// One parked coroutine. Whoever wins `claimed` (a notifier or the canceller)
// owns the handler and resumes it exactly once.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void fire(std::error_code ec) = 0;
  std::atomic<bool> claimed{false};
  bool try_claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

template <typename Handler>
struct WaiterImpl final : Waiter {
  explicit WaiterImpl(Handler&& h) : handler(std::move(h)) {}
  void fire(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
};

}  // namespace detail

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() { notify_all(asio::error::operation_aborted); }

  // Waits until `ready()` holds, evaluated with `mu` locked; returns with
  // `mu` unlocked. Throws std::system_error(operation_aborted) on
  // cancellation. `mu` and this queue must outlive the wait (callers keep
  // their state alive through a shared_ptr held by the coroutine).
  template <typename Pred>
  asio::awaitable<void> wait(std::mutex& mu, Pred ready) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (ready()) co_return;
      }
      bool now = false;
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
          [this, &mu, &ready, &now](auto handler) {
            std::unique_lock lk(mu);
            if (ready()) {
              now = true;
              lk.unlock();
              auto ex = asio::get_associated_executor(handler);
              asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
              return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto w = std::make_shared<detail::WaiterImpl<decltype(handler)>>(std::move(handler));
            purge_locked();
            waiters_.push_back(w);
            if (slot.is_connected()) {
              slot.assign([w](asio::cancellation_type) {
                if (w->try_claim()) w->fire(asio::error::operation_aborted);
              });
            }
          },
          asio::use_awaitable);
      if (now) co_return;
    }
  }

  // Resumes every parked waiter; they re-check their condition. Call with
  // the owner's mutex held.
  void notify_all(std::error_code ec = {}) {
    if (waiters_.empty()) return;
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws) {
      if (w->try_claim()) w->fire(ec);
    }
  }

  bool empty() const { return waiters_.empty(); }

 private:
  void purge_locked() {
    if (waiters_.size() < 8) return;
    std::erase_if(waiters_, [](const auto& w) { return w->claimed.load(std::memory_order_acquire); });
  }

  std::vector<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace tervin::async
