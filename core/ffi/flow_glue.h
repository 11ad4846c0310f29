// The runtime cells as the host and connect flows take them: the identity
// behind the settings cell's lock, the hand-over of a new session to the
// handle's active-session slot, and status delivery to the application.
// Each callable holds counted cell references and a copy of the callbacks,
// never the handle, so a flow may outlive tervin_runtime_destroy.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "discovery/lan_discovery.h"
#include "ffi/runtime_handle.h"
#include "host/flow_context.h"

namespace tervin::ffi {

// A poisoned settings cell gives no snapshot and refuses the locked call.
host::IdentityAccess identity_access(std::shared_ptr<SettingsCell> settings);

// install_active_session into the handle's slots. shared_host only for a
// client session over the identity's shared endpoint (already counted).
host::SessionInstaller session_installer(const RuntimeHandle& handle, HostCallbacks callbacks,
                                         std::shared_ptr<SharedHostCell> shared_host = nullptr);

// emit_host_text to the status callback.
host::StatusSink status_sink(HostCallbacks callbacks);

// A copy of the discovered-peer table; none when discovery never started or
// a lock is unusable.
std::optional<discovery::DiscoveredTable> discovered_table(const std::shared_ptr<LanDiscoveryCell>& cell);

// Runs `work` on its own strand of the shared runtime; the handle's abort
// cancels it at its next wait. Dropping the handle lets it run on.
TaskHandle spawn_abortable(asio::awaitable<void> work);

}  // namespace tervin::ffi
