// The host's side of the hole punch: the punch event task and its two stages.
#include "holepunch/flows.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "holepunch/flow_internal.h"
#include "transport/session_internal.h"
#include "wan/address_rules.h"

namespace tervin::holepunch {

using asio::ip::udp;

namespace {

constexpr std::uint32_t kStage1StartDelayMs = 40;
constexpr milliseconds kHostStage1Limit{1250};
constexpr std::uint32_t kStage2AnnouncedDelayMs = 85;

Signal host_answer(const Signal& request, std::uint32_t stage, const NatProbeResult& nat, const std::string& fingerprint,
                   const std::vector<std::string>& ipv6) {
  Signal a;
  a.set_kind(tervin::v1::HOLE_PUNCH_KIND_PUNCH_READY);
  a.set_stage(stage);
  a.set_session_nonce(request.session_nonce());
  a.set_nat_type(nat.nat_type);
  a.set_cert_fingerprint(fingerprint);
  for (const auto& t : ipv6) a.add_ipv6_addrs(t);
  for (const auto& m : nat.mapped) a.add_ipv4_addrs(wan::socket_addr_text(m));
  if (stage == 1) {
    a.set_start_delay_ms(kStage1StartDelayMs);
  } else {
    a.set_start_delay_ms(kStage2AnnouncedDelayMs);
    a.set_spray_port_count(detail::kSprayPorts);
  }
  return a;
}

// Installs the race's winner, acknowledges it and asks the application for
// a fresh keyframe, as if the client had.
asio::awaitable<void> host_install(transport::DirectPath path, std::uint32_t stage, std::uint64_t nonce,
                                   const PunchSessionHandles& handles) {
  transport::install_direct_path(*handles.direct, std::move(path));
  co_await send_hole_punch_signal(detail::ack_or_abort(tervin::v1::HOLE_PUNCH_KIND_PUNCH_ACK, stage, nonce),
                                  handles.signalling);
  (void)handles.sinks.incoming_control.try_send(transport::detail::keyframe_request_envelope(0));
}

}  // namespace

std::optional<PunchKey> derive_punch_key(const transport::ConnectionBackend& connection) {
  const auto* p = connection.peer_connection();
  if (!p) return std::nullopt;
  auto km = p->export_keying_material(kPunchKeyLabel, 32);
  if (!km || km->size() != 32) return std::nullopt;
  PunchKey key{};
  std::copy(km->begin(), km->end(), key.begin());
  return key;
}

asio::awaitable<void> host_stage1_direct_upgrade(Signal offer, HostPunchContext ctx) {
  auto& io = async::runtime();
  const auto v6_candidates = parse_candidates(offer.ipv6_addrs(), true);
  const auto v4_candidates = parse_candidates(offer.ipv4_addrs(), false);

  auto own = detail::bind_stage1_sockets(io);
  auto& v6 = own.v6;
  const auto& own_v6 = own.own_v6;
  auto& v4 = own.v4;
  NatProbeResult nat{{}, "unknown"};
  if (v4) nat = co_await nat_type_probe(*v4);

  co_await send_hole_punch_signal(host_answer(offer, 1, nat, ctx.identity.cert_fingerprint, own_v6),
                                  ctx.handles.signalling);
  co_await detail::sleep_for(milliseconds(kStage1StartDelayMs));

  const std::uint64_t nonce = offer.session_nonce();
  async::Task<std::optional<PunchHit>> leg6, leg4;
  if (v6 && !v6_candidates.empty())
    leg6 = async::spawn(holepunch_probe_loop(std::move(*v6), v6_candidates, kHostStage1Limit, ctx.key, nonce, 1));
  if (v4 && !v4_candidates.empty())
    leg4 = async::spawn(holepunch_probe_loop(std::move(*v4), v4_candidates, kHostStage1Limit, ctx.key, nonce, 1));
  v6.reset();
  v4.reset();
  std::vector<PunchedPath> paths;
  for (auto* leg : {&leg6, &leg4}) {
    if (!leg->valid()) continue;
    std::optional<PunchHit> hit = co_await leg->join();
    if (hit) paths.push_back(PunchedPath{std::move(hit->socket), hit->partner, 1});
  }
  if (paths.empty()) co_return;

  auto won = co_await race_punched_paths(std::move(paths), ctx.identity, ctx.handles.sinks, ctx.limits);
  if (!won) {
    detail::log()->debug("Host Stage 1 direct QUIC upgrade declined: {}", won.error().display());
    co_return;
  }
  detail::log()->info("Host upgraded connection via Stage 1 Direct QUIC Hole-Punch");
  co_await host_install(std::move(*won), 1, nonce, ctx.handles);
}

asio::awaitable<void> stage2_birthday_upgrade(Signal request, HostPunchContext ctx) {
  const auto candidates = parse_candidates(request.ipv4_addrs(), false);
  if (candidates.empty()) co_return;
  std::optional<udp::socket> socket =
      detail::bind_udp(async::runtime(), udp::endpoint(asio::ip::address_v4::any(), 0));
  if (!socket) co_return;
  NatProbeResult nat = co_await nat_type_probe(*socket);
  if (nat.mapped.empty()) co_return;
  const bool many_sockets = request.nat_type() == "cone" && nat.nat_type == "symmetric";
  detail::log()->debug("hole punch stage 2: client nat {}, own nat {}, {} client candidates", request.nat_type(),
                       nat.nat_type, candidates.size());
  co_await send_hole_punch_signal(host_answer(request, 2, nat, ctx.identity.cert_fingerprint, {}),
                                  ctx.handles.signalling);

  const std::uint64_t nonce = request.session_nonce();
  std::vector<PunchHit> hits;
  if (many_sockets) {
    std::error_code ec;
    socket->close(ec);
    // Every socket the client's spray reached takes part in the race: the
    // client connects to the one it heard first.
    hits = co_await detail::stage2_many_sockets(candidates, ctx.key, nonce);
  } else {
    hits = co_await detail::stage2_spray(std::move(*socket), candidates, ctx.key, nonce);
  }
  std::vector<PunchedPath> paths;
  for (auto& h : hits) paths.push_back(PunchedPath{std::move(h.socket), h.partner, 2});
  if (paths.empty()) {
    detail::log()->debug("hole punch stage 2 found no path");
    co_return;
  }

  auto won = co_await race_punched_paths(std::move(paths), ctx.identity, ctx.handles.sinks, ctx.limits);
  if (!won) {
    detail::log()->debug("Host Stage 2 direct QUIC upgrade declined: {}", won.error().display());
    co_return;
  }
  detail::log()->info("Host upgraded connection via Stage 2 Birthday Direct QUIC");
  co_await host_install(std::move(*won), 2, nonce, ctx.handles);
}

asio::awaitable<void> host_stage2_task(Signal request, HostPunchContext ctx) {
  co_await stage2_birthday_upgrade(std::move(request), std::move(ctx));
}

HostStages host_stages(HostPunchContext ctx) {
  auto shared = std::make_shared<HostPunchContext>(std::move(ctx));
  HostStages s;
  s.stage1 = [shared](Signal offer) { return host_stage1_direct_upgrade(std::move(offer), *shared); };
  s.stage2 = [shared](Signal request) { return host_stage2_task(std::move(request), *shared); };
  return s;
}

asio::awaitable<void> punch_event_task(async::Receiver<Signal> events, HostStages stages) {
  // Dropping the handle aborts the stage: its sockets, endpoints and sends go with it.
  async::Task<void> running;
  for (;;) {
    std::optional<Signal> sig = co_await events.recv();
    if (!sig) break;
    switch (sig->kind()) {
      case tervin::v1::HOLE_PUNCH_KIND_PUNCH_OFFER:
        running = async::spawn(stages.stage1(std::move(*sig)));  // the previous stage is aborted
        break;
      case tervin::v1::HOLE_PUNCH_KIND_PUNCH_STAGE2_REQ:
        running = async::spawn(stages.stage2(std::move(*sig)));
        break;
      case tervin::v1::HOLE_PUNCH_KIND_PUNCH_ABORT:
        running = async::Task<void>();
        break;
      default:
        break;
    }
  }
}

}  // namespace tervin::holepunch
