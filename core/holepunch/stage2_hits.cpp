// The many-sockets side of Stage 2, keeping every socket that met the spray.
//
// Each side of a birthday punch picks on its own: the sprayer takes the
// first socket address it hears from, the many-sockets side the first of its
// sockets that hears the spray. One spray batch often reaches several of the
// many sockets within microseconds, so the two picks can differ and the
// direct connection would then aim at a closed socket. Keeping every socket
// that met the spray lets the QUIC step find the pair the sprayer chose.
#include "holepunch/flows.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "holepunch/punch_io.h"
#include "holepunch/punch_tasks.h"

namespace tervin::holepunch {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::vector<PunchHit>> birthday_many_sockets_hits(std::vector<udp::endpoint> candidates,
                                                                  std::size_t sockets, milliseconds limit,
                                                                  PunchKey key, std::uint64_t nonce,
                                                                  milliseconds gather) {
  std::vector<PunchHit> hits;
  std::erase_if(candidates, [](const udp::endpoint& c) { return !c.address().is_v4(); });
  if (sockets == 0 || candidates.empty()) co_return hits;
  std::vector<SharedSocket> bound;
  for (std::size_t i = 0; i < sockets; ++i) {
    auto s = std::make_shared<udp::socket>(async::runtime());
    std::error_code ec;
    s->open(udp::v4(), ec);
    if (!ec) s->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) bound.push_back(std::move(s));
  }
  if (bound.empty()) co_return hits;

  // Room for every socket's one report: none waits.
  auto channel = async::make_channel<SocketReport>(bound.size());
  async::Receiver<SocketReport> reports = std::move(channel.second);
  std::vector<async::Task<void>> tasks;
  for (std::size_t i = 0; i < bound.size(); ++i)
    tasks.push_back(async::spawn(socket_receiver_task(bound[i], channel.first, key, nonce, i)));
  { auto ours = std::move(channel.first); }
  const auto first = build_punch_probe(key, kKindProbe, 2, 1, nonce);
  const auto second = build_punch_probe(key, kKindProbe, 2, 2, nonce);
  for (const auto& s : bound)
    for (const auto& c : candidates) detail::send_ignoring(*s, first, c);
  tasks.push_back(async::spawn(delayed_resend_task(bound, candidates, second)));

  std::vector<SocketReport> got;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (reports.recv() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0 && std::get<0>(r)) {
    got.push_back(*std::get<0>(r));
    // The sockets the same spray batch reached report within moments.
    timer.expires_after(gather);
    for (;;) {
      auto more = co_await (reports.recv() || timer.async_wait(asio::use_awaitable));
      if (more.index() == 1 || !std::get<0>(more)) break;
      got.push_back(*std::get<0>(more));
    }
  }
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
  // The tasks are gone: the reported sockets are this routine's alone.
  for (const auto& [index, partner] : got) hits.push_back(PunchHit{std::move(*bound[index]), partner});
  co_return hits;
}

}  // namespace tervin::holepunch
