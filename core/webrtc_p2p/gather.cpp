#include "webrtc_p2p/gather.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>

#include "async/channel.h"
#include "log/log.h"
#include "wan/address_rules.h"
#include "wan/local_network.h"
#include "wan/stun.h"
#include "wan/stun_observation.h"
#include "wan/stun_probe.h"

namespace tervin::webrtc_p2p {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

bool refused_candidate_addr(const asio::ip::address& addr) noexcept {
  if (addr.is_v4()) {
    const auto v = addr.to_v4().to_uint();
    return (v & 0xFFFF0000u) == 0xA9FE0000u || (v & 0xF0000000u) == 0xE0000000u || v == 0 || v == 0xFFFFFFFFu;
  }
  const auto v6 = addr.to_v6();
  return v6.is_unspecified() || v6.is_multicast();
}

std::vector<asio::ip::address_v6> local_ipv6_addresses() {
  std::vector<asio::ip::address_v6> out;
  const auto keep = [&out](const asio::ip::address& a, bool allow_link_local) {
    if (!a.is_v6()) return;
    const auto v6 = a.to_v6();
    if (v6.is_loopback() || wan::is_unusable_addr(a) || (!allow_link_local && v6.is_link_local())) return;
    if (std::find(out.begin(), out.end(), v6) == out.end()) out.push_back(v6);
  };
  for (const auto& target : wan::local_probe_targets().dns_v6) {
    if (auto src = wan::routed_source_addr(target)) keep(*src, true);
  }
  for (const auto& ifa : wan::enumerate_interfaces()) keep(ifa.addr, false);
  return out;
}

Result<HostCandidates> bind_host_candidates(asio::io_context& io, const std::vector<asio::ip::address_v4>& ipv4,
                                            const std::vector<asio::ip::address_v6>& ipv6) {
  HostCandidates out;
  std::vector<std::pair<asio::ip::address, bool>> addrs;  // address, may be the STUN socket
  for (const auto& a : ipv4) addrs.emplace_back(a, true);
  for (const auto& a : ipv6) addrs.emplace_back(a, false);
  addrs.emplace_back(asio::ip::address_v4::loopback(), false);
  for (const auto& [addr, stun_capable] : addrs) {
    if (refused_candidate_addr(addr)) continue;
    udp::socket sock(io);
    std::error_code ec;
    sock.open(addr.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec && addr.is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock.bind({addr, 0}, ec);
    if (ec) continue;
    // Room for a window of data-channel packets while the task is busy:
    // a drop costs SCTP a halved window.
    std::error_code ignored;
    sock.set_option(udp::socket::receive_buffer_size(kPeerSocketBuffer), ignored);
    sock.set_option(udp::socket::send_buffer_size(kPeerSocketBuffer), ignored);
    const auto local = sock.local_endpoint(ec);
    if (ec) continue;
    const auto index = out.sockets.size();
    if (stun_capable && !out.stun_socket) out.stun_socket = index;
    // Bind order is preference order.
    const auto pref = static_cast<std::uint16_t>(65535 - std::min<std::size_t>(index, 65535));
    out.candidates.push_back({std::to_string(index + 1), 1, candidate_priority(CandidateType::Host, pref), local,
                              CandidateType::Host, std::nullopt});
    out.sockets.push_back({local, std::move(sock)});
  }
  if (out.sockets.empty()) return CoreError::wan(std::string(kNoUdpSockets));
  return out;
}

asio::awaitable<void> gather_srflx_candidate(HostCandidates& host) {
  if (!host.stun_socket) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto servers = wan::stun_server_list();
  if (servers.size() > kSrflxServers) servers.resize(kSrflxServers);
  using Answer = std::pair<std::size_t, std::optional<udp::endpoint>>;
  auto [tx, rx] = async::make_channel<Answer>(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    asio::co_spawn(
        ex,
        [](std::string name, std::size_t i, async::Sender<Answer> out) -> asio::awaitable<void> {
          out.try_send({i, co_await wan::dns_lookup_with_timeout(std::move(name), kSrflxDnsLimit)});
        }(servers[i], i, tx),
        asio::detached);
  }
  { auto ours = std::move(tx); }
  std::vector<std::optional<udp::endpoint>> resolved(servers.size());
  for (std::size_t n = 0; n < servers.size(); ++n) {
    auto a = co_await rx.recv();
    if (!a) break;
    resolved[a->first] = a->second;
  }
  auto& sock = host.sockets[*host.stun_socket].socket;
  const auto base = host.sockets[*host.stun_socket].local;
  std::vector<wan::stun::TransactionId> sent;
  for (const auto& server : resolved) {
    if (!server) continue;
    const auto id = wan::stun::random_transaction_id();
    std::error_code ec;
    sock.send_to(asio::buffer(wan::stun::binding_request(id)), *server, 0, ec);
    if (!ec) sent.push_back(id);
  }
  if (sent.empty()) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kSrflxAnswerWait;
  asio::steady_timer timer(ex);
  std::array<std::uint8_t, wan::kStunReceiveBuffer> buf{};
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    udp::endpoint from;
    std::error_code rec, tec;
    auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, rec)) ||
                       timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
    if (r.index() != 0 || rec) co_return;
    const std::span<const std::uint8_t> datagram(buf.data(), std::get<0>(r));
    for (const auto& id : sent) {
      const auto mapped = wan::parse_stun_binding_response(datagram, id);
      if (!mapped || wan::is_local_scope_addr(mapped->address()) || wan::is_unusable_addr(mapped->address()) ||
          refused_candidate_addr(mapped->address())) {
        continue;
      }
      host.candidates.push_back({"srflx1", 1, candidate_priority(CandidateType::ServerReflexive, 65535), *mapped,
                                 CandidateType::ServerReflexive, base});
      log::get("tervin_core::webrtc")
          ->debug("WebRTC Host gathered STUN srflx candidate ext_addr={} base_addr={}", wan::socket_addr_text(*mapped),
                  wan::socket_addr_text(base));
      co_return;
    }
  }
}

}  // namespace tervin::webrtc_p2p
