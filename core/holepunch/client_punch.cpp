// The client's side of the hole punch, its upgrade task and the wiring that
// starts either side's punch task with a session.
#include "holepunch/flows.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "holepunch/flow_internal.h"
#include "wan/address_rules.h"
#include "wan/local_network.h"

namespace tervin::holepunch {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace detail {

std::shared_ptr<spdlog::logger> log() {
  // Never destroyed: tasks on the runtime may still log during exit.
  static const auto& l = *new std::shared_ptr<spdlog::logger>(log::get("tervin_core::holepunch"));
  return l;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::optional<udp::socket> bind_udp(asio::io_context& io, const udp::endpoint& at) {
  udp::socket s(io);
  std::error_code ec;
  s.open(at.protocol(), ec);
  if (ec) return std::nullopt;
  s.bind(at, ec);
  if (ec) return std::nullopt;
  return s;
}

Stage1Sockets bind_stage1_sockets(asio::io_context& io) {
  Stage1Sockets out;
  if (auto addr = wan::probe_local_ipv6()) {
    if (auto s = bind_udp(io, udp::endpoint(*addr, 0))) {
      std::error_code ec;
      const auto local = s->local_endpoint(ec);
      if (!ec) out.own_v6.push_back(wan::socket_addr_text(local));
      out.v6.emplace(std::move(*s));
    }
  }
  out.v4 = bind_udp(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  return out;
}

Signal ack_or_abort(tervin::v1::HolePunchKind kind, std::uint32_t stage, std::uint64_t nonce) {
  Signal s;
  s.set_kind(kind);
  s.set_stage(stage);
  s.set_session_nonce(nonce);
  return s;
}

namespace {

constexpr milliseconds kSprayPause{95};
constexpr milliseconds kStage2Limit{3200};
constexpr std::size_t kManySockets = 96;
// Shorter than the peer's pause before it connects.
constexpr milliseconds kGatherHits{10};

}  // namespace

asio::awaitable<std::vector<PunchHit>> stage2_spray(udp::socket socket, std::vector<udp::endpoint> targets,
                                                    PunchKey key, std::uint64_t nonce) {
  co_await sleep_for(kSprayPause);
  auto ports = spray_port_list(targets, nonce, kSprayPorts);
  auto hit = co_await birthday_spray(std::move(socket), targets.front().address().to_v4(), std::move(ports),
                                     std::chrono::steady_clock::now() + kStage2Limit, key, nonce);
  std::vector<PunchHit> hits;
  if (hit) hits.push_back(std::move(*hit));
  co_return hits;
}

asio::awaitable<std::vector<PunchHit>> stage2_many_sockets(std::vector<udp::endpoint> targets, PunchKey key,
                                                           std::uint64_t nonce) {
  co_return co_await birthday_many_sockets_hits(std::move(targets), kManySockets, kStage2Limit, key, nonce,
                                                kGatherHits);
}

}  // namespace detail

namespace {

constexpr milliseconds kMaxStartDelay{120};
constexpr milliseconds kConnectPause{25};

Signal client_signal(tervin::v1::HolePunchKind kind, std::uint32_t stage, std::uint64_t nonce,
                     const std::string& nat_type, const std::vector<std::string>& v6,
                     const std::vector<std::string>& v4) {
  Signal s = detail::ack_or_abort(kind, stage, nonce);
  s.set_nat_type(nat_type);
  for (const auto& t : v6) s.add_ipv6_addrs(t);
  for (const auto& t : v4) s.add_ipv4_addrs(t);
  if (stage == 2) s.set_spray_port_count(detail::kSprayPorts);
  return s;
}

using ConnectResult = Result<transport::DirectPath>;

asio::awaitable<void> connect_leg(PunchHit hit, std::uint8_t stage, std::optional<std::string> pinned,
                                  transport::DirectPathSinks sinks, DirectConnectLimits limits,
                                  async::Sender<std::pair<udp::endpoint, ConnectResult>> out) {
  const udp::endpoint peer = hit.partner;
  auto r = co_await direct_quic_connect(std::move(hit.socket), peer, stage, std::move(pinned), std::move(sinks),
                                        limits);
  std::optional<transport::DirectPath> made;
  if (r) made = *r;
  // Nobody takes it any more: a late success is closed at once.
  if (out.try_send({peer, std::move(r)}) != async::TrySend::Sent && made) transport::close_direct_path(*made);
}

// Connects over the punched sockets (all at once when there are several);
// the first to connect is installed and acknowledged, the others are
// dropped. False when none connected (their errors are dropped).
asio::awaitable<bool> connect_and_install(std::vector<PunchHit> hits, std::uint8_t stage,
                                          std::optional<std::string> pinned, std::uint64_t nonce,
                                          const ClientUpgradeContext& ctx) {
  co_await detail::sleep_for(kConnectPause);
  auto [tx, rx] = async::make_channel<std::pair<udp::endpoint, ConnectResult>>(hits.size());
  std::vector<async::Task<void>> legs;
  for (auto& h : hits)
    legs.push_back(async::spawn(connect_leg(std::move(h), stage, pinned, ctx.handles.sinks, ctx.connect_limits, tx)));
  { auto ours = std::move(tx); }
  std::optional<std::pair<udp::endpoint, transport::DirectPath>> won;
  for (std::size_t left = legs.size(); left > 0 && !won; --left) {
    auto r = co_await rx.recv();
    if (!r) break;
    if (r->second) {
      won.emplace(r->first, std::move(*r->second));
    } else {
      detail::log()->debug("direct connect over the punched socket failed: {}", r->second.error().display());
    }
  }
  legs.clear();  // aborts the others: their endpoints close with them
  while (auto extra = rx.try_recv())
    if (extra->second) transport::close_direct_path(*extra->second);
  if (!won) co_return false;
  const udp::endpoint peer = won->first;
  if (stage == 1) {
    detail::log()->info("Client upgraded connection via Stage 1 Direct QUIC Hole-Punch ({})",
                        wan::socket_addr_text(peer));
  } else {
    detail::log()->info("Client upgraded connection via Stage 2 Birthday Direct QUIC ({})",
                        wan::socket_addr_text(peer));
  }
  transport::install_direct_path(*ctx.handles.direct, std::move(won->second));
  co_await send_hole_punch_signal(detail::ack_or_abort(tervin::v1::HOLE_PUNCH_KIND_PUNCH_ACK, stage, nonce),
                                  ctx.handles.signalling);
  co_return true;
}

// Stage 1's legs in one set: the first punched path wins, the other leg is aborted.
asio::awaitable<std::optional<PunchHit>> first_stage1_hit(std::optional<udp::socket> v6, std::vector<udp::endpoint> c6,
                                                          std::optional<udp::socket> v4, std::vector<udp::endpoint> c4,
                                                          PunchKey key, std::uint64_t nonce) {
  using Leg = async::Task<std::optional<PunchHit>>;
  auto [tx, rx] = async::make_channel<std::optional<PunchHit>>(2);
  auto leg = [](udp::socket s, std::vector<udp::endpoint> c, PunchKey k, std::uint64_t n,
                async::Sender<std::optional<PunchHit>> out) -> asio::awaitable<std::optional<PunchHit>> {
    std::optional<PunchHit> hit;
    try {
      hit = co_await probe_loop_task(std::move(s), std::move(c), k, n);
    } catch (...) {
      hit.reset();  // a failed leg is passed over
    }
    (void)out.try_send(std::move(hit));
    co_return std::nullopt;
  };
  std::vector<Leg> legs;
  if (v6 && !c6.empty()) legs.push_back(async::spawn(leg(std::move(*v6), std::move(c6), key, nonce, tx)));
  if (v4 && !c4.empty()) legs.push_back(async::spawn(leg(std::move(*v4), std::move(c4), key, nonce, tx)));
  {
    // A socket that gets no leg is closed here; the legs hold the only other senders.
    auto drop = std::move(tx);
    v6.reset();
    v4.reset();
  }
  for (std::size_t left = legs.size(); left > 0; --left) {
    auto got = co_await rx.recv();
    if (!got) break;
    if (*got) co_return std::move(*got);  // leaving aborts the other leg
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> holepunch_client_upgrade(ClientUpgradeContext ctx) {
  auto& io = async::runtime();
  const std::uint64_t nonce = new_session_nonce();

  auto own = detail::bind_stage1_sockets(io);
  auto& v6 = own.v6;
  const auto& own_v6 = own.own_v6;
  auto& v4 = own.v4;
  NatProbeResult nat{{}, "unknown"};
  std::uint16_t stage1_v4_port = 0;
  if (v4) {
    std::error_code ec;
    stage1_v4_port = v4->local_endpoint(ec).port();
    if (ec) stage1_v4_port = 0;
    nat = co_await nat_type_probe(*v4);
  }
  std::vector<std::string> own_v4;
  for (const auto& m : nat.mapped) {
    auto t = wan::socket_addr_text(m);
    if (std::find(own_v4.begin(), own_v4.end(), t) == own_v4.end()) own_v4.push_back(std::move(t));
  }
  if (own_v6.empty() && own_v4.empty()) co_return;
  detail::log()->debug("hole punch offer: nat {}, {} IPv4 and {} IPv6 candidates", nat.nat_type, own_v4.size(),
                       own_v6.size());

  // Stage 1.
  co_await send_hole_punch_signal(
      client_signal(tervin::v1::HOLE_PUNCH_KIND_PUNCH_OFFER, 1, nonce, nat.nat_type, own_v6, own_v4),
      ctx.handles.signalling);
  auto ready1 = co_await recv_punch_answer(ctx.answer_wait, *ctx.answers, nonce, 1);
  if (!ready1) co_return;
  std::optional<std::string> pinned;
  if (!ready1->cert_fingerprint().empty()) pinned = ready1->cert_fingerprint();
  auto host_v6 = parse_candidates(ready1->ipv6_addrs(), true);
  auto host_v4 = parse_candidates(ready1->ipv4_addrs(), false);
  if (ready1->start_delay_ms() != 0)
    co_await detail::sleep_for(std::min(milliseconds(ready1->start_delay_ms()), kMaxStartDelay));

  auto hit = co_await first_stage1_hit(std::move(v6), std::move(host_v6), std::move(v4), std::move(host_v4), ctx.key,
                                       nonce);
  if (hit) {
    std::vector<PunchHit> one;
    one.push_back(std::move(*hit));
    if (co_await connect_and_install(std::move(one), 1, pinned, nonce, ctx)) co_return;
  }

  if (own_v4.empty() || ready1->ipv4_addrs().empty()) {
    co_await send_hole_punch_signal(detail::ack_or_abort(tervin::v1::HOLE_PUNCH_KIND_PUNCH_ABORT, 1, nonce),
                                    ctx.handles.signalling);
    co_return;
  }

  // Stage 2.
  detail::log()->debug("hole punch stage 1 found no path; asking for stage 2");
  co_await send_hole_punch_signal(
      client_signal(tervin::v1::HOLE_PUNCH_KIND_PUNCH_STAGE2_REQ, 2, nonce, nat.nat_type, {}, own_v4),
      ctx.handles.signalling);
  auto ready2 = co_await recv_punch_answer(ctx.answer_wait, *ctx.answers, nonce, 2);
  if (!ready2) co_return;
  auto targets = parse_candidates(ready2->ipv4_addrs(), false);
  if (targets.empty()) co_return;
  if (!ready2->cert_fingerprint().empty()) pinned = ready2->cert_fingerprint();

  detail::log()->debug("hole punch stage 2: own nat {}, host nat {}, {} host candidates", nat.nat_type,
                       ready2->nat_type(), targets.size());
  std::vector<PunchHit> hits2;
  if (nat.nat_type == "cone" && ready2->nat_type() == "symmetric") {
    // The host's sockets aim at the public mapping of our Stage 1 socket and
    // its NAT lets in only what comes from there. Spraying from that same
    // local port makes our NAT reuse the mapping; a fresh port would get a
    // new one, and every probe would be filtered out.
    std::optional<udp::socket> spray =
        detail::bind_udp(io, udp::endpoint(asio::ip::address_v4::any(), stage1_v4_port));
    if (!spray && stage1_v4_port != 0) spray = detail::bind_udp(io, udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!spray) co_return;
    hits2 = co_await detail::stage2_spray(std::move(*spray), targets, ctx.key, nonce);
  } else {
    // Every socket the host's spray reached connects; the host takes the
    // one it heard first and refuses the others.
    hits2 = co_await detail::stage2_many_sockets(targets, ctx.key, nonce);
  }
  if (hits2.empty()) detail::log()->debug("hole punch stage 2 found no path");
  if (!hits2.empty() && co_await connect_and_install(std::move(hits2), 2, pinned, nonce, ctx)) co_return;
  co_await send_hole_punch_signal(detail::ack_or_abort(tervin::v1::HOLE_PUNCH_KIND_PUNCH_ABORT, 2, nonce),
                                  ctx.handles.signalling);
}

asio::awaitable<void> direct_upgrade_task(ClientUpgradeContext ctx, milliseconds delay) {
  auto slot = ctx.handles.direct;
  co_await detail::sleep_for(delay);
  co_await holepunch_client_upgrade(std::move(ctx));
  // Look after the path this upgrade installed: once its connection ends,
  // take it out of the slot and close it, endpoint and all.
  std::optional<quic::Connection> conn;
  {
    std::shared_lock lk(slot->mu);
    if (slot->path) conn = slot->path->connection;
  }
  if (!conn || !conn->valid()) co_return;
  (void)co_await conn->closed();
  std::optional<transport::DirectPath> taken;
  {
    std::unique_lock lk(slot->mu);
    if (slot->path && slot->path->connection == *conn) taken.swap(slot->path);
  }
  if (taken) transport::close_direct_path(*taken);
}

asio::awaitable<void> client_upgrade_select_task(transport::ConnectionBackend connection, ClientUpgradeContext ctx) {
  if (connection.close_reason()) co_return;
  (void)co_await (connection.closed() || direct_upgrade_task(std::move(ctx)));
}

SessionPunch start_session_punch(const transport::ConnectionBackend& connection, bool is_client, bool peer_is_web,
                                 const std::optional<transport::PunchServerIdentity>& identity,
                                 PunchSessionHandles handles) {
  SessionPunch out;
  if (!is_client && peer_is_web) return out;
  const auto key = derive_punch_key(connection);
  if (!key) return out;
  auto [tx, rx] = async::make_channel<Signal>(kPunchEventCapacity);
  out.signals = std::move(tx);
  if (is_client) {
    ClientUpgradeContext ctx{*key, std::make_shared<async::Receiver<Signal>>(std::move(rx)), std::move(handles),
                             kAnswerWait, DirectConnectLimits{}};
    async::spawn(client_upgrade_select_task(connection, std::move(ctx))).detach();
  } else {
    HostPunchContext ctx{identity.value_or(transport::PunchServerIdentity{}), std::move(handles), *key, RaceLimits{}};
    async::spawn(punch_event_task(std::move(rx), host_stages(std::move(ctx)))).detach();
  }
  return out;
}

}  // namespace tervin::holepunch
