#include "ffi/host_flows.h"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"

namespace tervin::ffi {

void close_listener(quic::Endpoint endpoint, std::chrono::milliseconds limit) {
  if (!endpoint.valid()) return;
  endpoint.close(0, "host stopped");
  // The socket goes once the closed connections have finished their closing
  // period; wait for that so the port is free when the caller goes on.
  auto done = asio::co_spawn(
      async::new_strand(),
      [endpoint, limit]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, limit);
        std::error_code ec;
        auto idle = endpoint.wait_idle();
        (void)co_await (std::move(idle) || t.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      },
      asio::use_future);
  done.wait_for(limit + std::chrono::milliseconds(500));
}

}  // namespace tervin::ffi
