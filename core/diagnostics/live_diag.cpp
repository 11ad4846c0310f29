#include "diagnostics/live_diag.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ffi/diagnosis_delivery.h"
#include "ffi/overlay_addrs.h"

namespace tervin::diagnostics {

asio::awaitable<void> diagnose_active_session_task(LiveDiagInput in) {
  std::optional<std::string> label;
  if (in.shared_host) label = drop_unknown_label(nat_type_label(ffi::endpoint_probe_result(*in.shared_host)));
  const bool overlay = transport::session_route_info(*in.session).kind == wan::DiagPathKind::Overlay;

  PathDiagInput pin;
  pin.session = in.session;
  pin.is_live = true;
  pin.peer_on_lan = false;
  pin.handshake_ms = 0;
  const StageSink stages{in.on_stage, in.user_data, in.counter, in.generation};
  pin.stages = stages;
  PathDiagOps ops = in.ops ? std::move(*in.ops) : session_path_ops(in.session);
  StunPreProbe stun = in.stun ? std::move(in.stun) : default_stun_pre_probe();

  auto path = path_diagnostics(std::move(pin), std::move(ops));
  auto nat = probe_local_nat_type(label, overlay, std::move(stun));
  auto joined = co_await diag_join(std::move(path), std::move(nat));
  DiagnosisReport report = std::move(joined.first);
  if (!overlay) {
    ffi::merge_peer_diag_info(report, std::optional<std::string>(std::move(joined.second)),
                              in.ticket ? &*in.ticket : nullptr);
  }
  if (stages.current()) ffi::emit_diagnosis_report(in.on_report, in.user_data, std::move(report));
}

}  // namespace tervin::diagnostics
