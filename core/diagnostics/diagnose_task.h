// The diagnosis of a target before any session exists: the candidate paths
// tried one at a time in a fixed order, each under its own limit (the LAN
// candidate, then the resolved target: a plain address, or an endpoint's
// same-subnet and overlay candidates and the relay race with its
// handshake), the diagnostic handshake on the first that answers, path
// diagnostics on that session, then the session closed and one report.
// Every connection it opens is diagnostic-only and never becomes the
// active session. Nothing reaches the callbacks once its generation has
// moved on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "diagnostics/path_diag.h"
#include "diagnostics/report.h"
#include "connect/peer_connect.h"
#include "diagnostics/target.h"
#include "ffi/connect_exports.h"
#include "ffi/runtime_handle.h"
#include "identity/ticket.h"
#include "tervin_core.h"

namespace tervin::diagnostics {

inline constexpr std::string_view kStageHandshake = "stage:handshake";
inline constexpr std::string_view kTextRaceTimeout = "连接超时：对方设备离线或中继/UDP 不可达";
inline constexpr std::string_view kTextRaceHandshakeTimeout = "握手超时：远端主机未响应身份认证";
inline constexpr std::string_view kOverlayTimeoutMessage = "direct connection timed out";
inline constexpr std::uint32_t kHandshakeMsCap = 99'999;

struct DiagTaskLimits {
  std::chrono::milliseconds lan{1'800};
  std::chrono::milliseconds overlay_mode{12'000};
  std::chrono::milliseconds same_subnet{900};
  std::chrono::milliseconds overlay_candidate{1'800};
  std::chrono::milliseconds race{16'000};
  std::chrono::milliseconds race_handshake{12'000};
};

struct DiagnoseTargetInput {
  std::string target;       // trimmed, never empty
  ffi::ConnectionOptions options;
  std::string access_code;  // trimmed
  std::uint16_t port = 39481;
  std::uint8_t mode = 0;  // 0 automatic, 1 native, 2 overlay
  std::shared_ptr<ffi::SettingsCell> settings;
  std::shared_ptr<ffi::LanDiscoveryCell> lan_discovery;
  std::shared_ptr<ffi::SharedHostCell> shared_host;
  DiagGeneration counter;
  std::uint64_t generation = 0;
  TextCallback on_stage = nullptr;
  TextCallback on_report = nullptr;
  void* user_data = nullptr;
  DiagTaskLimits limits;
  CoordLookups lookups = default_coord_lookups();
  StunPreProbe stun;  // empty: the real pre-probe
  connect::EndpointBuilder build;  // the shared client endpoint's; empty: the default
};

asio::awaitable<void> diagnose_target_task(DiagnoseTargetInput in);

// The failure report (no measurement), merged with the label and the
// ticket, delivered without looking at the generation (the callers do).
DiagnosisReport diagnosis_failure_report(std::uint8_t mode, const std::optional<std::string>& nat_label,
                                         const identity::TervinTicket* ticket, std::string error);
void emit_diagnosis_failure(TextCallback fn, void* user_data, std::uint8_t mode,
                            const std::optional<std::string>& nat_label, const identity::TervinTicket* ticket,
                            std::string error);

// Whole milliseconds since `start`, truncated, at most 99999.
std::uint32_t handshake_ms_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

}  // namespace tervin::diagnostics
