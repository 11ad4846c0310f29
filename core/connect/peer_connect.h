// The client's peer-to-peer path: the one shared endpoint every client flow
// of a process uses (built on demand, reused while its relay settings hold or
// anyone holds it), the relay-assisted connect with its timed progress texts,
// and the peer-to-peer candidate of the connect race.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "connect/connect_task.h"
#include "connect/endpoint_lease.h"
#include "ffi/runtime_handle.h"
#include "transport/handshake.h"
#include "vantel/client_endpoint.h"
#include "vantel/vantel.h"

namespace tervin::connect {

inline constexpr const char* kPeerAlpn = "tervin/1";

// How a new shared endpoint is built (tests pass their probes).
using EndpointBuilder =
    std::function<asio::awaitable<Result<vantel::BuiltEndpoint>>(identity::DeviceIdentity identity)>;
EndpointBuilder default_endpoint_builder();

struct EndpointAndLease {
  vantel::Endpoint endpoint;
  LeasePtr lease;
};

// The shared endpoint with a new lease; builds one (port 0, probing) when the
// cell holds none, holds a closed one, or holds one built with other relay
// settings that nobody uses (that one is closed completely first).
asio::awaitable<Result<EndpointAndLease>> ensure_client_endpoint(std::shared_ptr<ffi::SharedHostCell> cell,
                                                                 std::shared_ptr<ffi::SettingsCell> settings,
                                                                 EndpointBuilder build = {});

// The relay-assisted connect: the opening text chosen from the target, then
// the schedule texts while it runs. Wan "peer-to-peer / relay connect
// failed: {}" with the layer's text.
asio::awaitable<Result<vantel::Connection>> connect_race_with_progress(vantel::Endpoint endpoint,
                                                                       vantel::EndpointAddr target, TextSink emit);

// The driver with handshake: after the connection, the tunnel-ready text and
// the client handshake on it.
asio::awaitable<Result<transport::ClientHandshakeOutcome>> connect_race_with_handshake(
    vantel::Endpoint endpoint, vantel::EndpointAddr target, TextSink emit, identity::DeviceIdentity identity,
    std::string access_code, transport::SessionConfig config = {});

struct PunchInput {
  std::shared_ptr<ffi::SharedHostCell> cell;
  std::shared_ptr<ffi::SettingsCell> settings;
  EndpointBuilder build;
  vantel::EndpointAddr target;
  PeerCandidate plan;
  TextSink emit;  // already gated on the attempt's generation
};

// The peer-to-peer candidate: PeerConnected with the lease, or PeerFailed.
asio::awaitable<CandidateOutcome> prepare_punch_and_probe_nat(PunchInput in);

// Before a second attempt: a shared endpoint in use hears of a network
// change; an unused one is closed and dropped.
asio::awaitable<void> refresh_shared_endpoint(std::shared_ptr<ffi::SharedHostCell> cell);

// The PeerPaths of the connect task over the identity's shared endpoint.
PeerPaths shared_peer_paths(std::shared_ptr<ffi::SharedHostCell> cell, std::shared_ptr<ffi::SettingsCell> settings,
                            EndpointBuilder build = {});

}  // namespace tervin::connect
