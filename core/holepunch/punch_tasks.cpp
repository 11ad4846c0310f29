#include "holepunch/punch_tasks.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "holepunch/punch_io.h"
#include "wan/stun_probe.h"

namespace tervin::holepunch {

using asio::ip::udp;

namespace {
constexpr std::chrono::milliseconds kClientStage1Limit{1150};
constexpr std::chrono::milliseconds kStunLookupLimit{280};
constexpr std::chrono::milliseconds kResendDelay{650};
}  // namespace

asio::awaitable<std::optional<PunchHit>> probe_loop_task(udp::socket socket, std::vector<udp::endpoint> candidates,
                                                         PunchKey key, std::uint64_t nonce) {
  co_return co_await holepunch_probe_loop(std::move(socket), std::move(candidates), kClientStage1Limit, key, nonce, 1);
}

asio::awaitable<std::optional<udp::endpoint>> stun_server_lookup_task(std::string server) {
  co_return co_await wan::dns_lookup_with_timeout(std::move(server), kStunLookupLimit);
}

asio::awaitable<void> socket_receiver_task(SharedSocket socket, async::Sender<SocketReport> report, PunchKey key,
                                           std::uint64_t nonce, std::size_t index) {
  detail::ReceiveBuffer buf{};
  udp::endpoint from;
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await socket->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!verify_punch_probe(std::span<const std::uint8_t>(buf.data(), n), key, nonce)) continue;
    const auto reply = build_punch_probe(key, kKindReply, 2, 1, nonce);
    detail::send_three_times(*socket, reply, from);
    (void)co_await report.send(SocketReport{index, from});
    co_return;
  }
}

asio::awaitable<void> delayed_resend_task(std::vector<SharedSocket> sockets, std::vector<udp::endpoint> candidates,
                                          ProbeBytes probe) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kResendDelay);
  co_await timer.async_wait(asio::use_awaitable);
  for (const auto& s : sockets)
    for (const auto& c : candidates) detail::send_ignoring(*s, probe, c);
}

}  // namespace tervin::holepunch
