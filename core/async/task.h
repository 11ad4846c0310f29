// Task<T>: a coroutine started on its own strand of the shared runtime whose
// result another coroutine can await, and which can be aborted from
// outside. Unlike co_spawn with use_awaitable it works for result types
// without a default constructor (Result<T>).
//
// Dropping a Task aborts it (its coroutine sees operation_aborted at its
// next wait, so guards such as CloseOnDrop run); call detach() to let it
// run on. join() rethrows an exception the task ended with.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "async/runtime.h"
#include "async/wait_queue.h"

namespace tervin::async {

namespace detail {

template <typename T>
struct TaskState {
  using Strand = asio::strand<asio::io_context::executor_type>;
  explicit TaskState(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::mutex mu;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
  WaitQueue waiters;
};

}  // namespace detail

template <typename T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Task() { abort(); }

  bool valid() const { return st_ != nullptr; }

  bool is_finished() const {
    std::lock_guard lk(st_->mu);
    return st_->done;
  }

  // Waits for the task's result. Cancelling the wait does not abort the task.
  asio::awaitable<T> join() {
    auto st = st_;
    co_await st->waiters.wait(st->mu, [&] { return st->done; });
    std::lock_guard lk(st->mu);
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<T>) {
      co_return std::move(*st->value);
    }
  }

  // Requests cancellation; the task ends at its next cancellable wait.
  void abort() {
    if (st_) request_abort(st_);
  }

  // What abort() does, as a function that stays usable after detach().
  std::function<void()> aborter() const {
    return [st = st_] {
      if (st) request_abort(st);
    };
  }

  // Lets the task run on without this handle.
  void detach() { st_.reset(); }

  template <typename U>
  friend Task<U> spawn_on(LoopExecutor ex, asio::awaitable<U> work);

 private:
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  static void request_abort(const std::shared_ptr<detail::TaskState<T>>& st) {
    asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::terminal); });
  }
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `work` on a new strand of `ex`: the shared runtime, or an event loop
// (a task driving a connection runs on the connection's loop).
template <typename T>
Task<T> spawn_on(LoopExecutor ex, asio::awaitable<T> work) {
  auto st = std::make_shared<detail::TaskState<T>>(asio::make_strand(ex));
  auto body = [](std::shared_ptr<detail::TaskState<T>> st, asio::awaitable<T> work) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        std::lock_guard lk(st->mu);
        st->value = true;
      } else {
        auto v = co_await std::move(work);
        std::lock_guard lk(st->mu);
        st->value.emplace(std::move(v));
      }
    } catch (...) {
      std::lock_guard lk(st->mu);
      st->error = std::current_exception();
    }
    std::lock_guard lk(st->mu);
    st->done = true;
    st->waiters.notify_all();
  };
  // Bind the slot on the strand so emit and the coroutine never race.
  asio::post(st->strand, [st, body, work = std::move(work)]() mutable {
    asio::co_spawn(st->strand, body(st, std::move(work)), asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  });
  return Task<T>(std::move(st));
}

// Starts `work` on a new strand of the shared runtime.
template <typename T>
Task<T> spawn(asio::awaitable<T> work) {
  return spawn_on(runtime().get_executor(), std::move(work));
}

}  // namespace tervin::async
