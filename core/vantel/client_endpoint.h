// The device's one peer-to-peer endpoint, bound after the STUN pre-probe and
// the relay health probes: on the port whose public mapping was just
// observed, starting with the relays that answered. Both the client flows
// and the host use it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "identity/device_identity.h"
#include "quic/profile.h"
#include "vantel/vantel.h"
#include "wan/relay_entry.h"
#include "wan/stun_observation.h"
#include "wire/core_error.h"

namespace tervin::vantel {

struct BuiltEndpoint {
  Endpoint endpoint;
  // Empty when the endpoint came from the plain bind on system-chosen ports.
  wan::StunObservation observation;
};

// Idle 20 s, keep-alive 4 s, initial RTT 40 ms, MTU 1200 with path-MTU
// discovery on, windows 1 MiB per stream, 3 MiB per connection, 1 MiB send.
quic::TransportProfilePtr client_endpoint_transport_config();

// `probing` false: no probe, relays disabled, plain bind. Otherwise the STUN
// pre-probe from `port` (with the relay health probes when relays are
// listed and not switched off), then a bind on the probe's port; a refused
// or failed bind there falls back once to a plain bind. Only a failed plain
// bind is an error (Wan). No time limit of its own.
asio::awaitable<Result<BuiltEndpoint>> build_client_endpoint(identity::DeviceIdentity identity, std::uint16_t port,
                                                             bool probing);

namespace detail {

// The probes build_client_endpoint runs; tests replace them.
struct EndpointBuildProbes {
  std::function<asio::awaitable<wan::StunObservation>(std::uint16_t port)> stun;
  std::function<asio::awaitable<std::pair<wan::StunObservation, std::vector<wan::RelayEntry>>>(
      std::uint16_t port, std::vector<std::string> relay_urls, bool allow_insecure_tls, std::string relay_token)>
      join;
  // Applied to the settings just before each bind (tests: publish local addresses).
  std::function<void(EndpointSettings&)> adjust;
};

EndpointBuildProbes default_endpoint_build_probes();

asio::awaitable<Result<BuiltEndpoint>> build_client_endpoint_with(identity::DeviceIdentity identity,
                                                                  std::uint16_t port, bool probing,
                                                                  EndpointBuildProbes probes);

}  // namespace detail

}  // namespace tervin::vantel
