#include "holepunch/signal.h"

#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "wan/address_rules.h"
#include "wire/codec.h"

namespace tervin::holepunch {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> queue_signal_frame(std::optional<wire::SharedBytes> frame,
                                         async::Sender<wire::SharedBytes> signalling) {
  if (!frame) co_return;
  (void)co_await signalling.send(std::move(*frame));
}

}  // namespace

// Not a coroutine itself: the signal is framed at the call, so callers may
// hand over a temporary.
asio::awaitable<void> send_hole_punch_signal(Signal signal, async::Sender<wire::SharedBytes> signalling) {
  tervin::v1::ControlEnvelope env;
  env.set_seq(0);
  *env.mutable_hole_punch_signal() = std::move(signal);
  std::optional<wire::SharedBytes> frame;
  if (auto enc = wire::encode_length_prefixed(env)) frame.emplace(std::move(*enc));
  return queue_signal_frame(std::move(frame), std::move(signalling));
}

asio::awaitable<std::optional<Signal>> recv_punch_answer(std::chrono::milliseconds limit,
                                                         async::Receiver<Signal>& receiver, std::uint64_t nonce,
                                                         std::uint32_t stage) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_at(deadline);
    auto got = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return std::nullopt;
    auto& sig = std::get<0>(got);
    if (!sig) co_return std::nullopt;
    if (sig->kind() == tervin::v1::HOLE_PUNCH_KIND_PUNCH_READY && sig->session_nonce() == nonce &&
        sig->stage() == stage)
      co_return std::move(*sig);
  }
}

std::vector<udp::endpoint> parse_candidates(const google::protobuf::RepeatedPtrField<std::string>& texts, bool ipv6) {
  std::vector<udp::endpoint> out;
  for (const auto& t : texts) {
    udp::endpoint ep;
    if (!wan::parse_socket_addr(t, ep)) continue;
    if (ep.address().is_v6() != ipv6) continue;
    out.push_back(ep);
  }
  return out;
}

std::uint64_t new_session_nonce() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng() | 1u;
}

}  // namespace tervin::holepunch
