#include "holepunch/punch.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "holepunch/punch_io.h"

namespace tervin::holepunch {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::chrono::milliseconds kProbeInterval{70};
constexpr int kDrainMax = 32;
}  // namespace

namespace detail {

asio::awaitable<std::optional<std::size_t>> receive_until(udp::socket& socket, ReceiveBuffer& buf, udp::endpoint& from,
                                                          Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  // Non-blocking only for this call: the socket may go on to QUIC.
  struct NonBlocking {
    udp::socket& s;
    bool before;
    explicit NonBlocking(udp::socket& sock) : s(sock), before(sock.non_blocking()) {
      std::error_code ec;
      s.non_blocking(true, ec);
    }
    ~NonBlocking() {
      std::error_code ec;
      s.non_blocking(before, ec);
    }
  } non_blocking(socket);
  std::error_code ec;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    // Only a readiness wait races the timer, so a datagram is never taken
    // off the socket by a losing receive.
    const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) co_return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again) failing = true;
    if (Clock::now() >= until) co_return std::nullopt;
    timer.expires_at(until);
    if (failing) {
      // A socket that keeps failing would spin the loop: sit out the wait.
      co_await timer.async_wait(asio::use_awaitable);
      failing = false;
      continue;
    }
    // One failed operand leaves the other to decide (wait_for_one_success);
    // both fail only when the task is aborted, and that throws.
    co_await (socket.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
              timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace detail

asio::awaitable<std::optional<PunchHit>> holepunch_probe_loop(udp::socket socket, std::vector<udp::endpoint> candidates,
                                                              std::chrono::milliseconds limit, PunchKey key,
                                                              std::uint64_t nonce, std::uint8_t stage) {
  std::error_code ec;
  if (candidates.empty()) {
    socket.close(ec);
    co_return std::nullopt;
  }
  const auto deadline = Clock::now() + limit;
  auto next_tick = Clock::now();
  std::uint16_t counter = 0;
  detail::ReceiveBuffer buf{};
  udp::endpoint from;
  std::optional<udp::endpoint> partner;
  while (Clock::now() < deadline) {
    if (auto n = co_await detail::receive_until(socket, buf, from, next_tick)) {
      if (!verify_punch_probe(std::span<const std::uint8_t>(buf.data(), *n), key, nonce)) continue;
      const auto reply = build_punch_probe(key, kKindReply, stage, static_cast<std::uint16_t>(counter + 1), nonce);
      detail::send_three_times(socket, reply, from);
      partner = from;
      break;
    }
    ++counter;
    const auto probe = build_punch_probe(key, kKindProbe, stage, counter, nonce);
    for (const auto& c : candidates) detail::send_ignoring(socket, probe, c);
    next_tick += kProbeInterval;
  }
  if (!partner) {
    socket.close(ec);
    co_return std::nullopt;
  }
  co_return PunchHit{std::move(socket), *partner};
}

void drain_punch_socket(udp::socket& socket) {
  std::error_code ec;
  const bool was_non_blocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  if (ec) return;
  detail::ReceiveBuffer buf{};
  udp::endpoint from;
  for (int i = 0; i < kDrainMax; ++i) {
    socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
  }
  socket.non_blocking(was_non_blocking, ec);
}

}  // namespace tervin::holepunch
