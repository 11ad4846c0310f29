// Path diagnostics without a network: the summary arithmetic and bandwidth
// branches as tables, and the stage rules over a scripted session.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/diagnose_task.h"
#include "diagnostics/path_diag.h"
#include "ffi/diagnosis_delivery.h"
#include "support/runtime.h"

namespace tervin::diagnostics {
namespace {

using namespace std::chrono_literals;
using wan::DiagPathKind;

TEST(PathDiagMath, RttSummary) {
  struct Row {
    std::vector<double> samples;
    std::uint32_t final_rtt;
    RttSummary want;
  };
  const Row rows[] = {
      {{}, 0, {0, 0, 0, 0}},
      {{}, 7, {7, 7, 7, 0}},                                                // the estimate as the only sample
      {{0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4}, 3, {1, 1, 1, 0}},  // raised to 1, never 0
      {{10, 20, 15}, 0, {10, 15, 20, 8}},                                   // jitter 15 / 2 = 7.5 -> 8
      {{2.5}, 0, {3, 3, 3, 0}},                                             // halves away from zero
      {{1.49, 1.51}, 0, {1, 2, 2, 0}},
      {{5e9, 5e9}, 0, {4294967295u, 4294967295u, 4294967295u, 0}},
  };
  for (const auto& r : rows) {
    const RttSummary got = summarize_rtt(r.samples, r.final_rtt);
    EXPECT_EQ(got.min_ms, r.want.min_ms) << r.samples.size() << " samples";
    EXPECT_EQ(got.avg_ms, r.want.avg_ms) << r.samples.size() << " samples";
    EXPECT_EQ(got.max_ms, r.want.max_ms) << r.samples.size() << " samples";
    EXPECT_EQ(got.jitter_ms, r.want.jitter_ms) << r.samples.size() << " samples";
  }
}

TEST(PathDiagMath, Loss) {
  struct Row {
    PacketCounters baseline, fin;
    bool probe_supported;
    std::uint32_t probes, lost;
    float want;
  };
  const Row rows[] = {
      {{0, 0}, {10, 0}, false, 0, 0, 0.0f},      // 10 packets in all: too few to count
      {{100, 1}, {120, 3}, false, 0, 0, 10.0f},  // during the bandwidth stage: 2 of 20
      {{100, 1}, {110, 5}, false, 0, 0, 4.5f},   // stage too short: the whole connection, 5 of 110
      {{200, 5}, {20, 1}, false, 0, 0, 5.0f},    // counters went back: the whole connection
      {{0, 0}, {10, 0}, true, 10, 9, 90.0f},     // one probe of ten answered
      {{0, 0}, {10, 0}, false, 10, 9, 0.0f},     // probe loss counts only when probes are answered
      {{0, 0}, {100, 50}, true, 10, 1, 50.0f},   // the larger of the two
      {{0, 0}, {20, 40}, false, 0, 0, 100.0f},   // at most 100
  };
  for (const auto& r : rows) {
    const float got = combined_loss_percent(transport_loss_percent(r.baseline, r.fin),
                                            probe_loss_percent(r.probe_supported, r.probes, r.lost));
    EXPECT_FLOAT_EQ(got, r.want) << r.fin.sent << "/" << r.fin.lost << " probes " << r.lost << "/" << r.probes;
  }
}

TEST(PathDiagMath, Bandwidth) {
  struct Row {
    std::uint64_t bytes;
    std::chrono::milliseconds elapsed;
    bool live;
    std::optional<ThroughputPlan> want;
  };
  const Row rows[] = {
      {150'000, 50ms, false, std::nullopt},
      {262'144, 50ms, false, kLargeThroughput},
      {262'144, 50ms, true, kSecondThroughput},
      {262'144, 79ms, false, kLargeThroughput},
      {262'144, 80ms, false, kSecondThroughput},
      {262'144, 339ms, false, kSecondThroughput},
      {262'144, 340ms, false, std::nullopt},
      {262'144, 400ms, true, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = second_throughput(ThroughputResult{r.bytes, r.elapsed}, r.live);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.bytes << " in " << r.elapsed.count() << " ms";
    if (got) {
      EXPECT_EQ(got->workers, r.want->workers);
      EXPECT_EQ(got->bytes_per_worker, r.want->bytes_per_worker);
    }
  }
  EXPECT_EQ(throughput_mbps({0, 100ms}), 0.0);
  EXPECT_EQ(throughput_mbps({262'144, 1ms}), 0.0);  // too short to mean anything
  EXPECT_DOUBLE_EQ(throughput_mbps({262'144, 100ms}), 20.97152);
  EXPECT_FLOAT_EQ(downlink_mbps_of(20.97152), 21.0f);
  EXPECT_FLOAT_EQ(downlink_mbps_of(12.25), 12.3f);
  EXPECT_FLOAT_EQ(downlink_mbps_of(0.04), 0.0f);
}

TEST(PathDiagMath, PublicIpv4AndLabels) {
  EXPECT_TRUE(remote_public_ipv4(DiagPathKind::WanRelay, false, "cone"));
  EXPECT_TRUE(remote_public_ipv4(DiagPathKind::Lan, false, "symmetric"));
  EXPECT_TRUE(remote_public_ipv4(DiagPathKind::WanDirect, false, "unknown"));
  EXPECT_FALSE(remote_public_ipv4(DiagPathKind::WanDirect, true, "unknown"));
  EXPECT_FALSE(remote_public_ipv4(DiagPathKind::Lan, false, "udp_blocked"));

  EXPECT_EQ(drop_unknown_label(std::string("unknown")), std::nullopt);
  EXPECT_EQ(drop_unknown_label(std::string("Unknown")), "Unknown");
  EXPECT_EQ(drop_unknown_label(std::string("cone")), "cone");
  EXPECT_EQ(drop_unknown_label(std::nullopt), std::nullopt);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(handshake_ms_since(t0, t0 + 1800ms + 900us), 1800u);  // truncated
  EXPECT_EQ(handshake_ms_since(t0, t0 + 120s), 99'999u);
}

TEST(PathDiagMerge, PeerInfo) {
  identity::TervinTicket one_public;
  one_public.direct_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("5.6.7.8"), 39482),
                             asio::ip::udp::endpoint(asio::ip::make_address("2a00:1::5"), 39482)};
  struct Row {
    std::string remote_nat;
    std::optional<std::string> label;
    const identity::TervinTicket* ticket;
    std::string want_local, want_remote;
    bool want_v6, want_v4;
  };
  const Row rows[] = {
      {"cone", std::nullopt, nullptr, "unknown", "cone", false, false},
      {"unknown", std::string(""), &one_public, "unknown", "cone", true, true},  // empty label ignored
      {"", std::string("symmetric"), &one_public, "symmetric", "cone", true, true},
      {"symmetric", std::string("cone"), &one_public, "cone", "symmetric", true, true},  // a host's own label stays
  };
  for (const auto& r : rows) {
    DiagnosisReport rep;
    rep.local_nat_type = "unknown";
    rep.remote_nat_type = r.remote_nat;
    ffi::merge_peer_diag_info(rep, r.label, r.ticket);
    EXPECT_EQ(rep.local_nat_type, r.want_local) << r.remote_nat;
    EXPECT_EQ(rep.remote_nat_type, r.want_remote) << r.remote_nat;
    EXPECT_EQ(rep.remote_has_ipv6, r.want_v6) << r.remote_nat;
    EXPECT_EQ(rep.remote_has_public_ipv4, r.want_v4) << r.remote_nat;
  }
  // Never lowered by a ticket without such addresses.
  DiagnosisReport rep;
  rep.remote_has_ipv6 = rep.remote_has_public_ipv4 = true;
  identity::TervinTicket bare;
  ffi::merge_peer_diag_info(rep, std::nullopt, &bare);
  EXPECT_TRUE(rep.remote_has_ipv6);
  EXPECT_TRUE(rep.remote_has_public_ipv4);
  EXPECT_EQ(rep.remote_nat_type, "udp_blocked");
}

TEST(PathDiagMerge, FailureReport) {
  const DiagnosisReport r = diagnosis_failure_report(2, std::string("cone"), nullptr, "WAN / P2P error: x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "WAN / P2P error: x");
  EXPECT_EQ(r.link_mode, "tailscale");
  EXPECT_EQ(r.local_nat_type, "cone");
  EXPECT_EQ(r.remote_nat_type, "unknown");
  EXPECT_EQ(r.host_target_fps, 0u);
  EXPECT_EQ(r.candidate_paths_count, 0u);
  EXPECT_FALSE(r.host_dynamic_res || r.host_screen_perm_ok || r.host_input_perm_ok);
  EXPECT_EQ(diagnosis_failure_report(0, std::nullopt, nullptr, "e").link_mode, "");
}

// ---- the stages over a scripted session ----

struct Script {
  std::mutex mu;
  std::vector<std::string> stages;
  std::vector<std::string> events;  // stage texts, sleeps and tests in order
  std::deque<std::optional<double>> probes;  // rtt ms, none: lost
  std::deque<ThroughputResult> throughputs;
  std::vector<ThroughputPlan> plans;
  std::deque<transport::ActivePathInfo> routes;  // consumed until one is left
  transport::RouteReport baseline, fin;
  int reports = 0;
  tervin::v1::DiagProbeResponse answer;

  static void on_stage(void* ud, const char* t) {
    auto* s = static_cast<Script*>(ud);
    std::lock_guard lk(s->mu);
    s->stages.emplace_back(t);
    s->events.emplace_back(t);
  }

  transport::ActivePathInfo route() {
    std::lock_guard lk(mu);
    auto r = routes.front();
    if (routes.size() > 1) routes.pop_front();
    return r;
  }

  PathDiagOps ops(bool relay_assisted) {
    PathDiagOps o;
    o.relay_assisted = relay_assisted;
    o.own_ipv6 = false;
    o.probe = [this](std::uint32_t echo,
                     std::chrono::milliseconds limit) -> asio::awaitable<std::optional<ProbeOutcome>> {
      std::optional<double> next;
      {
        std::lock_guard lk(mu);
        events.push_back("probe " + std::to_string(echo) + " " + std::to_string(limit.count()));
        if (!probes.empty()) {
          next = probes.front();
          probes.pop_front();
        }
      }
      if (!next) co_return std::nullopt;
      ProbeOutcome out;
      out.rtt = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(*next));
      out.response = answer;
      co_return out;
    };
    o.throughput = [this](std::uint32_t workers, std::uint32_t bytes) -> asio::awaitable<ThroughputResult> {
      std::lock_guard lk(mu);
      plans.push_back({workers, bytes});
      ThroughputResult r = throughputs.empty() ? ThroughputResult{} : throughputs.front();
      if (!throughputs.empty()) throughputs.pop_front();
      co_return r;
    };
    o.route_info = [this] { return route(); };
    o.route_report = [this] {
      std::lock_guard lk(mu);
      return reports++ == 0 ? baseline : fin;
    };
    o.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lk(mu);
      events.push_back("sleep " + std::to_string(d.count()));
      co_return;
    };
    o.local_env = [] {
      wan::LocalNetworkEnv env;
      env.proxy_detected = true;
      env.proxy_detail = "HTTPS_PROXY=http://127.0.0.1:7890";
      return env;
    };
    return o;
  }

  DiagnosisReport run(bool relay_assisted, bool live = false, bool peer_on_lan = false) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(4);
    PathDiagInput in;
    in.is_live = live;
    in.peer_on_lan = peer_on_lan;
    in.handshake_ms = 321;
    in.host_name_hint = "hint host";
    in.host_os_hint = "hint os";
    in.stages = StageSink{&Script::on_stage, this, counter, 4};
    return testing::run(path_diagnostics(std::move(in), ops(relay_assisted)));
  }
};

transport::ActivePathInfo route(DiagPathKind kind, std::uint32_t rtt = 0, std::string remote = "10.1.2.3:39481") {
  return transport::ActivePathInfo{std::move(remote), rtt, kind};
}

TEST(PathDiagStages, RelayWaitEndsWhenTheRouteTurnsDirect) {
  Script s;
  s.routes = {route(DiagPathKind::WanRelay), route(DiagPathKind::WanRelay), route(DiagPathKind::WanDirect)};
  s.run(true);
  const std::vector<std::string> head(s.events.begin(), s.events.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"stage:path", "sleep 150", "sleep 150", "stage:latency", "probe 64 950"}));

  Script capped;  // stays relayed: 18 sleeps, then measured as it is
  capped.routes = {route(DiagPathKind::WanRelay)};
  capped.run(true);
  EXPECT_EQ(std::count(capped.events.begin(), capped.events.end(), "sleep 150"), 18);

  for (bool live : {false, true}) {  // a plain connection, or the live session: no wait
    Script plain;
    plain.routes = {route(DiagPathKind::WanRelay)};
    plain.run(live, live);
    EXPECT_EQ(plain.events.front(), "stage:latency") << live;
  }
}

TEST(PathDiagStages, ProbeAnsweredOnlyOnce) {
  Script s;
  s.routes = {route(DiagPathKind::Lan, 9)};
  s.probes = {4.4};  // the nine after it go unanswered
  s.answer.set_host_name("answering host");
  s.answer.set_host_nat_type("cone");
  s.answer.set_target_fps(0);
  s.answer.set_active_streams(2);
  s.answer.set_host_has_ipv6(true);
  s.throughputs = {ThroughputResult{150'000, 30ms}};
  s.fin.route = route(DiagPathKind::Lan, 9);
  s.fin.label = "QUIC LAN (IPv4 UDP)";
  const DiagnosisReport r = s.run(false, false, true);

  EXPECT_EQ(s.stages, (std::vector<std::string>{"stage:latency", "stage:bandwidth", "stage:summary"}));
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "probe 64 900"), 9);
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "sleep 50"), 9);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.probe_supported);
  EXPECT_EQ(r.rtt_min_ms, 4u);
  EXPECT_EQ(r.rtt_avg_ms, 4u);
  EXPECT_EQ(r.rtt_max_ms, 4u);
  EXPECT_EQ(r.jitter_ms, 0u);
  EXPECT_FLOAT_EQ(r.loss_percent, 90.0f);
  EXPECT_EQ(r.host_name, "answering host");
  EXPECT_EQ(r.host_os, "hint os");  // the answer's was empty
  EXPECT_EQ(r.remote_nat_type, "cone");
  EXPECT_TRUE(r.remote_has_public_ipv4);  // from the host's label
  EXPECT_TRUE(r.remote_has_ipv6);
  EXPECT_EQ(r.host_target_fps, 45u);
  EXPECT_EQ(r.host_active_streams, 2u);
  EXPECT_FALSE(r.same_lan_subnet_missed);
  EXPECT_EQ(s.plans.size(), 1u);  // 150000 bytes: no second test
  EXPECT_FLOAT_EQ(r.downlink_mbps, 40.0f);
  EXPECT_EQ(r.link_mode, "lan");
  EXPECT_EQ(r.transport_protocol, "QUIC LAN (IPv4 UDP)");
  EXPECT_EQ(r.handshake_ms, 321u);
  EXPECT_EQ(r.local_nat_type, "unknown");
  EXPECT_TRUE(r.local_proxy_detected);
}

TEST(PathDiagStages, HostWithoutProbesIsMeasuredByTheEstimate) {
  Script s;
  s.routes = {route(DiagPathKind::WanRelay, 0, ""), route(DiagPathKind::WanRelay, 12, ""),
              route(DiagPathKind::WanRelay, 14, ""), route(DiagPathKind::WanRelay, 0, ""),
              route(DiagPathKind::WanRelay, 13, "")};
  s.fin.route = route(DiagPathKind::WanRelay, 13, "");
  s.fin.path_count = 2;
  const DiagnosisReport r = s.run(false, false, true);

  EXPECT_EQ(s.stages, (std::vector<std::string>{"stage:latency", "stage:summary"}));
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "sleep 75"), 6);
  EXPECT_EQ(std::count_if(s.events.begin(), s.events.end(), [](auto& e) { return e.starts_with("probe"); }), 1);
  EXPECT_TRUE(s.plans.empty());
  EXPECT_FALSE(r.probe_supported);
  // Samples 12, 14, 13, 13.
  EXPECT_EQ(r.rtt_min_ms, 12u);
  EXPECT_EQ(r.rtt_avg_ms, 13u);
  EXPECT_EQ(r.rtt_max_ms, 14u);
  EXPECT_EQ(r.jitter_ms, 1u);
  EXPECT_FLOAT_EQ(r.loss_percent, 0.0f);
  EXPECT_FLOAT_EQ(r.downlink_mbps, 0.0f);
  EXPECT_EQ(r.host_name, "hint host");
  EXPECT_EQ(r.remote_nat_type, "unknown");
  EXPECT_EQ(r.host_target_fps, 45u);
  EXPECT_TRUE(r.host_dynamic_res && r.host_screen_perm_ok && r.host_input_perm_ok);
  EXPECT_FALSE(r.remote_has_public_ipv4);
  EXPECT_TRUE(r.same_lan_subnet_missed);  // known on the LAN, measured over the relay
  EXPECT_EQ(r.link_mode, "wan_relay");
  EXPECT_EQ(r.candidate_paths_count, 2u);
}

TEST(PathDiagStages, SecondThroughputKeepsTheFasterRate) {
  struct Row {
    bool live;
    ThroughputResult first, second;
    ThroughputPlan want_plan;
    float want_mbps;
  };
  const Row rows[] = {
      {false, {262'144, 50ms}, {1'572'864, 600ms}, kLargeThroughput, 41.9f},  // slower second: the first's rate
      {false, {262'144, 50ms}, {1'572'864, 100ms}, kLargeThroughput, 125.8f},
      {true, {262'144, 50ms}, {524'288, 50ms}, kSecondThroughput, 83.9f},
  };
  for (const auto& row : rows) {
    Script s;
    s.routes = {route(DiagPathKind::Lan, 1)};
    s.probes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    s.throughputs = {row.first, row.second};
    const DiagnosisReport r = s.run(false, row.live);
    ASSERT_EQ(s.plans.size(), 2u);
    EXPECT_EQ(s.plans[1].workers, row.want_plan.workers);
    EXPECT_EQ(s.plans[1].bytes_per_worker, row.want_plan.bytes_per_worker);
    EXPECT_FLOAT_EQ(r.downlink_mbps, row.want_mbps);
    EXPECT_FLOAT_EQ(r.loss_percent, 0.0f);
    EXPECT_EQ(r.is_live_session, row.live);
  }
}

TEST(PathDiagStages, StagesStopWhenTheGenerationMoves) {
  Script s;
  s.routes = {route(DiagPathKind::Lan, 1)};
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  PathDiagInput in;
  in.stages = StageSink{&Script::on_stage, &s, counter, 1};
  PathDiagOps ops = s.ops(false);
  auto inner = ops.sleep;
  ops.sleep = [counter, inner](std::chrono::milliseconds d) -> asio::awaitable<void> {
    counter->store(2);  // superseded during the latency stage
    auto waiting = inner(d);
    co_await std::move(waiting);
  };
  testing::run(path_diagnostics(std::move(in), std::move(ops)));
  EXPECT_EQ(s.stages, (std::vector<std::string>{"stage:latency"}));
}

TEST(PathDiagNat, LocalLabel) {
  struct Row {
    std::optional<std::string> given;
    std::optional<bool> overlay;
    std::string want;
    int probes;
  };
  const Row rows[] = {
      {std::string("cone"), true, "unknown", 0},  // an overlay route: no STUN traffic
      {std::string("cone"), std::nullopt, "cone", 0},
      {std::nullopt, false, "symmetric", 1},
  };
  for (const auto& r : rows) {
    int probes = 0;
    StunPreProbe stun = [&probes]() -> asio::awaitable<wan::StunObservation> {
      ++probes;
      wan::StunObservation o;
      o.external_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("5.6.7.8"), 1),
                          asio::ip::udp::endpoint(asio::ip::make_address("5.6.7.8"), 2)};
      o.symmetric_nat = true;
      co_return o;
    };
    EXPECT_EQ(testing::run(probe_local_nat_type(r.given, r.overlay, stun)), r.want);
    EXPECT_EQ(probes, r.probes);
  }
}

}  // namespace
}  // namespace tervin::diagnostics
