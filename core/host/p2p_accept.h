// The host's peer-to-peer side: the transport and session handshakes of one
// incoming attempt on the peer-to-peer endpoint, and the task that carries
// it from handshake to hand-over, reporting the route it runs on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "host/host_tasks.h"
#include "vantel/vantel.h"

namespace tervin::host {

// Keyed in the attempt limiter by the client's authenticated endpoint id. No
// overall time limit of its own; the Hello stream and its first byte must
// arrive within `hello_limit` of the transport handshake.
asio::awaitable<Result<transport::HostHandshakeOutcome>> accept_p2p_incoming(
    vantel::Incoming incoming, identity::DeviceIdentity identity, std::shared_ptr<transport::AttemptLimiter> limiter,
    std::string access_code, transport::SessionConfig config = {},
    std::chrono::milliseconds hello_limit = std::chrono::milliseconds(3'000));

// True when a host with modes refuses the attempt on its peer-to-peer
// endpoint: it comes from a direct overlay address or arrived at one.
bool p2p_overlay_refused(const vantel::Incoming& incoming);

// "client connected: {name} ({route}, {rtt}ms)".
std::string p2p_connected_text(std::string_view device_name, std::uint8_t route_kind, std::uint32_t rtt_ms);

// One peer-to-peer attempt from handshake to hand-over; holds `permit`
// throughout. The host's diagnostics state is copied into the session only
// while `running` is set.
asio::awaitable<void> p2p_accept_loop(ConnectionLimit::Permit permit, vantel::Incoming incoming,
                                      std::string access_code, StopFlag stop,
                                      std::shared_ptr<const std::atomic<bool>> running, HostContext ctx);

}  // namespace tervin::host
