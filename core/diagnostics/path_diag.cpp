#include "diagnostics/path_diag.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ffi/delivery.h"
#include "ffi/runtime_handle.h"
#include "wan/stun_probe.h"

namespace tervin::diagnostics {

using namespace asio::experimental::awaitable_operators;

bool StageSink::current() const { return counter && ffi::is_current(counter, generation); }

void StageSink::emit(std::string_view text) const {
  if (current()) ffi::emit_host_text(fn, user_data, text);
}

std::uint32_t round_u32(double v, std::uint32_t floor) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  double r = std::round(v);
  if (!(r >= static_cast<double>(floor))) r = static_cast<double>(floor);  // NaN too
  if (r > kMax) r = kMax;
  return static_cast<std::uint32_t>(r);
}

RttSummary summarize_rtt(std::span<const double> samples_ms, std::uint32_t final_rtt_ms) {
  std::vector<double> s(samples_ms.begin(), samples_ms.end());
  if (s.empty() && final_rtt_ms != 0) s.push_back(static_cast<double>(final_rtt_ms));
  RttSummary out;
  if (s.empty()) return out;
  double sum = 0;
  for (double v : s) sum += v;
  out.min_ms = round_u32(*std::min_element(s.begin(), s.end()), 1);
  out.max_ms = round_u32(*std::max_element(s.begin(), s.end()), 1);
  out.avg_ms = round_u32(sum / static_cast<double>(s.size()), 1);
  if (s.size() >= 2) {
    double diffs = 0;
    for (std::size_t i = 1; i < s.size(); ++i) diffs += std::fabs(s[i] - s[i - 1]);
    out.jitter_ms = round_u32(diffs / static_cast<double>(s.size() - 1), 0);
  }
  return out;
}

float transport_loss_percent(PacketCounters baseline, PacketCounters fin) {
  const std::uint64_t d_sent = fin.sent > baseline.sent ? fin.sent - baseline.sent : 0;
  const std::uint64_t d_lost = fin.lost > baseline.lost ? fin.lost - baseline.lost : 0;
  if (d_sent >= 15) return static_cast<float>(d_lost) / static_cast<float>(d_sent) * 100.0f;
  if (fin.sent >= 15) return static_cast<float>(fin.lost) / static_cast<float>(fin.sent) * 100.0f;
  return 0.0f;
}

float probe_loss_percent(bool probe_supported, std::uint32_t probes, std::uint32_t lost) {
  if (!probe_supported || probes == 0) return 0.0f;
  return static_cast<float>(lost) / static_cast<float>(probes) * 100.0f;
}

float combined_loss_percent(float transport, float probe) {
  return std::min(round_one_decimal(std::max(transport, probe)), 100.0f);
}

double throughput_mbps(const ThroughputResult& r) {
  const double secs = std::chrono::duration<double>(r.elapsed).count();
  if (r.total_bytes == 0 || secs <= 0.001) return 0.0;
  return static_cast<double>(r.total_bytes) * 8.0 / (secs * 1'000'000.0);
}

std::optional<ThroughputPlan> second_throughput(const ThroughputResult& first, bool is_live) {
  if (first.total_bytes < 200'000) return std::nullopt;
  if (!is_live && first.elapsed < std::chrono::milliseconds(80)) return kLargeThroughput;
  if (first.elapsed >= std::chrono::milliseconds(340)) return std::nullopt;
  return kSecondThroughput;
}

float downlink_mbps_of(double rate_mbps) {
  return static_cast<float>(std::round(rate_mbps * 10.0)) / 10.0f;
}

bool remote_public_ipv4(wan::DiagPathKind kind, bool is_ipv6, std::string_view remote_nat_type) {
  if (kind == wan::DiagPathKind::WanDirect && !is_ipv6) return true;
  return remote_nat_type == "symmetric" || remote_nat_type == "cone";
}

PathDiagOps session_path_ops(const transport::SessionPtr& session) {
  PathDiagOps ops;
  ops.probe = [session](std::uint32_t echo, std::chrono::milliseconds limit) {
    return run_diag_probe(session, echo, limit);
  };
  ops.throughput = [session](std::uint32_t workers, std::uint32_t bytes) {
    return parallel_throughput_test(session, workers, bytes);
  };
  ops.route_info = [session] { return transport::session_route_info(*session); };
  ops.route_report = [session] { return transport::route_label(*session); };
  ops.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  ops.local_env = [] { return wan::detect_local_proxy(); };
  ops.relay_assisted = session->connection.kind() == transport::ConnectionBackend::Kind::PeerToPeer;
  ops.own_ipv6 = transport::default_host_diag_state().host_has_ipv6;
  return ops;
}

asio::awaitable<DiagnosisReport> path_diagnostics(PathDiagInput in, PathDiagOps ops) {
  const PathDiagTiming& t = ops.timing;

  // Stage 0: a relayed peer-to-peer route often turns direct within moments.
  if (!in.is_live && ops.relay_assisted && ops.route_info().kind == wan::DiagPathKind::WanRelay) {
    in.stages.emit(kStagePath);
    for (int i = 0; i < t.relay_polls; ++i) {
      co_await ops.sleep(t.relay_poll);
      if (ops.route_info().kind != wan::DiagPathKind::WanRelay) break;
    }
  }

  // Stage 1: latency.
  in.stages.emit(kStageLatency);
  DiagnosisReport rep;
  rep.host_name = in.host_name_hint;
  rep.host_os = in.host_os_hint;
  rep.remote_nat_type = std::string(kNatUnknown);
  rep.host_target_fps = 45;
  rep.host_active_streams = 0;
  rep.host_dynamic_res = true;
  rep.host_screen_perm_ok = true;
  rep.host_input_perm_ok = true;
  bool host_ipv6 = ops.own_ipv6;

  std::vector<double> samples;
  std::uint32_t probes = 1;
  std::uint32_t lost = 0;
  bool probe_supported = false;
  auto to_ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };

  std::optional<ProbeOutcome> first = co_await ops.probe(64, t.first_probe_limit);
  if (!first) {
    for (int i = 0; i < t.estimate_rounds; ++i) {
      const auto info = ops.route_info();
      if (info.rtt_ms != 0) samples.push_back(static_cast<double>(info.rtt_ms));
      co_await ops.sleep(t.estimate_gap);
    }
  } else {
    probe_supported = true;
    samples.push_back(to_ms(first->rtt));
    const auto& r = first->response;
    if (!r.host_name().empty()) rep.host_name = r.host_name();
    if (!r.host_os().empty()) rep.host_os = r.host_os();
    if (!r.host_nat_type().empty()) rep.remote_nat_type = r.host_nat_type();
    rep.host_target_fps = r.target_fps() == 0 ? 45 : r.target_fps();
    rep.host_active_streams = r.active_streams();
    rep.host_dynamic_res = r.dynamic_res_enabled();
    rep.host_screen_perm_ok = r.has_screen_permission();
    rep.host_input_perm_ok = r.has_input_permission();
    host_ipv6 = r.host_has_ipv6();
    for (int i = 0; i < t.probe_rounds; ++i) {
      co_await ops.sleep(t.probe_gap);
      ++probes;
      std::optional<ProbeOutcome> next = co_await ops.probe(64, t.probe_limit);
      if (next) {
        samples.push_back(to_ms(next->rtt));
      } else {
        ++lost;
      }
    }
  }
  const transport::RouteReport baseline = ops.route_report();

  // Stage 2: bandwidth.
  double rate = 0;
  if (probe_supported) {
    in.stages.emit(kStageBandwidth);
    const ThroughputResult one = co_await ops.throughput(kFirstThroughput.workers, kFirstThroughput.bytes_per_worker);
    rate = throughput_mbps(one);
    if (auto plan = second_throughput(one, in.is_live)) {
      const ThroughputResult two = co_await ops.throughput(plan->workers, plan->bytes_per_worker);
      rate = std::max(rate, throughput_mbps(two));
    }
  }

  // Stage 3: summary.
  in.stages.emit(kStageSummary);
  const transport::RouteReport fin = ops.route_report();
  const RttSummary rtt = summarize_rtt(samples, fin.route.rtt_ms);
  rep.rtt_min_ms = rtt.min_ms;
  rep.rtt_avg_ms = rtt.avg_ms;
  rep.rtt_max_ms = rtt.max_ms;
  rep.jitter_ms = rtt.jitter_ms;
  rep.loss_percent = combined_loss_percent(
      transport_loss_percent({baseline.packets_sent, baseline.packets_lost}, {fin.packets_sent, fin.packets_lost}),
      probe_loss_percent(probe_supported, probes, lost));
  rep.downlink_mbps = downlink_mbps_of(rate);
  rep.link_mode = std::string(diag_path_kind_text(fin.route.kind));
  rep.transport_protocol = fin.label;
  rep.remote_addr = fin.route.remote;
  rep.is_ipv6 = fin.is_ipv6;
  rep.candidate_paths_count = fin.path_count;
  rep.remote_has_public_ipv4 = remote_public_ipv4(fin.route.kind, fin.is_ipv6, rep.remote_nat_type);
  rep.same_lan_subnet_missed = in.peer_on_lan && fin.route.kind != wan::DiagPathKind::Lan;
  rep.remote_has_ipv6 = host_ipv6 || fin.is_ipv6;
  fill_local_network(rep, ops.local_env());
  rep.ok = true;
  rep.error.clear();
  rep.is_live_session = in.is_live;
  rep.local_nat_type = std::string(kNatUnknown);
  rep.handshake_ms = in.handshake_ms;
  rep.probe_supported = probe_supported;
  co_return rep;
}

StunPreProbe default_stun_pre_probe() {
  return []() -> asio::awaitable<wan::StunObservation> { co_return co_await wan::stun_pre_probe(0); };
}

asio::awaitable<std::string> probe_local_nat_type(std::optional<std::string> given_label,
                                                  std::optional<bool> overlay_route, StunPreProbe stun) {
  if (overlay_route.value_or(false)) co_return std::string(kNatUnknown);
  if (given_label) co_return std::move(*given_label);
  const wan::StunObservation seen = co_await stun();
  co_return *nat_type_label(seen);
}

asio::awaitable<std::pair<DiagnosisReport, std::string>> diag_join(asio::awaitable<DiagnosisReport> path,
                                                                   asio::awaitable<std::string> nat) {
  auto both = co_await (std::move(path) && std::move(nat));
  co_return std::pair<DiagnosisReport, std::string>(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

}  // namespace tervin::diagnostics
