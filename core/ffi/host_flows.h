// The host's listener record in the runtime handle, and its closing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ffi/runtime_handle.h"
#include "host/host_tasks.h"
#include "quic/endpoint.h"

namespace tervin::ffi {

// The plain QUIC listener of a running host and the rules its accept task admits with.
struct HostConfig {
  quic::Endpoint endpoint;
  std::shared_ptr<host::ListenerGate> gate;
};

// Closes a listener and waits (at most `limit`) until its socket is released.
void close_listener(quic::Endpoint endpoint, std::chrono::milliseconds limit);

}  // namespace tervin::ffi
