#include "ffi/flow_glue.h"

#include "async/task.h"
#include "ffi/delivery.h"
#include "ffi/session_pumps.h"

namespace tervin::ffi {

host::IdentityAccess identity_access(std::shared_ptr<SettingsCell> settings) {
  host::IdentityAccess access;
  access.snapshot = [settings]() -> std::optional<identity::DeviceIdentity> {
    auto guard = settings->lock();
    if (guard.poisoned()) return std::nullopt;
    return identity::clone_device_identity(*guard);
  };
  access.with_lock = [settings](const std::function<void(identity::DeviceIdentity&)>& fn) {
    auto guard = settings->lock();
    if (guard.poisoned()) return false;
    fn(*guard);
    return true;
  };
  return access;
}

host::SessionInstaller session_installer(const RuntimeHandle& handle, HostCallbacks callbacks,
                                         std::shared_ptr<SharedHostCell> shared_host) {
  return [slot = handle.active_session, audio = handle.audio_callback, callbacks, shared_host](
             transport::StartedSession started, std::string connected_text, std::string end_text) {
    install_active_session(std::move(started.session),
                           SessionReceivers{std::move(started.control), std::move(started.video),
                                            std::move(started.audio)},
                           slot, audio, callbacks, std::move(connected_text), std::move(end_text), shared_host);
  };
}

host::StatusSink status_sink(HostCallbacks callbacks) {
  return [callbacks](std::string_view text) { emit_host_text(callbacks.on_status, callbacks.user_data, text); };
}

std::optional<discovery::DiscoveredTable> discovered_table(const std::shared_ptr<LanDiscoveryCell>& cell) {
  if (!cell) return std::nullopt;
  std::shared_ptr<discovery::LanDiscovery> d;
  {
    auto g = cell->lock();
    if (g.poisoned() || !*g) return std::nullopt;
    d = *g;
  }
  if (!d->discovery_state) return std::nullopt;
  auto g = d->discovery_state->lock();
  if (g.poisoned()) return std::nullopt;
  return g->discovered;
}

TaskHandle spawn_abortable(asio::awaitable<void> work) {
  auto task = async::spawn(std::move(work));
  TaskHandle handle{task.aborter()};
  task.detach();
  return handle;
}

}  // namespace tervin::ffi
