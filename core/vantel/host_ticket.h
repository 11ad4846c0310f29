// The host's connection ticket from its live peer-to-peer endpoint, and the
// endpoint address a client dials from a received ticket.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "identity/device_identity.h"
#include "identity/ticket.h"
#include "vantel/vantel.h"

namespace tervin::vantel {

// Splits at Unicode white space, ',' and ';'; keeps the pieces that parse as
// https URLs (in their serialised form), in order, duplicates included.
std::vector<std::string> parse_relay_url_list(std::string_view text);

// The ticket of `endpoint`: its relay URLs (or the configured ones when it has
// none and relays are not off), its usable direct addresses plus overlay
// addresses on `lan_quic_port`, loopback removed, ranked by address class.
identity::TervinTicket build_host_ticket(const Endpoint& endpoint, const identity::DeviceIdentity& identity,
                                         std::uint16_t lan_quic_port);

// The address to dial: `relay_urls` (the caller's own relays), the ticket's
// usable direct addresses, then predicted ports while fewer than 16. Wan
// "invalid endpoint_id in ticket: {}" for an id that is not a key.
Result<EndpointAddr> ticket_endpoint_addr(const identity::TervinTicket& ticket,
                                          const std::vector<std::string>& relay_urls);

}  // namespace tervin::vantel
