#include "diagnostics/target.h"

#include "connect/connect_task.h"
#include "connect/plain_connect.h"
#include "ffi/overlay_addrs.h"
#include "identity/codes.h"
#include "text/utf8.h"
#include "vantel/host_ticket.h"
#include "wan/address_rules.h"

namespace tervin::diagnostics {
namespace {

using connect::ResolveStep;
using Do = connect::ResolveStep::Do;

bool endpoint_id_ok(std::string_view text) { return static_cast<bool>(vantel::parse_endpoint_id(text)); }

DiagnosisTarget failure(std::string text, std::optional<identity::TervinTicket> ticket = std::nullopt) {
  return {DiagnosisTarget::Failure{std::move(text), std::move(ticket)}};
}

// The endpoint address of a ticket the resolution settled on.
std::optional<DiagnosisTarget> from_ticket(identity::TervinTicket ticket, const DiagSettings& settings) {
  auto addr = vantel::ticket_endpoint_addr(ticket, settings.relay_urls);
  if (!addr) return std::nullopt;
  return DiagnosisTarget{DiagnosisTarget::Endpoint{std::move(*addr), std::move(ticket)}};
}

std::optional<DiagnosisTarget> from_endpoint_id(std::string_view id, const DiagSettings& settings) {
  auto key = vantel::parse_endpoint_id(id);
  if (!key) return std::nullopt;
  vantel::EndpointAddr addr;
  addr.id = *key;
  addr.relay_urls = settings.relay_urls;
  return DiagnosisTarget{DiagnosisTarget::Endpoint{std::move(addr), std::nullopt}};
}

// A step that dials: the ticket, else the endpoint id in `arg`.
std::optional<DiagnosisTarget> from_race(const ResolveStep& step, const DiagSettings& settings) {
  if (step.ticket) return from_ticket(*step.ticket, settings);
  return from_endpoint_id(step.arg, settings);
}

// A lookup reply the lookup-reply rule turns into a target.
bool usable_reply(const Result<wan::CoordResolveResp>& r) {
  if (!r || !r->found || r->ticket.empty()) return false;
  auto ticket = identity::parse_ticket(r->ticket);
  return ticket && static_cast<bool>(vantel::ticket_endpoint_addr(*ticket, {}));
}

// The diagnosis reads only plain messages and WAN errors of a lookup; any
// other kind counts as neither.
Result<wan::CoordResolveResp> plain_kinds(Result<wan::CoordResolveResp> r) {
  if (!r && r.error().kind() == ErrorKind::StaticMessage) return CoreError::message(r.error().cause());
  return r;
}

struct LookupArgs {
  std::string own;
  std::string url;
  bool insecure = false;
};

LookupArgs lookup_args(const identity::DeviceIdentity& snapshot) {
  return {identity::endpoint_id_text(snapshot), std::string(text::trim_unicode(snapshot.wan_config.coord_url)),
          snapshot.wan_config.allow_insecure_tls};
}

asio::awaitable<Result<wan::CoordResolveResp>> run_lookup(const ResolutionInput& in, const LookupArgs& args,
                                                          const ResolveStep& step) {
  if (step.what == Do::LookupCode) {
    auto op = in.lookups.device_code(args.own, args.url, step.arg, in.access_code, args.insecure);
    co_return co_await std::move(op);
  }
  auto op = in.lookups.device_endpoint(args.own, args.url, step.arg, args.insecure);
  co_return co_await std::move(op);
}

asio::awaitable<DiagnosisTarget> resolve_device_code_target(const ResolutionInput& in, const DiagSettings& settings) {
  connect::DeviceCodeResolution m(identity::digits_only(in.target), in.access_code, in.snapshot, endpoint_id_ok);
  const LookupArgs args = lookup_args(in.snapshot);
  ResolveStep step = m.start();
  while (step.what == Do::LookupCode || step.what == Do::LookupEndpoint) {
    auto op = run_lookup(in, args, step);
    auto r = plain_kinds(co_await std::move(op));
    if (step.what == Do::LookupCode) {
      step = m.on_code_lookup(std::move(r));
    } else {
      // An unusable answer leaves the earlier failure as it was.
      if (r && !usable_reply(r)) r = CoreError::message(std::string());
      step = m.on_endpoint_lookup(std::move(r));
    }
  }
  if (step.what == Do::Race) {
    if (auto t = from_race(step, settings)) co_return std::move(*t);
    co_return failure(std::string(kTextCodeMissing));
  }
  if (step.reason == connect::kTextNoCoord) co_return failure(std::string(kTextNoCoord));
  if (!step.reason.empty()) co_return failure(std::move(step.reason));
  co_return failure(std::string(kTextCodeMissing));
}

asio::awaitable<DiagnosisTarget> resolve_trusted_peer_target(const ResolutionInput& in, identity::TrustedPeer peer,
                                                             const DiagSettings& settings) {
  const std::string fingerprint = peer.cert_fingerprint;
  connect::TrustedPeerResolution m(std::move(peer), in.access_code, in.snapshot, in.port, endpoint_id_ok);
  const LookupArgs args = lookup_args(in.snapshot);
  ResolveStep step = m.start();
  if (step.what == Do::LookupCode || step.what == Do::LookupEndpoint) {
    auto op = run_lookup(in, args, step);
    auto r = co_await std::move(op);
    // Every lookup error is dropped.
    if (!r) r = CoreError::wan(std::string());
    step = m.on_lookup(std::move(r));
  }
  if (step.what == Do::Race) {
    if (auto t = from_race(step, settings)) co_return std::move(*t);
  } else if (step.what == Do::StoredAddress) {
    auto op = connect::resolve_target_addrs(step.host, step.port);
    auto addr = co_await std::move(op);
    if (addr && ffi::overlay_address_filter(in.mode, addr->address())) {
      DiagnosisTarget::Plain plain{*addr, std::nullopt};
      if (!fingerprint.empty()) plain.fingerprint = fingerprint;
      co_return DiagnosisTarget{std::move(plain)};
    }
  }
  co_return failure(std::string(kTextCodeMissing));
}

asio::awaitable<DiagnosisTarget> resolve_plain_target(const ResolutionInput& in) {
  auto [host, port] = ffi::parse_target_addr(in.target, in.port);
  auto op = connect::resolve_target_addrs(std::move(host), port);
  auto addr = co_await std::move(op);
  if (!addr) co_return failure(addr.error().display());
  if (!ffi::overlay_address_filter(in.mode, addr->address())) co_return failure(std::string(kTextSelectTailscale));
  DiagnosisTarget::Plain plain{*addr, std::nullopt};
  if (in.mode == 1) plain.fingerprint = ffi::find_peer_by_addr(in.options, in.snapshot, addr->address());
  co_return DiagnosisTarget{std::move(plain)};
}

}  // namespace

CoordLookups default_coord_lookups() {
  CoordLookups l;
  l.device_code = [](std::string own, std::string url, std::string code, std::string pin, bool insecure) {
    return wan::resolve_device_code(std::move(own), std::move(url), std::move(code), std::move(pin), insecure);
  };
  l.device_endpoint = [](std::string own, std::string url, std::string id, bool insecure) {
    return wan::resolve_device_endpoint(std::move(own), std::move(url), std::move(id), insecure);
  };
  return l;
}

LanStep lan_candidate(const ResolutionInput& in) {
  LanStep step;
  if (identity::is_ticket_link(in.target)) {
    if (auto t = identity::parse_ticket(in.target)) step.target_ticket = std::move(*t);
  }
  std::optional<connect::DiscoveredMatch> match;
  if (in.discovered) {
    if (auto table = in.discovered())
      match = connect::lookup_discovered_target(*table, in.snapshot, in.target,
                                                step.target_ticket ? &*step.target_ticket : nullptr);
  }
  step.peer_on_lan = match.has_value();
  if (match) {
    for (const auto& ip : match->peer.addresses) {
      if (!ffi::overlay_address_filter(in.mode, ip)) continue;
      DiagCandidate c{{ip, match->peer.port}, match->fingerprint};
      if (!c.fingerprint) c.fingerprint = ffi::find_peer_by_addr(in.options, in.snapshot, ip);
      step.candidate = std::move(c);
      return step;
    }
  }
  if (auto lan = ffi::lan_target_candidates(in.options, in.port, in.snapshot))
    step.candidate = DiagCandidate{lan->addr, lan->fingerprint};
  return step;
}

DiagSettings diag_settings(const identity::DeviceIdentity& snapshot) {
  DiagSettings s;
  s.direct_only = snapshot.wan_config.direct_only_no_relay;
  if (!s.direct_only) s.relay_urls = vantel::parse_relay_url_list(snapshot.wan_config.relay_url);
  return s;
}

asio::awaitable<DiagnosisTarget> resolve_diagnosis_target(ResolutionInput in, DiagSettings settings) {
  if (identity::is_ticket_link(in.target)) {
    auto ticket = identity::parse_ticket(in.target);
    if (!ticket) co_return failure(ticket.error().display());
    auto addr = vantel::ticket_endpoint_addr(*ticket, settings.relay_urls);
    if (!addr) co_return failure(addr.error().display(), std::move(*ticket));
    co_return DiagnosisTarget{DiagnosisTarget::Endpoint{std::move(*addr), std::move(*ticket)}};
  }
  switch (connect::classify_target(in.target, in.mode, in.snapshot, endpoint_id_ok)) {
    case connect::TargetRule::DeviceCode: {
      auto op = resolve_device_code_target(in, settings);
      co_return co_await std::move(op);
    }
    case connect::TargetRule::TrustedPeer: {
      auto peer = identity::find_trusted_peer(in.snapshot, in.target);
      auto op = resolve_trusted_peer_target(in, std::move(*peer), settings);
      co_return co_await std::move(op);
    }
    case connect::TargetRule::EndpointId:
      if (auto t = from_endpoint_id(in.target, settings)) co_return std::move(*t);
      break;
    case connect::TargetRule::Ticket:  // taken above
    case connect::TargetRule::PlainAddress:
      break;
  }
  auto op = resolve_plain_target(in);
  co_return co_await std::move(op);
}

vantel::EndpointAddr filter_diag_endpoint(vantel::EndpointAddr addr, std::uint8_t mode, bool direct_only) {
  if (mode == 1) addr.direct_addrs = connect::filter_endpoint_ips(addr.direct_addrs, mode);
  if (direct_only) addr.relay_urls.clear();
  return addr;
}

namespace {

std::optional<DiagCandidate> first_of_kind(const connect::RacePlan& plan, connect::DirectKind kind) {
  for (const auto& c : plan.direct)
    if (c.kind == kind) return DiagCandidate{c.target, c.expected_fingerprint};
  return std::nullopt;
}

}  // namespace

std::optional<DiagCandidate> same_subnet_candidate(const std::optional<identity::TervinTicket>& resolved,
                                                   const std::vector<asio::ip::address_v4>& local_v4) {
  if (!resolved) return std::nullopt;
  connect::RaceSetup setup;
  setup.ticket = &*resolved;
  setup.mode = 1;  // no overlay candidates
  setup.local_private_v4 = local_v4;
  return first_of_kind(connect::plan_race(setup), connect::DirectKind::Lan);
}

std::optional<DiagCandidate> overlay_candidate(const std::optional<identity::TervinTicket>& resolved,
                                               std::uint8_t mode, std::uint16_t port, bool local_overlay) {
  if (!resolved || mode != 0 || !local_overlay) return std::nullopt;
  connect::RaceSetup setup;
  setup.ticket = &*resolved;
  setup.mode = 0;
  setup.port = port;
  setup.local_overlay = true;
  return first_of_kind(connect::plan_race(setup), connect::DirectKind::Overlay);
}

std::optional<std::string> direct_only_check(bool direct_only, const vantel::EndpointAddr& filtered) {
  if (direct_only && filtered.direct_addrs.empty()) return std::string(kTextDirectOnly);
  return std::nullopt;
}

}  // namespace tervin::diagnostics
