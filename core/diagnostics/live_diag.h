// The diagnosis of the session already running: path diagnostics over the
// active session (no new connection, no relay wait, no large throughput
// test), the local NAT label (cached, or probed while the path is measured;
// never on an overlay route), the peer's ticket merged in, one report. The
// session is never closed here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "diagnostics/path_diag.h"
#include "ffi/runtime_handle.h"
#include "identity/ticket.h"

namespace tervin::diagnostics {

struct LiveDiagInput {
  transport::SessionPtr session;
  std::optional<identity::TervinTicket> ticket;  // the peer's last ticket
  std::shared_ptr<ffi::SharedHostCell> shared_host;
  TextCallback on_stage = nullptr;
  TextCallback on_report = nullptr;
  void* user_data = nullptr;
  DiagGeneration counter;
  std::uint64_t generation = 0;
  // Tests replace what the run reads of the session and the STUN probe.
  std::optional<PathDiagOps> ops;
  StunPreProbe stun;
};

asio::awaitable<void> diagnose_active_session_task(LiveDiagInput in);

}  // namespace tervin::diagnostics
