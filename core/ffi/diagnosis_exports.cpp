// C ABI: starting and cancelling a diagnosis. The exports check their
// arguments, start the task under a new diagnosis generation (which
// supersedes the running one) and return at once.
#include "connect/plain_connect.h"
#include "diagnostics/diagnose_task.h"
#include "diagnostics/live_diag.h"
#include "ffi/c_text.h"
#include "ffi/connect_exports.h"
#include "ffi/flow_glue.h"
#include "ffi/runtime_handle.h"
#include "identity/ticket.h"
#include "text/utf8.h"
#include "vantel/vantel.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

std::int32_t diagnose_target_worker(RuntimeHandle* h, const char* target, std::uint16_t port, const char* access_code,
                                    const ConnectionOptions& options, TextCallback on_stage, TextCallback on_report,
                                    void* user_data) {
  if (!h) return -1;
  TargetArgs args;
  if (auto rc = read_target_args(target, access_code, args)) return rc;
  diagnostics::DiagnoseTargetInput in;
  in.target = std::move(args.target);
  in.access_code = std::move(args.access_code);
  in.options = options;
  in.port = port == 0 ? 39481 : port;
  in.mode = static_cast<std::uint8_t>(options.mode);
  in.settings = h->settings;
  in.lan_discovery = h->lan_discovery;
  in.shared_host = h->shared_host;
  in.on_stage = on_stage;
  in.on_report = on_report;
  in.user_data = user_data;
  auto [gen, counter] = begin_diagnosis(*h);
  in.counter = std::move(counter);
  in.generation = gen;
  store_diagnosis_task(*h, spawn_abortable(diagnostics::diagnose_target_task(std::move(in))));
  return 0;
}

// The last ticket of the session's peer among the trusted peers: matched by
// the peer-to-peer endpoint id when the session has one (or by the device
// name), else by the device name alone.
std::optional<identity::TervinTicket> live_peer_ticket(RuntimeHandle& h, const transport::Session& s) {
  std::optional<std::string> endpoint_id;
  if (const auto* p = s.connection.peer_connection()) endpoint_id = vantel::endpoint_id_text(p->remote_id());
  std::string last_ticket;
  {
    auto g = h.settings->lock();
    if (g.poisoned()) return std::nullopt;
    for (const auto& [id, peer] : g->trusted_peers) {
      const bool by_key = endpoint_id && !peer.endpoint_id.empty() && peer.endpoint_id == *endpoint_id;
      const bool by_name = peer.device_name == s.peer_device_name;
      if (by_key || by_name) {
        last_ticket = peer.last_ticket;
        break;
      }
    }
  }
  if (!identity::is_ticket_link(last_ticket)) return std::nullopt;
  auto parsed = identity::parse_ticket(last_ticket);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

extern "C" {

TERVIN_API int32_t tervin_diagnose_target(RuntimeHandle* runtime, const char* target, uint16_t port,
                                          const char* access_code, TextCallback on_stage, TextCallback on_report,
                                          void* user_data) {
  try {
    return diagnose_target_worker(runtime, target, port, access_code, ConnectionOptions{}, on_stage, on_report,
                                  user_data);
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_diagnose_target_in_mode(RuntimeHandle* runtime, const char* target, uint16_t port,
                                                  const char* access_code, const char* options_json,
                                                  TextCallback on_stage, TextCallback on_report, void* user_data) {
  try {
    auto options = parse_forced_mode_options(options_json);
    if (!options) return -5;
    return diagnose_target_worker(runtime, target, port, access_code, *options, on_stage, on_report, user_data);
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_diagnose_active_session(RuntimeHandle* runtime, TextCallback on_stage,
                                                  TextCallback on_report, void* user_data) {
  try {
    if (!runtime) return -1;
    SessionRef session;
    {
      auto g = runtime->active_session->lock();
      if (g.poisoned() || !*g) return -3;
      session = *g;
    }
    diagnostics::LiveDiagInput in;
    in.ticket = live_peer_ticket(*runtime, *session);
    in.session = std::move(session);
    in.shared_host = runtime->shared_host;
    in.on_stage = on_stage;
    in.on_report = on_report;
    in.user_data = user_data;
    auto [gen, counter] = begin_diagnosis(*runtime);
    in.counter = std::move(counter);
    in.generation = gen;
    store_diagnosis_task(*runtime, spawn_abortable(diagnostics::diagnose_active_session_task(std::move(in))));
    return 0;
  } catch (...) {
    return -99;
  }
}

TERVIN_API void tervin_cancel_diagnosis(RuntimeHandle* runtime) {
  if (!runtime) return;
  try {
    cancel_diagnosis_task(*runtime);
  } catch (...) {
  }
}

}  // extern "C"
