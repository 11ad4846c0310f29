#include "wan/stun_probe.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/channel.h"
#include "async/task.h"
#include "log/log.h"
#include "wan/address_rules.h"

namespace tervin::wan {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Public STUN services on the standard port, asked in this order.
const std::vector<std::string>& builtin_stun_servers() {
  static const auto* list = new std::vector<std::string>{
      "stun.cloudflare.com:3478", "global.stun.twilio.com:3478", "stun.nextcloud.com:3478",
      "stun.sipgate.net:3478",    "stun.stunprotocol.org:3478",
  };
  return *list;
}

std::mutex& servers_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::string>& test_servers() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

std::string addrs_text(const std::vector<udp::endpoint>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += socket_addr_text(addrs[i]);
  }
  return out + "]";
}

// getaddrinfo on a thread of its own, so that lookups really run in
// parallel (Asio's resolver serialises them on one thread) and a hanging one
// is simply abandoned at its limit.
void resolve_on_thread(std::string host, std::string port, async::Sender<std::optional<udp::endpoint>> out) {
  std::thread([host = std::move(host), port = std::move(port), out = std::move(out)]() mutable {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::optional<udp::endpoint> first;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;  // IPv6 answers are skipped
        const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        first = udp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
        break;
      }
      ::freeaddrinfo(res);
    }
    out.try_send(std::move(first));
  }).detach();
}

}  // namespace

std::vector<std::string> stun_server_list() {
  std::lock_guard lk(servers_mutex());
  return test_servers().empty() ? builtin_stun_servers() : test_servers();
}

void set_stun_servers_for_testing(std::vector<std::string> servers) {
  std::lock_guard lk(servers_mutex());
  test_servers() = std::move(servers);
}

asio::awaitable<std::optional<udp::endpoint>> dns_lookup_with_timeout(std::string host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos || colon == 0) co_return std::nullopt;
  std::string host = host_port.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto [tx, rx] = async::make_channel<std::optional<udp::endpoint>>(1);
  resolve_on_thread(std::move(host), host_port.substr(colon + 1), std::move(tx));
  asio::steady_timer limit(co_await asio::this_coro::executor, kStunDnsLimit);
  std::error_code ec;
  auto r = co_await (rx.recv() || limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (r.index() != 0) co_return std::nullopt;
  auto got = std::get<0>(std::move(r));
  co_return got ? *got : std::nullopt;
}

asio::awaitable<StunObservation> stun_pre_probe(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  std::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) co_return StunObservation{};
  co_return co_await stun_pre_probe_on(std::move(sock));
}

asio::awaitable<StunObservation> stun_pre_probe_on(udp::socket sock) {
  auto ex = co_await asio::this_coro::executor;
  StunObservation empty;
  std::error_code ec;
  const auto local = sock.local_endpoint(ec);
  if (ec) co_return empty;
  empty.bound_v4_port = local.port();

  // All lookups at once, each a task of its own, awaited in list order.
  const auto servers = stun_server_list();
  std::vector<async::Task<std::optional<udp::endpoint>>> lookups;
  lookups.reserve(servers.size());
  for (const auto& name : servers) lookups.push_back(async::spawn(dns_lookup_with_timeout(name)));
  std::vector<std::optional<udp::endpoint>> answers;
  for (auto& l : lookups) answers.push_back(co_await l.join());
  std::vector<udp::endpoint> targets;
  for (const auto& a : answers) {
    if (!a) continue;
    const bool seen = std::any_of(targets.begin(), targets.end(),
                                  [&](const udp::endpoint& t) { return t.address() == a->address(); });
    if (!seen) targets.push_back(*a);
  }
  if (targets.empty()) co_return empty;

  StunProbeRound round;
  for (const auto& t : targets) {
    const auto id = stun::random_transaction_id();
    const auto req = stun::binding_request(id);
    sock.send_to(asio::buffer(req), t, 0, ec);
    if (!ec) round.add_pending(t, id);
  }
  if (round.has_pending()) {
    round.start(StunProbeRound::Clock::now());
    asio::steady_timer timer(ex);
    std::array<std::uint8_t, kStunReceiveBuffer> buf{};
    udp::endpoint from;
    while (!round.finished(StunProbeRound::Clock::now())) {
      timer.expires_at(round.deadline());
      std::error_code rec, tec;
      auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, rec)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
      if (r.index() != 0 || rec) break;  // time-out or receive error
      round.on_datagram(std::span<const std::uint8_t>(buf.data(), std::get<0>(r)), StunProbeRound::Clock::now());
    }
  }
  sock.close(ec);

  StunObservation obs = collect_stun_mappings(round.records());
  obs.bound_v4_port = empty.bound_v4_port;
  log::get("tervin_core::wan")
      ->debug("STUN pre-probe completed bound_v4_port={} external_addrs={} symmetric_nat={} nat_mapping_delta={}",
              obs.bound_v4_port, addrs_text(obs.external_addrs), obs.symmetric_nat,
              obs.nat_mapping_delta ? std::to_string(*obs.nat_mapping_delta) : std::string("None"));
  co_return obs;
}

}  // namespace tervin::wan
