#include "ffi/sync.h"

#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tervin::ffi {

struct ChangeNotifier::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool notified = false;  // touched only on the timer's executor
};

void ChangeNotifier::notify_waiters() {
  std::vector<std::weak_ptr<Waiter>> woken;
  {
    std::lock_guard lk(mu_);
    woken.swap(waiters_);
  }
  for (auto& weak : woken) {
    if (auto w = weak.lock()) {
      asio::post(w->timer.get_executor(), [w] {
        w->notified = true;
        w->timer.cancel();
      });
    }
  }
}

asio::awaitable<bool> ChangeNotifier::wait_for(std::chrono::steady_clock::duration timeout) {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  w->timer.expires_after(timeout);
  {
    std::lock_guard lk(mu_);
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& e) { return e.expired(); });
    waiters_.push_back(w);
  }
  std::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return w->notified;
}

template <typename H>
struct FifoLock::WaiterImpl final : FifoLock::Waiter {
  explicit WaiterImpl(H&& h) : handler(std::move(h)) {}
  void resume() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, std::move(handler));
  }
  H handler;
};

asio::awaitable<FifoLock::Permit> FifoLock::acquire() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lk(mu_);
        auto w = std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler));
        if (!held_) {
          held_ = true;
          lk.unlock();
          w->resume();
        } else {
          queue_.push_back(std::move(w));
        }
      },
      asio::use_awaitable);
  co_return Permit(this);
}

void FifoLock::release() {
  std::unique_lock lk(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  auto next = std::move(queue_.front());
  queue_.pop_front();
  lk.unlock();
  next->resume();  // the permit passes on without being freed in between
}

}  // namespace tervin::ffi
