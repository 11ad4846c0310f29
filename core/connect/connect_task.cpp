#include "connect/connect_task.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cctype>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/channel.h"
#include "async/task.h"
#include "connect/plain_connect.h"
#include "connect/progress_schedule.h"
#include "ffi/connect_exports.h"
#include "identity/codes.h"
#include "text/utf8.h"
#include "transport/handshake_text.h"
#include "transport/session.h"
#include "vantel/host_ticket.h"
#include "wan/address_rules.h"
#include "wan/coord_client.h"
#include "wan/local_network.h"

namespace tervin::connect {

using namespace asio::experimental::awaitable_operators;

namespace {

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool endpoint_id_ok(std::string_view text) { return static_cast<bool>(vantel::parse_endpoint_id(text)); }

// Everything one attempt carries between its stages.
struct Attempt {
  ConnectInput in;
  identity::DeviceIdentity snapshot;
  std::vector<std::string> relay_urls;
  bool direct_only = false;

  bool current() const { return !in.is_current || in.is_current(); }
  void emit(const std::string& text) const {
    if (in.status && current()) in.status(text);
  }
  TextSink sink() const {
    auto status = in.status;
    auto is_current = in.is_current;
    return [status, is_current](const std::string& t) {
      if (status && (!is_current || is_current())) status(t);
    };
  }
};

void record_peer(const Attempt& a, const std::function<identity::TrustedPeer(const identity::TrustedPeer*)>& build,
                 const std::string& device_id) {
  if (!a.in.identity.with_lock) return;
  a.in.identity.with_lock([&](identity::DeviceIdentity& d) {
    const identity::TrustedPeer* stored = nullptr;
    if (auto it = d.trusted_peers.find(device_id); it != d.trusted_peers.end()) stored = &it->second;
    (void)identity::upsert_trusted_peer(d, build(stored));
  });
}

// Steps common to every success ending once the record is written.
void install(const Attempt& a, transport::ClientHandshakeOutcome& hs, std::string text, LeasePtr lease) {
  if (a.in.set_last_peer) a.in.set_last_peer(hs.ack.device_id());
  if (a.in.install) a.in.install(std::move(hs.started), std::move(text), "disconnected from host", std::move(lease));
}

bool superseded(const Attempt& a, transport::ClientHandshakeOutcome& hs) {
  if (a.current()) return false;
  if (hs.started.session) transport::close_session(*hs.started.session);
  return true;
}

HostFacts facts_of(const transport::ClientHandshakeOutcome& hs, std::optional<std::string> fp) {
  return HostFacts{hs.ack.device_id(), hs.ack.device_name(), std::move(fp), hs.host_key};
}

template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

asio::awaitable<void> limit_passes(const LimitWait& wait, std::chrono::milliseconds limit) {
  if (wait) {
    auto op = wait(limit);
    co_await std::move(op);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit,
                                         const LimitWait& wait) {
  auto raced = co_await (std::move(op) || limit_passes(wait, limit));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

asio::awaitable<Result<transport::ClientHandshakeOutcome>> handshake_on(transport::ConnectionBackend conn,
                                                                        identity::DeviceIdentity snapshot,
                                                                        std::string code,
                                                                        transport::SessionConfig config) {
  std::optional<transport::ConnectionBackend> pending = std::move(conn);
  auto hs = transport::client_handshake(pending, transport::handshake_identity(snapshot), std::move(code), false,
                                        false, std::move(config));
  co_return co_await std::move(hs);
}

// --- the race (first attempt, second attempt, ending) ---------------------

struct RaceInput {
  vantel::EndpointAddr addr;
  std::optional<identity::TervinTicket> ticket;
  std::string code_text;
};

void race_success(const Attempt& a, const RaceInput& r, transport::ClientHandshakeOutcome& hs, bool direct, bool lan,
                  std::optional<std::string> fp, LeasePtr lease) {
  if (superseded(a, hs)) return;
  const HostFacts host = facts_of(hs, direct ? fp : std::nullopt);
  const identity::TervinTicket* t = r.ticket ? &*r.ticket : nullptr;
  record_peer(a, [&](const identity::TrustedPeer*) { return race_peer_record(host, direct, t, r.code_text,
                                                                             identity::now_unix_ms()); },
              host.device_id);
  const auto route = transport::session_route_info(*hs.started.session);
  auto text = connect_success_text(direct ? ConnectEnding::RaceDirect : ConnectEnding::RacePeer,
                                   hs.ack.device_name(), route, lan);
  install(a, hs, std::move(text), std::move(lease));
}

asio::awaitable<void> run_race(Attempt& a, RaceInput r) {
  const std::uint8_t mode = a.in.mode;
  // Set-up.
  if (mode == 1 || mode == 2) r.addr.direct_addrs = filter_endpoint_ips(r.addr.direct_addrs, mode);
  if (a.direct_only) r.addr.relay_urls.clear();
  std::optional<identity::TrustedPeer> by_target = identity::find_trusted_peer(a.snapshot, a.in.target);
  const identity::TervinTicket* ticket = r.ticket ? &*r.ticket : nullptr;
  auto trusted = race_trusted_peer(a.snapshot.trusted_peers, std::move(by_target), ticket);

  RaceSetup setup;
  setup.ticket = ticket;
  setup.trusted_peer = trusted ? &*trusted : nullptr;
  setup.mode = mode;
  setup.direct_only = a.direct_only;
  setup.endpoint_live = a.in.peer.endpoint_live;
  setup.port = a.in.port;
  if (a.in.local.private_v4) setup.local_private_v4 = a.in.local.private_v4();
  setup.local_overlay = a.in.local.has_overlay && a.in.local.has_overlay();
  setup.endpoint_ips = r.addr.direct_addrs.size();
  RacePlan plan = plan_race(setup);
  if (!a.in.peer.candidate) plan.peer.reset();

  auto [tx, rx] = async::make_channel<CandidateOutcome>(plan.direct.size() + 2);
  std::vector<async::Task<void>> tasks;
  for (auto& c : plan.direct) {
    if (c.text) a.emit(*c.text);
    tasks.push_back(async::spawn([](DirectCandidate c, DirectDial dial,
                                    async::Sender<CandidateOutcome> tx) -> asio::awaitable<void> {
      // An aborted candidate ends here (its attempt dropped), never by an exception.
      try {
        auto op = dial ? dial(std::move(c)) : race_direct(std::move(c));
        auto out = co_await std::move(op);
        (void)tx.try_send(std::move(out));
      } catch (...) {
      }
    }(c, a.in.dial_direct, tx)));
  }
  if (plan.peer) {
    auto cand = a.in.peer.candidate;
    tasks.push_back(async::spawn(
        [](decltype(cand) cand, vantel::EndpointAddr addr, PeerCandidate p, TextSink emit,
           async::Sender<CandidateOutcome> tx) -> asio::awaitable<void> {
          try {
            auto op = cand(std::move(addr), p, std::move(emit));
            auto out = co_await std::move(op);
            (void)tx.try_send(std::move(out));
          } catch (...) {
          }
        }(cand, r.addr, *plan.peer, a.sink(), tx)));
  }
  { auto drop = std::move(tx); }  // the channel closes once every candidate is done

  RaceCollector collector(tasks.size());
  std::optional<CandidateOutcome> winner;
  while (collector.collecting()) {
    auto next = co_await rx.recv();
    if (!next) break;
    const bool more = collector.on_outcome(
        next->tag, next->lan, next->error ? std::optional<CoreError>(next->error->clone()) : std::nullopt);
    if (next->tag == CandidateOutcomeTag::DirectConnected || next->tag == CandidateOutcomeTag::PeerConnected) {
      winner = std::move(*next);
    }
    if (!more) break;
  }
  // Losers: still-running candidates are aborted (their attempts dropped),
  // connected ones left in the channel close with "race lost".
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) {
    try {
      co_await t.join();
    } catch (...) {
    }
  }
  tasks.clear();
  rx.close();

  if (!a.current()) co_return;  // the winner's guard closes it

  std::optional<CoreError> first_error;
  bool direct_handshake_failed = false;
  if (!winner) {
    first_error = collector.no_winner_error(a.direct_only);
  } else if (winner->tag == CandidateOutcomeTag::PeerConnected) {
    PeerLink link = std::move(*winner->peer);
    transport::ConnectionBackend conn = transport::ConnectionBackend::peer_to_peer(link.connection);
    const auto route = transport::connection_route_info(conn);
    a.emit(transport::tunnel_ready_text(static_cast<std::uint8_t>(route.kind), route.rtt_ms));
    auto op = within(handshake_on(conn, a.snapshot, a.in.access_code, a.in.config), kHandshakeLimit,
                     a.in.wait_limit);
    auto hs = co_await std::move(op);
    if (hs && *hs) {
      race_success(a, r, **hs, false, false, std::nullopt, std::move(link.lease));
      co_return;
    }
    first_error = hs ? std::move(hs->error()) : CoreError::wan(std::string(kTextPeerHandshakeTimeout));
  } else {
    const bool lan = winner->lan;
    auto fp = winner->fingerprint;
    transport::ConnectionBackend conn = std::move(*winner->direct->connection);
    winner->direct->connection.reset();
    auto op = within(handshake_on(conn, a.snapshot, a.in.access_code, a.in.config), kHandshakeLimit,
                     a.in.wait_limit);
    auto hs = co_await std::move(op);
    if (hs && *hs) {
      race_success(a, r, **hs, true, lan, fp, nullptr);
      co_return;
    }
    if (!hs) {
      conn.close(0, "handshake timed out");
      direct_handshake_failed = true;
      first_error = CoreError::wan(std::string(kTextDirectHandshakeTimeout));
    } else {
      direct_handshake_failed = direct_handshake_failure_counts(hs->error());
      first_error = std::move(hs->error());
    }
  }

  auto fail = [&](const CoreError& e) { a.emit(race_failure_text(e, r.addr.relay_urls, r.addr.direct_addrs.size())); };
  if (first_error_is_final(*first_error) || !a.in.peer.second_connect) {
    fail(*first_error);
    co_return;
  }
  // Second attempt.
  if (a.in.peer.refresh) {
    auto op = a.in.peer.refresh();
    co_await std::move(op);
  }
  if (!a.current()) co_return;
  bool fresh = false;
  const std::string coord_url(text::trim_unicode(a.snapshot.wan_config.coord_url));
  if (requery_applies(a.in.target, ticket, coord_url)) {
    a.emit(std::string(kTextRequery));
    auto op = wan::resolve_device_endpoint(identity::endpoint_id_text(a.snapshot), coord_url, r.ticket->endpoint_id,
                                           a.snapshot.wan_config.allow_insecure_tls);
    auto reply = co_await std::move(op);
    if (reply) {
      if (auto nt = accept_requeried_ticket(*r.ticket, a.in.target, *reply)) {
        if (auto addr = vantel::ticket_endpoint_addr(*nt, a.relay_urls)) {
          if (a.direct_only) addr->relay_urls.clear();
          r.ticket = std::move(*nt);
          r.addr = std::move(*addr);
          fresh = true;
        }
      }
    }
  }
  if (!second_attempt_allowed(fresh, a.in.peer.endpoint_live, direct_handshake_failed, a.direct_only,
                              r.addr.direct_addrs.size())) {
    fail(*first_error);
    co_return;
  }
  if (!a.current()) co_return;
  a.emit(std::string(second_attempt_text(fresh)));
  auto op = within(a.in.peer.second_connect(r.addr, a.sink()), kSecondAttemptLimit, a.in.wait_limit);
  auto link = co_await std::move(op);
  if (!link) {
    fail(CoreError::wan(std::string(kTextSecondAttemptTimeout)));
    co_return;
  }
  if (!*link) {
    fail(link->error());
    co_return;
  }
  transport::ConnectionBackend conn = transport::ConnectionBackend::peer_to_peer((*link)->connection);
  const auto route = transport::connection_route_info(conn);
  a.emit(transport::tunnel_ready_text(static_cast<std::uint8_t>(route.kind), route.rtt_ms));
  auto hop = within(handshake_on(conn, a.snapshot, a.in.access_code, a.in.config), kHandshakeLimit,
                    a.in.wait_limit);
  auto hs = co_await std::move(hop);
  if (hs && *hs) {
    race_success(a, r, **hs, false, false, std::nullopt, std::move((*link)->lease));
    co_return;
  }
  if (hs) {
    fail(hs->error());
  } else {
    fail(CoreError::wan(std::string(kTextPeerHandshakeTimeout)));
  }
}

// --- LAN first, plain and stored addresses --------------------------------

std::optional<LanTarget> lan_first_target(const Attempt& a, const identity::TervinTicket* ticket) {
  if (a.in.mode == 2) return std::nullopt;
  if (a.in.discovered) {
    if (auto table = a.in.discovered()) {
      if (auto m = lookup_discovered_target(*table, a.snapshot, a.in.target, ticket)) {
        for (const auto& ip : m->peer.addresses) {
          if (!overlay_filter_admits(a.in.mode, ip)) continue;
          LanTarget t;
          t.name = m->peer.device_name;
          t.address = {ip, m->peer.port};
          t.expected_fingerprint =
              m->fingerprint ? m->fingerprint : find_peer_by_addr(a.in.peer_hint, a.in.options_fingerprint, a.snapshot, ip);
          t.endpoint_id = m->peer.endpoint_id;
          t.device_code = m->peer.device_code;
          return t;
        }
      }
    }
  }
  // Mode 1 names the LAN host in its options.
  if (a.in.mode != 1) return std::nullopt;
  auto ip = parse_ip(text::trim_unicode(a.in.lan_address));
  if (!ip || wan::is_tailscale_addr(wan::unmapped(*ip))) return std::nullopt;
  LanTarget t;
  t.name = ip->to_string();
  t.address = {*ip, a.in.lan_port != 0 ? a.in.lan_port : a.in.port};
  t.expected_fingerprint = find_peer_by_addr(a.in.peer_hint, a.in.options_fingerprint, a.snapshot, *ip);
  if (!a.in.lan_discovered) {
    if (!ip->is_v4() || !t.expected_fingerprint) return std::nullopt;
    const auto v4 = ip->to_v4().to_bytes();
    const bool priv = v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168);
    if (!priv) return std::nullopt;
    const auto locals = a.in.local.private_v4 ? a.in.local.private_v4() : std::vector<asio::ip::address_v4>{};
    if (std::none_of(locals.begin(), locals.end(), [&](const auto& l) {
          const auto b = l.to_bytes();
          return b[0] == v4[0] && b[1] == v4[1] && b[2] == v4[2];
        }))
      return std::nullopt;
  }
  return t;
}

// True when the attempt ended here.
asio::awaitable<bool> run_lan_first(Attempt& a, const identity::TervinTicket* ticket) {
  auto lan = lan_first_target(a, ticket);
  if (!lan) co_return false;
  a.emit(lan_first_text(lan->name, lan->address.address()));
  auto op = connect_direct_candidate(lan->expected_fingerprint, lan->address, a.snapshot, a.in.access_code,
                                     kLanFirstLimit, a.in.config);
  auto r = co_await std::move(op);
  if (r && *r) {
    auto& out = **r;
    if (superseded(a, out.handshake)) co_return true;
    const HostFacts host = facts_of(out.handshake, out.fingerprint);
    record_peer(a, [&](const identity::TrustedPeer* stored) {
      return lan_first_peer_record(stored, host, *lan, identity::now_unix_ms());
    }, host.device_id);
    install(a, out.handshake, connect_success_text(ConnectEnding::LanFirst, host.device_name), nullptr);
    co_return true;
  }
  std::optional<CoreError> err;
  if (r) err = r->error().clone();
  auto after = lan_first_after_failure(err);
  a.emit(after.text);
  co_return after.final;
}

asio::awaitable<void> run_address(Attempt& a, std::string host, std::uint16_t port, bool stored,
                                  std::optional<std::string> stored_fp) {
  Result<asio::ip::udp::endpoint> dialled = CoreError::wan("unresolved");
  if (!stored && a.in.mode == 2) {
    dialled = resolve_overlay_target(a.in.target, a.in.port);
  } else {
    auto op = resolve_target_addrs(host, port);
    dialled = co_await std::move(op);
    if (dialled && !overlay_filter_admits(a.in.mode, dialled->address())) {
      if (stored) {
        a.emit(std::string(kTextNoEndpointAddr));
        co_return;
      }
      dialled = CoreError::wan("select Tailscale for this address");
    }
  }
  if (!dialled) {
    a.emit(stored ? std::string(kTextNoEndpointAddr) : resolution_failure_text(dialled.error()));
    co_return;
  }
  a.emit("正在向 " + wan::socket_addr_text(*dialled) + " 发起 QUIC 加密握手与身份验证...");
  std::optional<std::string> fp = stored_fp;
  if (!stored && a.in.mode != 0)
    fp = find_peer_by_addr(a.in.peer_hint, a.in.options_fingerprint, a.snapshot, dialled->address());
  std::optional<Result<ConnectOutcome>> r;
  if (stored) {
    auto op = connect_client_session(fp, *dialled, a.snapshot, a.in.access_code, a.in.config);
    r = co_await std::move(op);
  } else {
    auto op = connect_direct_candidate(fp, *dialled, a.snapshot, a.in.access_code, kPlainAddressLimit, a.in.config);
    r = co_await std::move(op);
  }
  if (!r) {
    a.emit(resolution_failure_text(CoreError::wan("direct connection timed out")));
    co_return;
  }
  if (!*r) {
    a.emit(resolution_failure_text(r->error()));
    co_return;
  }
  auto& out = **r;
  if (superseded(a, out.handshake)) co_return;
  const HostFacts facts = facts_of(out.handshake, out.fingerprint);
  if (!stored) {
    record_peer(a, [&](const identity::TrustedPeer* sp) {
      return address_peer_record(sp, facts, a.in.mode, a.in.options_device_code, *dialled, host, port,
                                 identity::now_unix_ms());
    }, facts.device_id);
  }
  install(a, out.handshake,
          connect_success_text(stored ? ConnectEnding::StoredAddress : ConnectEnding::PlainAddress, facts.device_name),
          nullptr);
}

// --- resolution ------------------------------------------------------------

asio::awaitable<Result<wan::CoordResolveResp>> run_lookup(const Attempt& a, const ResolveStep& step) {
  const std::string own = identity::endpoint_id_text(a.snapshot);
  const std::string url(text::trim_unicode(a.snapshot.wan_config.coord_url));
  const bool insecure = a.snapshot.wan_config.allow_insecure_tls;
  if (step.what == ResolveStep::Do::LookupCode) {
    auto op = wan::resolve_device_code(own, url, step.arg, a.in.access_code, insecure);
    co_return co_await std::move(op);
  }
  auto op = wan::resolve_device_endpoint(own, url, step.arg, insecure);
  co_return co_await std::move(op);
}

// Acts on a step that is not a lookup.
asio::awaitable<void> act(Attempt& a, ResolveStep step) {
  for (const auto& t : step.texts) a.emit(t);
  switch (step.what) {
    case ResolveStep::Do::Fail:
      a.emit(step.failure);
      co_return;
    case ResolveStep::Do::StoredAddress: {
      std::optional<std::string> fp;
      if (auto p = identity::find_trusted_peer(a.snapshot, a.in.target); p && !p->cert_fingerprint.empty())
        fp = p->cert_fingerprint;
      auto op = run_address(a, step.host, step.port, true, fp);
      co_await std::move(op);
      co_return;
    }
    case ResolveStep::Do::Race: {
      RaceInput r;
      r.code_text = step.code_text;
      if (step.ticket) {
        auto addr = vantel::ticket_endpoint_addr(*step.ticket, a.relay_urls);
        if (!addr) {
          a.emit(resolution_failure_text(addr.error()));
          co_return;
        }
        r.addr = std::move(*addr);
        r.ticket = std::move(step.ticket);
      } else {
        auto id = vantel::parse_endpoint_id(step.arg);
        if (!id) {
          a.emit(resolution_failure_text(id.error()));
          co_return;
        }
        r.addr.id = *id;
        r.addr.relay_urls = a.relay_urls;
      }
      auto op = run_race(a, std::move(r));
      co_await std::move(op);
      co_return;
    }
    default: co_return;
  }
}

template <typename Machine, typename OnResult>
asio::awaitable<void> drive(Attempt& a, ResolveStep step, Machine& m, OnResult on_result) {
  while (step.what == ResolveStep::Do::LookupCode || step.what == ResolveStep::Do::LookupEndpoint) {
    for (const auto& t : step.texts) a.emit(t);
    auto op = run_lookup(a, step);
    auto r = co_await std::move(op);
    step = on_result(m, step, std::move(r));
  }
  auto op = act(a, std::move(step));
  co_await std::move(op);
}

}  // namespace

asio::awaitable<CandidateOutcome> race_direct(DirectCandidate c) {
  CandidateOutcome out;
  out.lan = c.lan;
  std::optional<std::string> fp;
  if (!c.expected_fingerprint.empty()) fp = c.expected_fingerprint;
  auto op = within(quic::bind_quic_client(fp, c.target), c.limit);
  auto r = co_await std::move(op);
  if (!r) {
    out.tag = CandidateOutcomeTag::DirectFailed;
    out.error = CoreError::wan(c.error_text);
  } else if (!*r) {
    out.tag = CandidateOutcomeTag::DirectFailed;
    out.error = std::move(r->error());
  } else {
    out.tag = CandidateOutcomeTag::DirectConnected;
    out.fingerprint = (*r)->fingerprint;
    out.direct = std::make_shared<transport::ConnectCandidate>();
    out.direct->connection = transport::ConnectionBackend::plain((*r)->connection);
  }
  co_return out;
}

asio::awaitable<CandidateOutcome> race_lan_direct(std::optional<std::string> fp, asio::ip::udp::endpoint target) {
  return race_direct({DirectKind::Lan, target, fp.value_or(""), kLanDirectLimit, "lan direct timeout", true, {}});
}
asio::awaitable<CandidateOutcome> race_tailscale_direct(std::optional<std::string> fp,
                                                        asio::ip::udp::endpoint target) {
  return race_direct(
      {DirectKind::Overlay, target, fp.value_or(""), kTailscaleDirectLimit, "tailscale direct timeout", false, {}});
}
asio::awaitable<CandidateOutcome> race_public_direct(std::optional<std::string> fp, asio::ip::udp::endpoint target) {
  return race_direct(
      {DirectKind::Public, target, fp.value_or(""), kPublicDirectLimit, "public direct timeout", false, {}});
}

LocalFacts system_local_facts() {
  return LocalFacts{[] { return wan::probe_local_ipv4(); }, [] { return !wan::tailscale_addresses().empty(); }};
}

std::optional<DiscoveredMatch> lookup_discovered_target(const discovery::DiscoveredTable& table,
                                                        const identity::DeviceIdentity& identity,
                                                        std::string_view target,
                                                        const identity::TervinTicket* ticket) {
  if (!ticket) {
    auto peer = discovery::find_discovered_peer(table, target);
    if (!peer) return std::nullopt;
    DiscoveredMatch m{std::move(*peer), std::nullopt};
    if (auto it = identity.trusted_peers.find(m.peer.device_id);
        it != identity.trusted_peers.end() && !it->second.cert_fingerprint.empty())
      m.fingerprint = it->second.cert_fingerprint;
    return m;
  }
  if (ticket->cert_fingerprint.empty()) return std::nullopt;
  for (const std::string* key : {&ticket->endpoint_id, &ticket->device_id, &ticket->device_code}) {
    if (key->empty()) continue;
    auto peer = discovery::find_discovered_peer(table, *key);
    if (!peer) continue;
    if (!ticket->device_id.empty() && peer->device_id != ticket->device_id) continue;
    if (!ticket->endpoint_id.empty() && !peer->endpoint_id.empty() && peer->endpoint_id != ticket->endpoint_id)
      continue;
    return DiscoveredMatch{std::move(*peer), ticket->cert_fingerprint};
  }
  return std::nullopt;
}

std::optional<std::string> find_peer_by_addr(std::string_view peer_hint, std::string_view options_fingerprint,
                                             const identity::DeviceIdentity& identity, const asio::ip::address& ip) {
  const std::string ip_text = wan::unmapped(ip).to_string();
  std::optional<identity::TrustedPeer> peer = identity::find_trusted_peer(identity, peer_hint);
  if (!peer) {
    for (const auto& [id, p] : identity.trusted_peers)
      if (!p.last_tailscale_ip.empty() && p.last_tailscale_ip == ip_text) {
        peer = p;
        break;
      }
  }
  if (peer && !peer->cert_fingerprint.empty()) return peer->cert_fingerprint;
  const std::string fp(text::trim_unicode(options_fingerprint));
  if (fp.size() != 64 || !std::all_of(fp.begin(), fp.end(), [](unsigned char ch) { return std::isxdigit(ch); }))
    return std::nullopt;
  std::string lower = fp;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower;
}

Result<asio::ip::udp::endpoint> resolve_overlay_target(std::string_view text_in, std::uint16_t default_port) {
  const std::string t(text::trim_unicode(text_in));
  asio::ip::udp::endpoint ep;
  if (auto ip = parse_ip(t)) {
    ep = {*ip, default_port};
  } else if (!wan::parse_socket_addr(t, ep)) {
    return CoreError::wan("invalid tailscale address");
  }
  if (ep.port() == 0) return CoreError::wan("invalid tailscale address");
  ep.address(wan::unmapped(ep.address()));
  if (!wan::is_tailscale_addr(ep.address())) return CoreError::wan("invalid tailscale address");
  const auto own = wan::tailscale_addresses();
  if (own.empty()) return CoreError::wan("tailscale unavailable");
  std::error_code ec;
  asio::io_context io;
  asio::ip::udp::socket s(io);
  s.open(ep.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) s.connect(ep, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = s.local_endpoint(ec);
  if (ec) return CoreError::wan("tailscale unavailable");
  if (std::find(own.begin(), own.end(), local.address()) == own.end()) return CoreError::wan("tailscale unavailable");
  return ep;
}

asio::awaitable<void> connect_task(ConnectInput in) {
  Attempt a{std::move(in), {}, {}, false};
  auto snap = a.in.identity.snapshot ? a.in.identity.snapshot() : std::nullopt;
  if (!snap) co_return;
  a.snapshot = std::move(*snap);
  const bool resolution = a.in.mode != 2;
  std::optional<identity::TervinTicket> pre_ticket;
  if (resolution && identity::is_ticket_link(a.in.target)) {
    if (auto t = identity::parse_ticket(a.in.target)) pre_ticket = std::move(*t);
  }
  {
    auto op = run_lan_first(a, pre_ticket ? &*pre_ticket : nullptr);
    if (co_await std::move(op)) co_return;
  }
  a.direct_only = a.snapshot.wan_config.direct_only_no_relay;
  if (!a.direct_only) a.relay_urls = vantel::parse_relay_url_list(a.snapshot.wan_config.relay_url);

  const EndpointIdCheck check = endpoint_id_ok;
  switch (classify_target(a.in.target, a.in.mode, a.snapshot, check)) {
    case TargetRule::Ticket: {
      auto op = act(a, resolve_ticket_target(a.in.target, check));
      co_await std::move(op);
      co_return;
    }
    case TargetRule::DeviceCode: {
      DeviceCodeResolution m(identity::digits_only(a.in.target), a.in.access_code, a.snapshot, check);
      auto op = drive(a, m.start(), m, [](DeviceCodeResolution& m, const ResolveStep& s, auto r) {
        return s.what == ResolveStep::Do::LookupCode ? m.on_code_lookup(std::move(r)) : m.on_endpoint_lookup(std::move(r));
      });
      co_await std::move(op);
      co_return;
    }
    case TargetRule::TrustedPeer: {
      auto peer = identity::find_trusted_peer(a.snapshot, a.in.target);
      TrustedPeerResolution m(std::move(*peer), a.in.access_code, a.snapshot, a.in.port, check);
      auto op = drive(a, m.start(), m,
                      [](TrustedPeerResolution& m, const ResolveStep&, auto r) { return m.on_lookup(std::move(r)); });
      co_await std::move(op);
      co_return;
    }
    case TargetRule::EndpointId: {
      ResolveStep s;
      s.what = ResolveStep::Do::Race;
      s.texts = {std::string(kTextEndpointIdTarget)};
      s.arg = a.in.target;
      auto op = act(a, std::move(s));
      co_await std::move(op);
      co_return;
    }
    case TargetRule::PlainAddress: {
      auto [host, port] = ffi::parse_target_addr(a.in.target, a.in.port);
      auto op = run_address(a, host, port, false, std::nullopt);
      co_await std::move(op);
      co_return;
    }
  }
}

}  // namespace tervin::connect
