// What the diagnosis tasks share with the runtime handle: the delivery of a
// report to the report callback, the merge of the local NAT label and the
// peer's ticket into a report.
#pragma once

#include <optional>
#include <string>

#include "diagnostics/report.h"
#include "ffi/runtime_handle.h"
#include "identity/ticket.h"
#include "tervin_core.h"

namespace tervin::ffi {

// The product word rewritten in error, host_name, transport_protocol and
// remote_addr, then the JSON through emit_host_text.
void emit_diagnosis_report(TextCallback fn, void* user_data, diagnostics::DiagnosisReport report);

// A non-empty label becomes local_nat_type; a ticket may raise the two
// remote address flags (never lower them) and fills remote_nat_type when it
// is empty or "unknown".
void merge_peer_diag_info(diagnostics::DiagnosisReport& report, const std::optional<std::string>& nat_label,
                          const identity::TervinTicket* ticket);

}  // namespace tervin::ffi
