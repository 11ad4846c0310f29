#include "holepunch/punch.h"

#include <algorithm>
#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "wan/stun.h"
#include "wan/stun_observation.h"
#include "wan/stun_probe.h"

namespace tervin::holepunch {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kNatProbeServers = 3;
constexpr std::chrono::milliseconds kCollect{420};
constexpr std::size_t kStunReceive = 512;

struct Request {
  udp::endpoint server;
  wan::stun::TransactionId id;
};
struct Answer {
  udp::endpoint server;
  udp::endpoint mapped;
};

std::string classify(const std::vector<Answer>& answers) {
  if (answers.empty()) return "unknown";
  std::vector<std::uint16_t> ports;
  for (const auto& a : answers)
    if (std::find(ports.begin(), ports.end(), a.mapped.port()) == ports.end()) ports.push_back(a.mapped.port());
  return ports.size() < 2 ? "cone" : "symmetric";
}

}  // namespace

asio::awaitable<NatProbeResult> nat_type_probe(udp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  auto servers = wan::stun_server_list();
  if (servers.size() > kNatProbeServers) servers.resize(kNatProbeServers);
  std::vector<async::Task<std::optional<udp::endpoint>>> lookups;
  lookups.reserve(servers.size());
  for (auto& name : servers) lookups.push_back(async::spawn(stun_server_lookup_task(std::move(name))));

  // Requests leave in list order as the lookups finish.
  std::vector<Request> requests;
  for (auto& lookup : lookups) {
    const auto server = co_await lookup.join();
    if (!server) continue;
    Request r{*server, wan::stun::random_transaction_id()};
    const auto bytes = wan::stun::binding_request(r.id);
    std::error_code ec;
    socket.send_to(asio::buffer(bytes), r.server, 0, ec);
    if (!ec) requests.push_back(r);
  }
  if (requests.empty()) co_return NatProbeResult{{}, "unknown"};

  const auto deadline = Clock::now() + kCollect;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<Answer> answers;
  std::array<std::uint8_t, kStunReceive> buf{};
  udp::endpoint from;
  while (Clock::now() < deadline && answers.size() < requests.size()) {
    timer.expires_at(deadline);
    std::error_code ec;
    auto r = co_await (socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec)) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() != 0 || ec) break;
    const std::span<const std::uint8_t> datagram(buf.data(), std::get<0>(r));
    std::optional<udp::endpoint> mapped;
    for (const auto& q : requests) {
      if (q.server != from) continue;
      if ((mapped = wan::parse_stun_binding_response(datagram, q.id))) break;
    }
    if (!mapped) continue;
    const bool known = std::any_of(answers.begin(), answers.end(), [&](const Answer& a) { return a.mapped == *mapped; });
    if (!known) answers.push_back({from, *mapped});
  }

  NatProbeResult out;
  out.nat_type = classify(answers);
  for (const auto& a : answers) out.mapped.push_back(a.mapped);
  co_return out;
}

}  // namespace tervin::holepunch
