// The bridge between the runtime handle and the host and connect flows: the
// host's listener record, and the flows' view of the handle's cells (identity
// lock, session hand-over, status delivery), built from counted cell
// references so that a task never holds the handle itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ffi/runtime_handle.h"
#include "host/flow_context.h"
#include "host/host_tasks.h"
#include "quic/endpoint.h"

namespace tervin::ffi {

// The plain QUIC listener of a running host.
struct HostConfig {
  quic::Endpoint endpoint;
};

host::IdentityAccess identity_access_of(std::shared_ptr<SettingsCell> settings);
host::SessionInstaller session_installer_of(RuntimeHandle& handle, HostCallbacks callbacks);
host::StatusSink status_sink_of(HostCallbacks callbacks);

// Closes a listener and waits (at most `limit`) until its socket is released.
void close_listener(quic::Endpoint endpoint, std::chrono::milliseconds limit);

}  // namespace tervin::ffi
