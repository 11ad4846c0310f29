// A small bounded multi-producer, single-consumer channel for the core's
// tasks (control queues, event pumps, command channels).
//
// Semantics the callers rely on:
// - `try_send` never waits: Full when the buffer holds `capacity` items,
//   Closed when the receiver is gone or closed; the item is dropped then.
// - `send` waits for room and gives false once the channel is closed.
// - The channel closes when the last (strong) Sender is dropped or the
//   Receiver is dropped or closed. Buffered items stay readable by the
//   receiver after the senders are gone; `recv` gives nullopt only when the
//   channel is closed and empty.
// - A WeakSender does not keep the channel open; `upgrade()` gives a Sender
//   while at least one strong Sender still exists.
// - Every wait is cancellable from outside and a cancelled `recv` or `send`
//   loses nothing and leaves the channel fully usable (unlike Asio 1.22's
//   experimental channel, whose try_send fails after a cancelled receive).
// All members are thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "async/wait_queue.h"

namespace tervin::async {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_open = true;
  WaitQueue recv_waiters;
  WaitQueue send_waiters;

  bool closed_locked() const { return senders == 0 || !receiver_open; }
};

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class WeakSender;

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) { retain(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  TrySend try_send(T item) const {
    std::lock_guard lk(st_->mu);
    if (!st_->receiver_open) return TrySend::Closed;
    if (st_->items.size() >= st_->capacity) return TrySend::Full;
    st_->items.push_back(std::move(item));
    st_->recv_waiters.notify_all();
    return TrySend::Sent;
  }

  // Waits for room; false when the receiver is gone (the item is dropped).
  asio::awaitable<bool> send(T item) const {
    auto st = st_;
    for (;;) {
      co_await st->send_waiters.wait(
          st->mu, [&] { return !st->receiver_open || st->items.size() < st->capacity; });
      std::lock_guard lk(st->mu);
      if (!st->receiver_open) co_return false;
      if (st->items.size() < st->capacity) {  // another sender may have taken the room
        st->items.push_back(std::move(item));
        st->recv_waiters.notify_all();
        co_return true;
      }
    }
  }

  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return !st_->receiver_open;
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(st_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  friend class WeakSender<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void retain() {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) st_->recv_waiters.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
class WeakSender {
 public:
  // A Sender while the channel is still open from the sending side.
  std::optional<Sender<T>> upgrade() const {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    if (st_->senders == 0 || !st_->receiver_open) return std::nullopt;
    ++st_->senders;
    return Sender<T>(st_);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and the buffer is empty.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    co_await st->recv_waiters.wait(st->mu, [&] { return !st->items.empty() || st->closed_locked(); });
    std::lock_guard lk(st->mu);
    if (st->items.empty()) co_return std::nullopt;
    T item = std::move(st->items.front());
    st->items.pop_front();
    st->send_waiters.notify_all();
    co_return std::optional<T>(std::move(item));
  }

  // Returns once an item is buffered or the channel is closed, taking
  // nothing: a select over several channels loses no item to the losers.
  asio::awaitable<void> wait_ready() {
    auto st = st_;
    co_await st->recv_waiters.wait(st->mu, [&] { return !st->items.empty() || st->closed_locked(); });
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    T item = std::move(st_->items.front());
    st_->items.pop_front();
    st_->send_waiters.notify_all();
    return item;
  }

  // Refuses further items; buffered ones stay readable.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    if (!st_->receiver_open) return;
    st_->receiver_open = false;
    st_->send_waiters.notify_all();
    st_->recv_waiters.notify_all();
  }

  // True once no sender is left or the receiver closed.
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed_locked();
  }

  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel buffering at most `capacity` items (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  st->senders = 1;
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tervin::async
