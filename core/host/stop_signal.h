// The host stop signal: a watched boolean with one sender. Tasks read its
// value without waiting (through the StopFlag it shares), wait for its next
// change, or have a callback told of every change. Dropping the sender wakes
// every waiter as a change that reads "sender gone".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/wait_queue.h"

namespace tervin::host {

using StopFlag = std::shared_ptr<const std::atomic<bool>>;

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static std::shared_ptr<StopSignal> make();

  // The sender's side.
  void send(bool stop);
  void drop_sender();

  bool read() const { return flag_->load(); }
  bool sender_gone() const;
  StopFlag flag() const { return flag_; }

  // How many changes have happened; a waiter remembers what it saw.
  std::uint64_t version() const;
  // Completes once the version differs from `seen`.
  asio::awaitable<void> changed(std::uint64_t seen);
  // Called on every later change, with whether the sender is gone; a
  // callback may run on any thread and must not block.
  void subscribe(std::function<void(bool sender_gone)> fn);

 private:
  StopSignal() = default;
  void bump(bool gone);

  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  std::uint64_t version_ = 0;
  bool gone_ = false;
  std::vector<std::function<void(bool)>> subscribers_;
  async::WaitQueue waiters_;
};

}  // namespace tervin::host
