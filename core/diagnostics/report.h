// The diagnosis report: one flat record per diagnosis, written as one compact
// JSON object with a fixed member order, and the NAT type labels it carries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wan/active_path.h"
#include "wan/local_proxy.h"
#include "wan/stun_observation.h"
#include "wire/core_error.h"

namespace tervin::diagnostics {

// The kind of the measured route, written as the report's `link_mode`.
std::string_view diag_path_kind_text(wan::DiagPathKind kind) noexcept;

inline constexpr std::string_view kNatCone = "cone";
inline constexpr std::string_view kNatSymmetric = "symmetric";
inline constexpr std::string_view kNatUdpBlocked = "udp_blocked";
inline constexpr std::string_view kNatUnknown = "unknown";

// Members in JSON order; the writer relies on it.
struct DiagnosisReport {
  bool ok = false;
  std::string error;
  bool is_live_session = false;
  std::string host_name;
  std::string host_os;
  std::string link_mode;
  std::string transport_protocol;
  std::string remote_addr;
  bool is_ipv6 = false;
  bool local_has_ipv6 = false;
  bool local_tun_detected = false;
  std::string local_tun_interface;
  bool local_proxy_detected = false;
  std::string local_proxy_detail;
  std::string local_nat_type;
  std::string remote_nat_type;
  bool remote_has_ipv6 = false;
  bool remote_has_public_ipv4 = false;
  bool same_lan_subnet_missed = false;
  std::uint32_t candidate_paths_count = 0;
  std::uint32_t rtt_min_ms = 0;
  std::uint32_t rtt_avg_ms = 0;
  std::uint32_t rtt_max_ms = 0;
  std::uint32_t jitter_ms = 0;
  float loss_percent = 0.0F;
  std::uint32_t handshake_ms = 0;
  float downlink_mbps = 0.0F;
  bool probe_supported = false;
  std::uint32_t host_target_fps = 45;
  bool host_dynamic_res = false;
  bool host_screen_perm_ok = false;
  bool host_input_perm_ok = false;
  std::uint32_t host_active_streams = 0;
};

// Receives the JSON text piece by piece; an error stops the writer.
using JsonSink = std::function<Result<void>(std::string_view piece)>;

// The report's five members about this device's network (IPv6, tunnel, proxy).
void fill_local_network(DiagnosisReport& report, const wan::LocalNetworkEnv& env);

// Appends the report's JSON object. A sink's error is passed up unchanged
// and the object is then incomplete; appending to a string cannot fail.
Result<void> write_diagnosis_report(const DiagnosisReport& report, const JsonSink& out);
Result<void> write_diagnosis_report(const DiagnosisReport& report, std::string& out);
std::string diagnosis_report_json(const DiagnosisReport& report);

// One decimal, halves rounded away from zero (loss percent, downlink rate).
float round_one_decimal(float value) noexcept;

// The label of a STUN pre-probe result; none without a result.
std::optional<std::string> nat_type_label(const std::optional<wan::StunObservation>& result);
// "unknown" (exactly) becomes none.
std::optional<std::string> drop_unknown_label(std::optional<std::string> label);

// Builds and delivers the failure report (the diagnose-target task's own):
// the error text and this device's NAT label, if any.
using FailureReport = std::function<void(std::string error, std::optional<std::string> local_nat_type)>;

// The failure end of a target diagnosis. While `is_current` holds, the
// cached pre-probe result (none: no label) is labelled, "unknown" kept, and
// handed with the error to `emit`; otherwise the error is dropped.
void report_local_nat_type(std::string error, const std::function<bool()>& is_current,
                           const std::function<std::optional<wan::StunObservation>()>& cached_probe,
                           const FailureReport& emit);

}  // namespace tervin::diagnostics
