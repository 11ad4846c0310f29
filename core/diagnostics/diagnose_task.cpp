#include "diagnostics/diagnose_task.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "connect/connect_task.h"
#include "connect/peer_connect.h"
#include "connect/plain_connect.h"
#include "ffi/diagnosis_delivery.h"
#include "ffi/flow_glue.h"
#include "ffi/overlay_addrs.h"
#include "wan/local_proxy.h"

namespace tervin::diagnostics {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::uint32_t handshake_ms_since(Clock::time_point start, Clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(ms, kHandshakeMsCap));
}

DiagnosisReport diagnosis_failure_report(std::uint8_t mode, const std::optional<std::string>& nat_label,
                                         const identity::TervinTicket* ticket, std::string error) {
  DiagnosisReport r;
  r.ok = false;
  r.error = std::move(error);
  r.is_live_session = false;
  r.link_mode = mode == 2 ? "tailscale" : "";
  fill_local_network(r, wan::detect_local_proxy());
  r.local_nat_type = std::string(kNatUnknown);
  r.remote_nat_type = std::string(kNatUnknown);
  r.host_dynamic_res = false;
  r.host_screen_perm_ok = false;
  r.host_input_perm_ok = false;
  r.candidate_paths_count = 0;
  r.host_target_fps = 0;
  r.host_active_streams = 0;
  ffi::merge_peer_diag_info(r, nat_label, ticket);
  return r;
}

void emit_diagnosis_failure(TextCallback fn, void* user_data, std::uint8_t mode,
                            const std::optional<std::string>& nat_label, const identity::TervinTicket* ticket,
                            std::string error) {
  ffi::emit_diagnosis_report(fn, user_data, diagnosis_failure_report(mode, nat_label, ticket, std::move(error)));
}

namespace {

// A diagnostic session: closed when this goes, whichever way the task ends.
struct OpenedSession {
  transport::SessionPtr session;
  std::string host_name;
  std::string host_os;
  std::optional<async::Receiver<transport::IncomingVideoFrame>> video;
  std::optional<async::Receiver<transport::IncomingAudioFrame>> audio;
  connect::LeasePtr lease;  // the hold on the shared endpoint under a raced session

  OpenedSession() = default;
  OpenedSession(const OpenedSession&) = delete;
  OpenedSession& operator=(const OpenedSession&) = delete;
  ~OpenedSession() {
    if (session) transport::close_session(*session);
  }
};
using OpenedPtr = std::unique_ptr<OpenedSession>;

// Nothing the host sends a diagnostic client matters here; draining keeps
// the control reader (which answers the probes) from waiting on a full queue.
asio::awaitable<void> drain_control(async::Receiver<transport::ControlEnvelope> rx) {
  const std::optional<Clock::time_point> no_deadline;
  auto draining = ffi::drain_received_messages(rx, no_deadline);
  co_await std::move(draining);
}

OpenedPtr open_session(transport::ClientHandshakeOutcome hs, connect::LeasePtr lease) {
  auto s = std::make_unique<OpenedSession>();
  s->host_name = hs.ack.device_name();
  s->host_os = hs.ack.os();
  s->session = std::move(hs.started.session);
  s->video.emplace(std::move(hs.started.video));
  s->audio.emplace(std::move(hs.started.audio));
  s->lease = std::move(lease);
  async::spawn(drain_control(std::move(hs.started.control))).detach();
  return s;
}

asio::awaitable<Result<connect::ConnectOutcome>> dial(DiagCandidate c, identity::DeviceIdentity id, std::string code) {
  connect::ConnectRequest req;
  req.expected_fingerprint = std::move(c.fingerprint);
  req.target = c.addr;
  req.identity = std::move(id);
  req.access_code = std::move(code);
  req.diagnostic_only = true;
  auto op = connect::connect_direct_and_handshake(std::move(req));
  co_return co_await std::move(op);
}

// A direct candidate under `limit`: none when the limit passed first (the
// unfinished attempt is dropped, which closes its connection).
asio::awaitable<std::optional<Result<connect::ConnectOutcome>>> dial_within(DiagCandidate c,
                                                                           identity::DeviceIdentity id,
                                                                           std::string code,
                                                                           std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto op = dial(std::move(c), std::move(id), std::move(code));
  auto raced = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<Result<connect::ConnectOutcome>>(std::move(std::get<0>(raced)));
}

class TargetRun {
 public:
  explicit TargetRun(DiagnoseTargetInput& in) : in_(in), start_(Clock::now()) {}

  bool current() const { return stages().current(); }
  StageSink stages() const { return StageSink{in_.on_stage, in_.user_data, in_.counter, in_.generation}; }

  std::optional<wan::StunObservation> cached_probe() const {
    if (!in_.shared_host) return std::nullopt;
    return ffi::endpoint_probe_result(*in_.shared_host);
  }

  // The failure end of every attempt but the overlay mode's.
  void fail(std::string error, const std::optional<identity::TervinTicket>& ticket) const {
    const FailureReport emit = [this, &ticket](std::string e, std::optional<std::string> label) {
      emit_diagnosis_failure(in_.on_report, in_.user_data, in_.mode, label, ticket ? &*ticket : nullptr,
                             std::move(e));
    };
    report_local_nat_type(
        std::move(error), [this] { return current(); }, [this] { return cached_probe(); }, emit);
  }

  void fail_overlay(std::string error) const {
    if (!current()) return;
    emit_diagnosis_failure(in_.on_report, in_.user_data, in_.mode, std::nullopt, nullptr, std::move(error));
  }

  PathDiagInput path_input(const OpenedSession& s, bool peer_on_lan) const {
    PathDiagInput p;
    p.session = s.session;
    p.is_live = false;
    p.peer_on_lan = peer_on_lan;
    p.handshake_ms = handshake_ms_since(start_, Clock::now());
    p.host_name_hint = s.host_name;
    p.host_os_hint = s.host_os;
    p.stages = stages();
    return p;
  }

  StunPreProbe stun() const { return in_.stun ? in_.stun : default_stun_pre_probe(); }

  // The success end of every attempt but the overlay mode's.
  asio::awaitable<void> succeed(OpenedPtr s, bool peer_on_lan, bool race_kind,
                                std::optional<identity::TervinTicket> ticket) {
    if (!current()) co_return;  // `s` closes the session
    PathDiagInput p = path_input(*s, peer_on_lan);
    PathDiagOps ops = session_path_ops(s->session);
    DiagnosisReport report;
    std::optional<std::string> label;
    if (race_kind) {
      auto path = path_diagnostics(std::move(p), std::move(ops));
      auto nat = probe_local_nat_type(drop_unknown_label(nat_type_label(cached_probe())), std::nullopt, stun());
      auto joined = co_await diag_join(std::move(path), std::move(nat));
      report = std::move(joined.first);
      label = std::move(joined.second);
    } else {
      auto path = path_diagnostics(std::move(p), std::move(ops));
      report = co_await std::move(path);
      label = nat_type_label(cached_probe());
    }
    ffi::merge_peer_diag_info(report, label, ticket ? &*ticket : nullptr);
    s.reset();
    if (current()) ffi::emit_diagnosis_report(in_.on_report, in_.user_data, std::move(report));
  }

  // A direct candidate within its limit: true when it answered and the run
  // ended with its report.
  asio::awaitable<bool> try_candidate(DiagCandidate c, const identity::DeviceIdentity& snap,
                                      std::chrono::milliseconds limit, bool peer_on_lan,
                                      std::optional<identity::TervinTicket> ticket) {
    auto attempt = dial_within(std::move(c), identity::clone_device_identity(snap), in_.access_code, limit);
    auto got = co_await std::move(attempt);
    if (!got || !*got) co_return false;
    auto ending =
        succeed(open_session(std::move(got->value().handshake), nullptr), peer_on_lan, false, std::move(ticket));
    co_await std::move(ending);
    co_return true;
  }

  asio::awaitable<void> overlay_mode(identity::DeviceIdentity snapshot) {
    auto addr = connect::resolve_overlay_target(in_.target, in_.port);
    if (!addr) {
      fail_overlay(addr.error().display());
      co_return;
    }
    DiagCandidate c{*addr, connect::find_peer_by_addr(in_.options.peer_hint, in_.options.cert_fingerprint, snapshot,
                                                      addr->address())};
    auto attempt = dial_within(std::move(c), std::move(snapshot), in_.access_code, in_.limits.overlay_mode);
    auto got = co_await std::move(attempt);
    if (!got) {
      fail_overlay(CoreError::wan(std::string(kOverlayTimeoutMessage)).display());
      co_return;
    }
    if (!*got) {
      fail_overlay(got->error().display());
      co_return;
    }
    OpenedPtr s = open_session(std::move(got->value().handshake), nullptr);
    auto path = path_diagnostics(path_input(*s, false), session_path_ops(s->session));
    DiagnosisReport report = co_await std::move(path);
    s.reset();
    if (current()) ffi::emit_diagnosis_report(in_.on_report, in_.user_data, std::move(report));
  }

  asio::awaitable<void> run() {
    stages().emit(kStageHandshake);
    std::optional<identity::DeviceIdentity> snap = ffi::identity_access(in_.settings).snapshot();
    if (!snap) {
      fail("settings unavailable", std::nullopt);
      co_return;
    }
    if (in_.mode == 2) {
      auto overlay = overlay_mode(std::move(*snap));
      co_await std::move(overlay);
      co_return;
    }

    ResolutionInput rin;
    rin.target = in_.target;
    rin.access_code = in_.access_code;
    rin.options = in_.options;
    rin.port = in_.port;
    rin.mode = in_.mode;
    rin.snapshot = identity::clone_device_identity(*snap);
    rin.discovered = [cell = in_.lan_discovery] { return ffi::discovered_table(cell); };
    rin.lookups = in_.lookups;

    // The LAN candidate, before anything is resolved.
    LanStep lan = lan_candidate(rin);
    if (lan.candidate) {
      auto trying = try_candidate(*lan.candidate, *snap, in_.limits.lan, true, lan.target_ticket);
      if (co_await std::move(trying)) co_return;
    }

    const DiagSettings settings = diag_settings(*snap);
    auto resolving = resolve_diagnosis_target(std::move(rin), settings);
    DiagnosisTarget target = co_await std::move(resolving);
    if (auto* f = std::get_if<DiagnosisTarget::Failure>(&target.value)) {
      fail(f->text, f->ticket);
      co_return;
    }
    if (auto* p = std::get_if<DiagnosisTarget::Plain>(&target.value)) {
      auto attempt =
          dial(DiagCandidate{p->addr, p->fingerprint}, identity::clone_device_identity(*snap), in_.access_code);
      auto got = co_await std::move(attempt);
      if (!got) {
        fail(got.error().display(), std::nullopt);
        co_return;
      }
      auto ending = succeed(open_session(std::move(got->handshake), nullptr), false, false, std::nullopt);
      co_await std::move(ending);
      co_return;
    }

    auto& ep = std::get<DiagnosisTarget::Endpoint>(target.value);
    const std::optional<identity::TervinTicket> resolved = ep.ticket;
    const vantel::EndpointAddr filtered = filter_diag_endpoint(ep.addr, in_.mode, settings.direct_only);
    const connect::LocalFacts local = connect::system_local_facts();

    const std::vector<asio::ip::address_v4> local_v4 =
        local.private_v4 ? local.private_v4() : std::vector<asio::ip::address_v4>{};
    if (auto c = same_subnet_candidate(resolved, local_v4)) {
      auto trying = try_candidate(*c, *snap, in_.limits.same_subnet, true, resolved);
      if (co_await std::move(trying)) co_return;
    }
    if (auto c = overlay_candidate(resolved, in_.mode, in_.port, local.has_overlay && local.has_overlay())) {
      auto trying = try_candidate(*c, *snap, in_.limits.overlay_candidate, false, resolved);
      if (co_await std::move(trying)) co_return;
    }
    if (auto text = direct_only_check(settings.direct_only, filtered)) {
      fail(*text, resolved);
      co_return;
    }

    // The relay race: the connection within its limit, then the handshake within its own.
    if (!in_.shared_host) {
      fail("client endpoint unavailable", resolved);
      co_return;
    }
    auto ensuring = connect::ensure_client_endpoint(in_.shared_host, in_.settings, in_.build);
    auto endpoint = co_await std::move(ensuring);
    if (!endpoint) {
      fail(endpoint.error().display(), resolved);
      co_return;
    }
    connect::LeasePtr lease = std::move(endpoint->lease);
    std::optional<transport::ConnectionBackend> pending;
    {
      asio::steady_timer timer(co_await asio::this_coro::executor, in_.limits.race);
      auto racing = connect::connect_race_with_progress(endpoint->endpoint, filtered, [](const std::string&) {});
      auto raced = co_await (std::move(racing) || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        fail(std::string(kTextRaceTimeout), resolved);
        co_return;
      }
      auto& conn = std::get<0>(raced);
      if (!conn) {
        fail(conn.error().display(), resolved);
        co_return;
      }
      pending = transport::ConnectionBackend::peer_to_peer(std::move(*conn));
    }
    struct PendingCloser {
      std::optional<transport::ConnectionBackend>& p;
      ~PendingCloser() {
        if (p) p->close(0, "diagnosis ended");
      }
    } closer{pending};
    asio::steady_timer timer(co_await asio::this_coro::executor, in_.limits.race_handshake);
    auto shaking = transport::client_handshake(pending, transport::handshake_identity(*snap), in_.access_code, true,
                                               false);
    auto shaken = co_await (std::move(shaking) || timer.async_wait(asio::use_awaitable));
    if (shaken.index() == 1) {
      fail(std::string(kTextRaceHandshakeTimeout), resolved);
      co_return;
    }
    auto& hs = std::get<0>(shaken);
    if (!hs) {
      fail(hs.error().display(), resolved);
      co_return;
    }
    auto ending = succeed(open_session(std::move(*hs), std::move(lease)), lan.peer_on_lan, true, resolved);
    co_await std::move(ending);
  }

 private:
  DiagnoseTargetInput& in_;
  Clock::time_point start_;
};

}  // namespace

asio::awaitable<void> diagnose_target_task(DiagnoseTargetInput in) {
  TargetRun run(in);
  co_await run.run();
}

}  // namespace tervin::diagnostics
