#include "holepunch/punch.h"

#include <algorithm>
#include <bitset>
#include <exception>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/task.h"
#include "holepunch/punch_io.h"
#include "holepunch/punch_tasks.h"

namespace tervin::holepunch {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kSeedMix = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kZeroSeedStart = 0x9e3779b97f4a7c15ULL;
constexpr auto kBatchPause = 12ms;
constexpr auto kLongestWait = 250ms;
constexpr std::size_t kReportCapacity = 4;

using PortSet = std::bitset<65536>;

std::uint64_t xorshift(std::uint64_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Ends every task and waits for each, so none still touches a shared socket.
// The tasks' own ends (aborted, failed) are theirs; an abort of the caller
// itself goes on up.
asio::awaitable<void> stop_all(std::vector<async::Task<void>>& tasks) {
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) {
    std::exception_ptr failed;
    try {
      co_await t.join();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failed);
    }
  }
}

}  // namespace

std::vector<std::uint16_t> birthday_port_list(std::size_t count, std::uint64_t seed) {
  std::vector<std::uint16_t> out;
  out.reserve(count);
  PortSet seen;
  std::uint64_t x = seed == 0 ? kZeroSeedStart : (seed ^ kSeedMix);
  const std::size_t high_target = 2 * count / 3;
  for (std::size_t steps = 0; out.size() < high_target && steps < 12 * count; ++steps) {
    x = xorshift(x);
    const auto p = static_cast<std::uint16_t>(((x >> 16) & 0xFFFF) | 0x8000);
    if (!seen.test(p)) {
      seen.set(p);
      out.push_back(p);
    }
  }
  for (std::size_t steps = 0; out.size() < count && steps < 16 * count; ++steps) {
    x = xorshift(x);
    const auto p = static_cast<std::uint16_t>(static_cast<std::uint32_t>(x >> 16) % 31744 + 1024);
    if (!seen.test(p)) {
      seen.set(p);
      out.push_back(p);
    }
  }
  return out;
}

std::vector<std::uint16_t> spray_port_list(const std::vector<udp::endpoint>& candidates, std::uint64_t seed,
                                           std::size_t count) {
  std::vector<std::uint16_t> out;
  out.reserve(count);
  PortSet seen;
  auto add = [&](std::uint16_t p) {
    if (out.size() < count && !seen.test(p)) {
      seen.set(p);
      out.push_back(p);
    }
  };
  for (const auto& c : candidates) add(c.port());
  if (out.size() < count)
    for (const auto p : birthday_port_list(count, seed)) add(p);
  return out;
}

asio::awaitable<std::optional<PunchHit>> birthday_spray(udp::socket socket, asio::ip::address_v4 target,
                                                        std::vector<std::uint16_t> ports, Clock::time_point deadline,
                                                        PunchKey key, std::uint64_t nonce) {
  const auto probe = build_punch_probe(key, kKindProbe, 2, 1, nonce);
  const std::size_t batch = std::max<std::size_t>(1, ports.size() / 3);
  std::size_t position = 0;
  bool second_pass = false;
  detail::ReceiveBuffer buf{};
  udp::endpoint from;
  auto rest = [&] {
    const auto left = std::chrono::duration_cast<Clock::duration>(deadline - Clock::now());
    return std::min<Clock::duration>(kLongestWait, std::max(left, Clock::duration::zero()));
  };
  while (Clock::now() < deadline) {
    Clock::duration wait;
    if (position < ports.size()) {
      const std::size_t end = std::min(ports.size(), position + batch);
      for (; position < end; ++position) detail::send_ignoring(socket, probe, udp::endpoint(target, ports[position]));
      wait = position < ports.size() ? Clock::duration(kBatchPause) : rest();
    } else if (!second_pass) {
      second_pass = true;
      position = 0;
      wait = kBatchPause;
    } else {
      wait = rest();
    }
    auto n = co_await detail::receive_until(socket, buf, from, Clock::now() + wait);
    if (!n || !verify_punch_probe(std::span<const std::uint8_t>(buf.data(), *n), key, nonce)) continue;
    detail::send_three_times(socket, build_punch_probe(key, kKindReply, 2, 2, nonce), from);
    co_return PunchHit{std::move(socket), from};
  }
  std::error_code ec;
  socket.close(ec);
  co_return std::nullopt;
}

asio::awaitable<std::vector<PunchHit>> birthday_many_sockets_hits(std::vector<udp::endpoint> candidates,
                                                                  std::size_t sockets, std::chrono::milliseconds limit,
                                                                  PunchKey key, std::uint64_t nonce,
                                                                  std::chrono::milliseconds gather) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<PunchHit> hits;
  std::erase_if(candidates, [](const udp::endpoint& c) { return !c.address().is_v4(); });
  if (sockets == 0 || candidates.empty()) co_return hits;

  std::vector<SharedSocket> bound;
  bound.reserve(sockets);
  for (std::size_t i = 0; i < sockets; ++i) {
    auto s = std::make_shared<udp::socket>(async::runtime());
    std::error_code ec;
    s->open(udp::v4(), ec);
    if (!ec) s->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) bound.push_back(std::move(s));
  }
  if (bound.empty()) co_return hits;

  // Gathering reads every socket's one report, so each gets room and none waits.
  auto [report_tx, reports] =
      async::make_channel<SocketReport>(gather > std::chrono::milliseconds::zero() ? bound.size() : kReportCapacity);
  std::vector<async::Task<void>> tasks;
  tasks.reserve(bound.size() + 1);
  for (std::size_t i = 0; i < bound.size(); ++i)
    tasks.push_back(async::spawn(socket_receiver_task(bound[i], report_tx, key, nonce, i)));
  { auto ours = std::move(report_tx); }

  const auto first = build_punch_probe(key, kKindProbe, 2, 1, nonce);
  const auto second = build_punch_probe(key, kKindProbe, 2, 2, nonce);
  for (const auto& s : bound)
    for (const auto& c : candidates) detail::send_ignoring(*s, first, c);
  tasks.push_back(async::spawn(delayed_resend_task(bound, candidates, second)));

  std::vector<SocketReport> got;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (reports.recv() || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0 && std::get<0>(raced)) {
    got.push_back(*std::get<0>(std::move(raced)));
    if (gather > std::chrono::milliseconds::zero()) {
      // The sockets the same spray batch reached report within moments.
      timer.expires_after(gather);
      for (;;) {
        auto more = co_await (reports.recv() || timer.async_wait(asio::use_awaitable));
        if (more.index() == 1 || !std::get<0>(more)) break;
        got.push_back(*std::get<0>(std::move(more)));
      }
    }
  }
  co_await stop_all(tasks);
  // The tasks are gone, so the reported sockets are this routine's alone;
  // every other socket closes with `bound`.
  for (const auto& [index, partner] : got) hits.push_back(PunchHit{std::move(*bound[index]), partner});
  co_return hits;
}

asio::awaitable<std::optional<PunchHit>> birthday_many_sockets(std::vector<udp::endpoint> candidates,
                                                               std::size_t sockets, std::chrono::milliseconds limit,
                                                               PunchKey key, std::uint64_t nonce) {
  auto hits = co_await birthday_many_sockets_hits(std::move(candidates), sockets, limit, key, nonce,
                                                  std::chrono::milliseconds::zero());
  if (hits.empty()) co_return std::nullopt;
  co_return std::move(hits.front());
}

}  // namespace tervin::holepunch
