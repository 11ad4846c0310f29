// Path diagnostics: measures one established session from the client side
// and fills a DiagnosisReport. Stage 0 waits briefly for a relayed
// peer-to-peer route to turn direct, stage 1 takes round-trip samples with
// diagnostic probes (or, when the host does not answer them, the
// connection's own estimate), stage 2 measures downlink throughput, stage 3
// summarises route, loss and the host's facts. Stage texts go out only while
// the diagnosis generation is current.
//
// The arithmetic of the summary and the bandwidth branches are pure
// functions; the stage runner reads the session through PathDiagOps so that
// its rules can be driven without a network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "diagnostics/probe.h"
#include "diagnostics/report.h"
#include "tervin_core.h"
#include "transport/route.h"
#include "transport/session.h"
#include "wan/local_proxy.h"

namespace tervin::diagnostics {

// The runtime handle's diagnosis counter.
using DiagGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::string_view kStagePath = "stage:path";
inline constexpr std::string_view kStageLatency = "stage:latency";
inline constexpr std::string_view kStageBandwidth = "stage:bandwidth";
inline constexpr std::string_view kStageSummary = "stage:summary";

// Where stage texts go, and the gate that decides whether they go.
struct StageSink {
  TextCallback fn = nullptr;
  void* user_data = nullptr;
  DiagGeneration counter;
  std::uint64_t generation = 0;

  bool current() const;
  void emit(std::string_view text) const;
};

struct PathDiagInput {
  transport::SessionPtr session;
  bool is_live = false;
  bool peer_on_lan = false;
  std::uint32_t handshake_ms = 0;
  std::string host_name_hint;
  std::string host_os_hint;
  StageSink stages;
};

// The waits and probe limits of the stages.
struct PathDiagTiming {
  std::chrono::milliseconds relay_poll{150};
  int relay_polls = 18;
  std::chrono::milliseconds first_probe_limit{950};
  std::chrono::milliseconds probe_limit{900};
  std::chrono::milliseconds probe_gap{50};
  int probe_rounds = 9;
  std::chrono::milliseconds estimate_gap{75};
  int estimate_rounds = 6;
};

// What the stages read of the session.
struct PathDiagOps {
  std::function<asio::awaitable<std::optional<ProbeOutcome>>(std::uint32_t echo_bytes,
                                                             std::chrono::milliseconds limit)>
      probe;
  std::function<asio::awaitable<ThroughputResult>(std::uint32_t workers, std::uint32_t bytes_per_worker)> throughput;
  std::function<transport::ActivePathInfo()> route_info;
  std::function<transport::RouteReport()> route_report;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<wan::LocalNetworkEnv()> local_env;
  // The main connection belongs to the relay-assisted peer-to-peer endpoint.
  bool relay_assisted = false;
  // This device's own global-IPv6 flag (the default host facts).
  bool own_ipv6 = false;
  PathDiagTiming timing;
};

// The ops over a real session: run_diag_probe, parallel_throughput_test,
// the session's route records, a steady timer, detect_local_proxy.
PathDiagOps session_path_ops(const transport::SessionPtr& session);

// ---- the arithmetic ----

struct RttSummary {
  std::uint32_t min_ms = 0;
  std::uint32_t avg_ms = 0;
  std::uint32_t max_ms = 0;
  std::uint32_t jitter_ms = 0;
};

// Halves away from zero, at least `floor`, at most 4294967295.
std::uint32_t round_u32(double v, std::uint32_t floor);

// With no samples the final estimate (when not 0) is the only one.
RttSummary summarize_rtt(std::span<const double> samples_ms, std::uint32_t final_rtt_ms);

struct PacketCounters {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
};

// Loss over the bandwidth stage when it carried at least 15 packets, else
// over the whole connection when that did, else 0.
float transport_loss_percent(PacketCounters baseline, PacketCounters final_counters);
float probe_loss_percent(bool probe_supported, std::uint32_t probes, std::uint32_t lost);
// The larger of the two, one decimal, at most 100.
float combined_loss_percent(float transport, float probe);

// Mbit/s, or 0 for an empty or too short test.
double throughput_mbps(const ThroughputResult& r);

struct ThroughputPlan {
  std::uint32_t workers = 0;
  std::uint32_t bytes_per_worker = 0;
};
inline constexpr ThroughputPlan kFirstThroughput{2, 131'072};
inline constexpr ThroughputPlan kLargeThroughput{4, 393'216};
inline constexpr ThroughputPlan kSecondThroughput{2, 262'144};

// The second test after the first, if any.
std::optional<ThroughputPlan> second_throughput(const ThroughputResult& first, bool is_live);

// One decimal, as a 32-bit float.
float downlink_mbps_of(double rate_mbps);

bool remote_public_ipv4(wan::DiagPathKind kind, bool is_ipv6, std::string_view remote_nat_type);

// ---- the runs ----

// Stages 0 to 3; `local_nat_type` is left "unknown" for the caller to fill.
asio::awaitable<DiagnosisReport> path_diagnostics(PathDiagInput input, PathDiagOps ops);

// The STUN pre-probe as the path diagnostics uses it.
using StunPreProbe = std::function<asio::awaitable<wan::StunObservation>()>;
StunPreProbe default_stun_pre_probe();

// "unknown" on an overlay route without probing; else the given label; else a
// fresh pre-probe's label.
asio::awaitable<std::string> probe_local_nat_type(std::optional<std::string> given_label,
                                                  std::optional<bool> overlay_route, StunPreProbe stun);

// Both interleaved on the calling task; done when both are.
asio::awaitable<std::pair<DiagnosisReport, std::string>> diag_join(asio::awaitable<DiagnosisReport> path,
                                                                   asio::awaitable<std::string> nat);

}  // namespace tervin::diagnostics
