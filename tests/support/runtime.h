// Running coroutines from a test thread: on a fresh strand of the shared
// runtime, with a generous outer limit so a hang fails the test instead of
// the whole run.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"

namespace tervin::testing {

inline constexpr std::chrono::seconds kRunLimit{60};

// Runs `a` on the shared runtime; throws if it has not finished in `limit`.
// The value need not be default-constructible.
template <typename T>
  requires(!std::is_void_v<T>)
T run(asio::awaitable<T> a, std::chrono::seconds limit = kRunLimit) {
  auto fut = asio::co_spawn(
      async::new_strand(),
      [a = std::move(a), limit]() mutable -> asio::awaitable<std::optional<T>> {
        using namespace asio::experimental::awaitable_operators;
        // Wrapped, because `||` flattens a std::variant value into its own
        // result, which would make a variant's second alternative look like
        // the timer.
        auto value = [](asio::awaitable<T> x) -> asio::awaitable<std::optional<T>> {
          co_return std::optional<T>(co_await std::move(x));
        }(std::move(a));
        asio::steady_timer t(co_await asio::this_coro::executor, limit);
        auto r = co_await (std::move(value) || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return std::nullopt;
      },
      asio::use_future);
  auto r = fut.get();
  if (!r) throw std::runtime_error("test coroutine timed out");
  return std::move(*r);
}

inline void run(asio::awaitable<void> a, std::chrono::seconds limit = kRunLimit) {
  run([](asio::awaitable<void> x) -> asio::awaitable<bool> {
    co_await std::move(x);
    co_return true;
  }(std::move(a)), limit);
}

inline void run_void(asio::awaitable<void> a, std::chrono::seconds limit = kRunLimit) { run(std::move(a), limit); }

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` every 20 ms for up to `limit`.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace tervin::testing
