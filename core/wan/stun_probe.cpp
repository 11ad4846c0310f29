#include "wan/stun_probe.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/channel.h"
#include "log/log.h"
#include "wan/address_rules.h"
#include "wan/port_prediction.h"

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

std::optional<udp::endpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                         const stun::TransactionId& transaction_id) {
  auto h = stun::read_header(datagram);
  if (!h || h->type != stun::kBindingSuccess || h->cookie != stun::kMagicCookie) return std::nullopt;
  if (datagram.size() < stun::kHeaderSize + h->length || h->transaction_id != transaction_id || h->length < 4) {
    return std::nullopt;
  }
  auto walk = stun::walk_attributes(datagram.subspan(stun::kHeaderSize, h->length));
  std::optional<udp::endpoint> xor_mapped, mapped;
  for (const stun::Attribute& a : walk.attributes) {
    if (a.type == stun::attr::kXorMappedAddress || a.type == stun::attr::kXorMappedAddressOld) {
      if (auto ep = stun::decode_xor_address(a.value, transaction_id)) xor_mapped = ep;
    } else if (a.type == stun::attr::kMappedAddress) {
      if (auto ep = stun::decode_address(a.value)) mapped = ep;
    }
  }
  return xor_mapped ? xor_mapped : mapped;
}

StunObservation collect_stun_mappings(std::span<const StunRecord> records) {
  StunObservation obs;
  if (records.empty()) return obs;
  auto& list = obs.external_addrs;
  auto listed = [&](const udp::endpoint& ep) { return std::find(list.begin(), list.end(), ep) != list.end(); };
  list.push_back(records.front().mapped);
  for (std::size_t i = 1; i < records.size(); ++i) {
    const udp::endpoint& ep = records[i].mapped;
    if (ep != records.front().mapped) obs.symmetric_nat = true;
    if (!listed(ep) && list.size() < kMaxExternalAddrs) list.push_back(ep);
  }
  if (obs.symmetric_nat) {
    std::vector<udp::endpoint> mapped;
    for (const auto& r : records) mapped.push_back(r.mapped);
    PortPrediction p = predict_mapped_ports(mapped);
    for (const auto& ep : p.predicted) {
      if (list.size() >= kMaxExternalAddrs) break;
      if (!listed(ep)) list.push_back(ep);
    }
    if (p.found) obs.nat_mapping_delta = p.delta;
  }
  return obs;
}

void StunProbeRound::add_pending(const udp::endpoint& target, const stun::TransactionId& id) {
  pending_.push_back({target, id});
}

void StunProbeRound::start(Clock::time_point now) { deadline_ = now + kStunWait; }

bool StunProbeRound::on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now) {
  for (const Pending& p : pending_) {
    auto mapped = parse_stun_binding_response(datagram, p.id);
    if (!mapped) continue;
    // The first request that yields an address takes the datagram, usable or not.
    const auto ip = mapped->address();
    if (is_local_scope_addr(ip) || is_unusable_addr(ip)) return false;
    const auto target = p.target.address();
    if (std::any_of(records_.begin(), records_.end(), [&](const StunRecord& r) { return r.target == target; })) {
      return false;
    }
    records_.push_back({target, *mapped});
    if (records_.size() == 1 && !short_deadline_) short_deadline_ = now + kStunShortWait;
    return true;
  }
  return false;
}

StunProbeRound::Clock::time_point StunProbeRound::deadline() const noexcept {
  return short_deadline_ ? std::min(deadline_, *short_deadline_) : deadline_;
}

bool StunProbeRound::finished(Clock::time_point now) const noexcept {
  return records_.size() >= kStunEnoughAnswers || now >= deadline();
}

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

  // All lookups at once, each a task of its own; their answers are taken in list order.
  const auto servers = stun_server_list();
  using Answer = std::pair<std::size_t, std::optional<udp::endpoint>>;
  auto [tx, rx] = async::make_channel<Answer>(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    asio::co_spawn(
        ex,
        [](std::string name, std::size_t i, async::Sender<Answer> out) -> asio::awaitable<void> {
          out.try_send({i, co_await dns_lookup_with_timeout(std::move(name))});
        }(servers[i], i, tx),
        asio::detached);
  }
  { auto ours = std::move(tx); }  // a lookup task that ends without answering then ends the wait
  std::vector<std::optional<udp::endpoint>> answers(servers.size());
  for (std::size_t n = 0; n < servers.size(); ++n) {
    auto a = co_await rx.recv();
    if (!a) break;
    answers[a->first] = a->second;
  }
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
