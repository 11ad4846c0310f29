#include "diagnostics/report.h"

#include <cmath>

#include "ffi/host_run.h"
#include "ffi/json_out.h"

namespace tervin::diagnostics {
namespace {

// Members are written in order, each preceded by its separator.
class ReportWriter {
 public:
  explicit ReportWriter(const JsonSink& out) : out_(out) {}

  Result<void> text(std::string_view key, std::string_view value) {
    std::string piece = lead(key);
    ffi::append_json_string(piece, value);
    return out_(piece);
  }
  Result<void> flag(std::string_view key, bool value) { return out_(lead(key) + (value ? "true" : "false")); }
  Result<void> u32(std::string_view key, std::uint32_t value) { return out_(lead(key) + std::to_string(value)); }
  Result<void> f32(std::string_view key, float value) { return out_(lead(key) + ffi::json_f32(value)); }

 private:
  std::string lead(std::string_view key) {
    std::string piece(first_ ? "{" : ",");
    first_ = false;
    ffi::append_json_string(piece, key);
    piece.push_back(':');
    return piece;
  }

  const JsonSink& out_;
  bool first_ = true;
};

}  // namespace

std::string_view diag_path_kind_text(wan::DiagPathKind kind) noexcept {
  switch (kind) {
    case wan::DiagPathKind::Lan: return "lan";
    case wan::DiagPathKind::Overlay: return "tailscale";
    case wan::DiagPathKind::WanDirect: return "wan_direct";
    case wan::DiagPathKind::WanRelay: return "wan_relay";
  }
  return "wan_relay";
}

void fill_local_network(DiagnosisReport& r, const wan::LocalNetworkEnv& env) {
  r.local_has_ipv6 = env.has_ipv6;
  r.local_tun_detected = env.tun_detected;
  r.local_tun_interface = env.tun_interface;
  r.local_proxy_detected = env.proxy_detected;
  r.local_proxy_detail = env.proxy_detail;
}

Result<void> write_diagnosis_report(const DiagnosisReport& r, const JsonSink& out) {
  ReportWriter w(out);
#define TV_TRY(expr)                 \
  if (auto res = (expr); !res) {     \
    return res;                      \
  }
  TV_TRY(w.flag("ok", r.ok))
  TV_TRY(w.text("error", r.error))
  TV_TRY(w.flag("is_live_session", r.is_live_session))
  TV_TRY(w.text("host_name", r.host_name))
  TV_TRY(w.text("host_os", r.host_os))
  TV_TRY(w.text("link_mode", r.link_mode))
  TV_TRY(w.text("transport_protocol", r.transport_protocol))
  TV_TRY(w.text("remote_addr", r.remote_addr))
  TV_TRY(w.flag("is_ipv6", r.is_ipv6))
  TV_TRY(w.flag("local_has_ipv6", r.local_has_ipv6))
  TV_TRY(w.flag("local_tun_detected", r.local_tun_detected))
  TV_TRY(w.text("local_tun_interface", r.local_tun_interface))
  TV_TRY(w.flag("local_proxy_detected", r.local_proxy_detected))
  TV_TRY(w.text("local_proxy_detail", r.local_proxy_detail))
  TV_TRY(w.text("local_nat_type", r.local_nat_type))
  TV_TRY(w.text("remote_nat_type", r.remote_nat_type))
  TV_TRY(w.flag("remote_has_ipv6", r.remote_has_ipv6))
  TV_TRY(w.flag("remote_has_public_ipv4", r.remote_has_public_ipv4))
  TV_TRY(w.flag("same_lan_subnet_missed", r.same_lan_subnet_missed))
  TV_TRY(w.u32("candidate_paths_count", r.candidate_paths_count))
  TV_TRY(w.u32("rtt_min_ms", r.rtt_min_ms))
  TV_TRY(w.u32("rtt_avg_ms", r.rtt_avg_ms))
  TV_TRY(w.u32("rtt_max_ms", r.rtt_max_ms))
  TV_TRY(w.u32("jitter_ms", r.jitter_ms))
  TV_TRY(w.f32("loss_percent", r.loss_percent))
  TV_TRY(w.u32("handshake_ms", r.handshake_ms))
  TV_TRY(w.f32("downlink_mbps", r.downlink_mbps))
  TV_TRY(w.flag("probe_supported", r.probe_supported))
  TV_TRY(w.u32("host_target_fps", r.host_target_fps))
  TV_TRY(w.flag("host_dynamic_res", r.host_dynamic_res))
  TV_TRY(w.flag("host_screen_perm_ok", r.host_screen_perm_ok))
  TV_TRY(w.flag("host_input_perm_ok", r.host_input_perm_ok))
  TV_TRY(w.u32("host_active_streams", r.host_active_streams))
#undef TV_TRY
  return out("}");
}

Result<void> write_diagnosis_report(const DiagnosisReport& report, std::string& out) {
  const JsonSink sink = [&out](std::string_view piece) -> Result<void> {
    out.append(piece);
    return {};
  };
  return write_diagnosis_report(report, sink);
}

std::string diagnosis_report_json(const DiagnosisReport& report) {
  std::string out;
  out.reserve(900);
  (void)write_diagnosis_report(report, out);
  return out;
}

float round_one_decimal(float value) noexcept { return std::round(value * 10.0F) / 10.0F; }

std::optional<std::string> nat_type_label(const std::optional<wan::StunObservation>& result) {
  if (!result) return std::nullopt;
  return ffi::nat_text(*result);
}

std::optional<std::string> drop_unknown_label(std::optional<std::string> label) {
  if (label && *label == kNatUnknown) return std::nullopt;
  return label;
}

void report_local_nat_type(std::string error, const std::function<bool()>& is_current,
                           const std::function<std::optional<wan::StunObservation>()>& cached_probe,
                           const FailureReport& emit) {
  if (!is_current || !is_current()) return;
  auto label = nat_type_label(cached_probe ? cached_probe() : std::nullopt);
  if (emit) emit(std::move(error), std::move(label));
}

}  // namespace tervin::diagnostics
