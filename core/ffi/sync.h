// Two waiting primitives of the runtime's shared cells: the change notifier
// that wakes every task waiting at the moment it is signalled (network
// changes), and the first-come-first-served asynchronous lock with one permit
// that serialises the builds and closes of the shared endpoint.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace tervin::ffi {

class ChangeNotifier {
 public:
  // Wakes every task that is inside wait_for now; later waiters are not
  // affected (no permit is stored).
  void notify_waiters();

  // Waits until `timeout` has passed or notify_waiters() is called during the
  // wait; true when the notifier woke it. Must run on a strand (or a
  // single-threaded executor): the wake-up is posted to the waiter's executor.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Waiter;
  std::mutex mu_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

class FifoLock {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (lock_) lock_->release();
    }

   private:
    friend class FifoLock;
    explicit Permit(FifoLock* lock) : lock_(lock) {}
    FifoLock* lock_ = nullptr;
  };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Waits behind every earlier caller; the permit gives the lock back when dropped.
  asio::awaitable<Permit> acquire();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename H>
  struct WaiterImpl;
  void release();

  std::mutex mu_;
  bool held_ = false;
  std::deque<std::unique_ptr<Waiter>> queue_;
};

}  // namespace tervin::ffi
