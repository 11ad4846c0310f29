// Which devices of a list can be reached now, and by which path: overlay
// devices by a short QUIC handshake to their overlay address, the others from
// the LAN discovery table, then by one batch lookup at the addressing
// service, and offline without traffic when none of these can answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "discovery/lan_discovery.h"
#include "identity/device_identity.h"
#include "tervin_core.h"
#include "text/settings_enums.h"
#include "wan/coord_client.h"

namespace tervin::ffi {

inline constexpr std::uint16_t kDefaultOverlayPort = 39481;

struct DeviceProbeQuery {
  std::string id;
  std::string target;
  std::string pin;
  std::string endpoint_id;
  text::LinkMode mode = text::LinkMode::Automatic;
  std::uint16_t port = 0;
  std::string peer_hint;
  std::string cert_fingerprint;
};

struct DeviceProbeResult {
  std::string id;
  bool online = false;
  std::string via;
  std::string remote_name;
};

// The queries of a JSON array; nothing when the array is unreadable.
std::optional<std::vector<DeviceProbeQuery>> read_probe_queries(std::string_view json);
std::optional<std::string> probe_results_json(const std::vector<DeviceProbeResult>& results);

// What each query needs before any traffic: the LAN and immediate offline
// results in input order, the batch items, and the overlay-mode queries.
struct ProbePlan {
  std::vector<DeviceProbeResult> immediate;
  std::vector<wan::CoordResolveQuery> batch;
  std::vector<DeviceProbeQuery> overlay;
};
ProbePlan plan_device_probes(const std::vector<DeviceProbeQuery>& queries,
                             const std::vector<discovery::DiscoveredPeer>& lan,
                             const identity::DeviceIdentity& identity, std::string_view coord_url);

// The overlay socket address to probe: an overlay address (with the port in
// the text or the default) that this machine reaches from an overlay address
// of its own; Wan errors "invalid tailscale address" or "tailscale unavailable".
Result<asio::ip::udp::endpoint> overlay_probe_target(std::string_view target, std::uint16_t default_port);

// The certificate fingerprint expected of the device at the address, or none
// (the first certificate is accepted).
std::optional<std::string> overlay_expected_fingerprint(const identity::DeviceIdentity& identity,
                                                        const DeviceProbeQuery& query,
                                                        const asio::ip::address& remote);

// One call's work: delivers the answer through the callback exactly once.
asio::awaitable<void> probe_devices_online_task(identity::DeviceIdentity snapshot,
                                                std::vector<DeviceProbeQuery> queries,
                                                std::vector<discovery::DiscoveredPeer> lan, TextCallback callback,
                                                void* user_data);

}  // namespace tervin::ffi
