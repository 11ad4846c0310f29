// Overlay-network addresses as the connect, diagnosis and host flows judge
// them, and the accessors of the shared endpoint slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "async/channel.h"
#include "ffi/connect_exports.h"
#include "ffi/runtime_handle.h"
#include "identity/ticket.h"
#include "transport/session.h"

namespace tervin::ffi {

// Mode 0 keeps every address; 1 keeps non-overlay addresses; any other mode
// only overlay ones.
bool overlay_address_filter(std::uint8_t mode, const asio::ip::address& addr);

// One entry of a peer's endpoint address: a direct IP address or a relay URL.
using EndpointAddrEntry = std::variant<asio::ip::udp::endpoint, std::string>;
bool overlay_entry_filter(std::uint8_t mode, const EndpointAddrEntry& entry);

// The overlay socket address a target names, checked to be reachable over
// this computer's own overlay interface. Wan "invalid tailscale address" or
// "tailscale unavailable".
Result<asio::ip::udp::endpoint> resolve_overlay_target(std::string_view text, std::uint16_t default_port);

// The certificate fingerprint expected of the peer at `addr`, if known.
std::optional<std::string> find_peer_by_addr(const ConnectionOptions& options,
                                             const identity::DeviceIdentity& identity, const asio::ip::address& addr);

struct LanTarget {
  std::optional<std::string> fingerprint;
  asio::ip::udp::endpoint addr;
  std::string addr_text;
};
// The LAN target of a native-mode connect, when the options name a usable one.
std::optional<LanTarget> lan_target_candidates(const ConnectionOptions& options, std::uint16_t default_port,
                                               const identity::DeviceIdentity& identity);

// (LAN address text, overlay address text) of a ticket's direct addresses.
std::pair<std::string, std::string> overlay_addr_strings(const std::optional<identity::TervinTicket>& ticket);

bool endpoint_is_live(SharedHostCell& cell);
// The pre-probe kept with the stored endpoint, closed or not.
std::optional<wan::StunObservation> endpoint_probe_result(SharedHostCell& cell);

// Discards a session's control messages until their queue ends or the
// deadline passes.
asio::awaitable<void> drain_received_messages(async::Receiver<transport::ControlEnvelope>& queue,
                                              std::optional<std::chrono::steady_clock::time_point> deadline);

// The overlay addresses as a compact JSON array, IPv4 first.
std::string tailscale_addresses_json();

}  // namespace tervin::ffi
