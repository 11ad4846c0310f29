#include "ffi/diagnosis_delivery.h"

#include "ffi/delivery.h"
#include "ffi/overlay_addrs.h"

namespace tervin::ffi {

void emit_diagnosis_report(TextCallback fn, void* user_data, diagnostics::DiagnosisReport report) {
  report.error = rebrand_report_text(report.error);
  report.host_name = rebrand_report_text(report.host_name);
  report.transport_protocol = rebrand_report_text(report.transport_protocol);
  report.remote_addr = rebrand_report_text(report.remote_addr);
  std::string json;
  if (!diagnostics::write_diagnosis_report(report, json)) return;  // cannot fail on a string
  emit_host_text(fn, user_data, json);
}

void merge_peer_diag_info(diagnostics::DiagnosisReport& report, const std::optional<std::string>& nat_label,
                          const identity::TervinTicket* ticket) {
  if (nat_label && !nat_label->empty()) report.local_nat_type = *nat_label;
  if (!ticket) return;
  const identity::TicketAddrFlags flags = identity::ticket_addr_flags(*ticket);
  if (flags.has_global_ipv6) report.remote_has_ipv6 = true;
  if (flags.has_public_ipv4) report.remote_has_public_ipv4 = true;
  if (report.remote_nat_type.empty() || report.remote_nat_type == "unknown") report.remote_nat_type = flags.nat_hint;
}

}  // namespace tervin::ffi
