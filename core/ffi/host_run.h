// The host's peer-to-peer side as the runtime runs it: acquiring the
// identity's shared endpoint (reusing or rebuilding the stored one), the
// pre-bind of that endpoint, and the host run task that records the NAT type
// and the ticket, starts the publication at the addressing service and
// accepts peer-to-peer attempts while the host runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ffi/runtime_handle.h"
#include "host/host_tasks.h"
#include "host/stop_signal.h"
#include "host/wan_publish.h"
#include "vantel/vantel.h"

namespace tervin::ffi {

struct BuiltHostEndpoint {
  vantel::Endpoint endpoint;
  wan::StunObservation observation;
};

// Builds a new endpoint for the identity on `port` (0: any), probes first.
using EndpointBuilder =
    std::function<asio::awaitable<Result<BuiltHostEndpoint>>(identity::DeviceIdentity identity, std::uint16_t port)>;

// The production builder (STUN pre-probe and relay health probes, then bind).
EndpointBuilder default_endpoint_builder();

// "symmetric", "cone", "udp_blocked" or "unknown".
std::string nat_text(const wan::StunObservation& observation);

// Whether a live stored endpoint is taken as it is for `settings` and `port`.
bool reuse_stored_endpoint(const EndpointRecord& record, const RelaySettings& settings, std::uint16_t port,
                           std::uint64_t client_uses, std::uint64_t host_registrations);

// The stored endpoint when the reuse rule allows it, else a new one (the
// replaced one closed first), stored with its settings and port. Under the
// cell's build lock throughout.
asio::awaitable<Result<BuiltHostEndpoint>> acquire_host_endpoint(std::shared_ptr<SharedHostCell> cell,
                                                                 std::shared_ptr<SettingsCell> identity,
                                                                 std::uint16_t port, EndpointBuilder build);

// Binds the shared endpoint ahead of time (port 0) unless one is live or a
// host start is acquiring it, then waits at most 2.5 s for it to come online.
// Reports nothing.
asio::awaitable<void> host_endpoint_bind_task(std::shared_ptr<SharedHostCell> cell,
                                              std::shared_ptr<SettingsCell> identity, EndpointBuilder build);

// The host ticket of the endpoint's current addresses, encoded; overlay
// direct addresses removed when the host runs with modes. Empty text when it
// cannot be encoded.
host::PublishTicket host_ticket_text(const vantel::Endpoint& endpoint, const identity::DeviceIdentity& identity,
                                     std::uint16_t lan_port, bool drop_overlay);

struct HostRunConfig {
  std::string access_code;
  std::shared_ptr<SettingsCell> identity;
  std::shared_ptr<host::StopSignal> stop;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<TextCell> status_slot;
  std::shared_ptr<SharedHostCell> cell;
  std::shared_ptr<PoisonRwCell<transport::HostDiagState>> host_diag;
  std::shared_ptr<TextCell> ticket_slot;
  host::HostContext ctx;  // what every connection task gets
  std::optional<host::HostModes> modes;
  std::uint16_t p2p_port = 0;
  std::uint16_t lan_port = 0;  // the plain listener's port, the ticket's LAN port
  EndpointBuilder build;       // null: default_endpoint_builder()
  std::shared_ptr<host::PublishClock> clock;  // null: the steady clock
  int connection_limit = 32;
};

inline constexpr const char* kStatusP2pStarting = "正在连接跨网打洞/中继网络...";
inline constexpr const char* kStatusP2pFailed = "跨网组件启动失败: {}";

asio::awaitable<void> host_run_task(HostRunConfig config);

}  // namespace tervin::ffi
