// A bounded frame queue between the session (the only producer, which never
// waits except in the deferred audio path) and one media send task. Unlike a
// plain channel it reports how many frames wait, which the encode budget needs.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "async/wait_queue.h"
#include "transport/media_frame.h"
#include "transport/video_pacing.h"

namespace tervin::transport {

class MediaQueue {
 public:
  explicit MediaQueue(std::size_t capacity) : capacity_(capacity) {}

  OfferResult try_push(const SharedBytes& f) {
    std::lock_guard lk(mu_);
    if (closed_) return OfferResult::Closed;
    if (items_.size() >= capacity_) return OfferResult::Full;
    items_.push_back(f);
    consumers_.notify_all();
    return OfferResult::Accepted;
  }

  // Waits for room; false once the queue is closed.
  asio::awaitable<bool> push_wait(SharedBytes f) {
    for (;;) {
      co_await producers_.wait(mu_, [&] { return closed_ || items_.size() < capacity_; });
      std::lock_guard lk(mu_);
      if (closed_) co_return false;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(f));
        consumers_.notify_all();
        co_return true;
      }
    }
  }

  // The next frame; nullopt once closed and drained.
  asio::awaitable<std::optional<SharedBytes>> pop() {
    co_await consumers_.wait(mu_, [&] { return closed_ || !items_.empty(); });
    std::lock_guard lk(mu_);
    if (items_.empty()) co_return std::nullopt;
    SharedBytes f = std::move(items_.front());
    items_.pop_front();
    producers_.notify_all();
    co_return f;
  }

  std::optional<SharedBytes> try_pop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    SharedBytes f = std::move(items_.front());
    items_.pop_front();
    producers_.notify_all();
    return f;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // No more frames are accepted; the consumer drains what is queued.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    consumers_.notify_all();
    producers_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<SharedBytes> items_;
  bool closed_ = false;
  async::WaitQueue consumers_;
  async::WaitQueue producers_;
};

}  // namespace tervin::transport
