// The connection ticket: a host's endpoint id, identity, relays and direct
// addresses, carried as "tervin://" + unpadded URL-safe base64 of compact
// JSON. Also the two address readers that work on tickets and STUN results;
// addresses are written as wan::socket_addr_text writes them.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/core_error.h"

namespace tervin::identity {

using SocketAddr = asio::ip::udp::endpoint;

struct TervinTicket {
  std::uint32_t v = 1;
  std::string endpoint_id;
  std::string device_id;
  std::string device_name;
  std::string device_code;
  std::vector<std::string> relay_urls;
  std::vector<SocketAddr> direct_addrs;
  std::uint16_t lan_quic_port = 0;
  std::string cert_fingerprint;  // written only when not empty

  bool operator==(const TervinTicket&) const = default;
};

inline constexpr std::string_view kTicketScheme = "tervin://";

// The text is a ticket link: it starts with the scheme.
inline bool is_ticket_link(std::string_view text) noexcept { return text.starts_with(kTicketScheme); }

// The link text; Wan "ticket serialize failed: ..." only if the writer fails.
Result<std::string> encode_ticket(const TervinTicket& ticket);
// A link or bare base64 text; Wan "invalid ticket base64: ..." or
// "invalid ticket payload: ...".
Result<TervinTicket> parse_ticket(std::string_view text);
// The ticket's compact JSON (keys in record order).
std::string write_ticket_json(const TervinTicket& ticket);
// Reads the JSON form; the error is the JSON reader's description.
Result<TervinTicket> read_ticket_json(std::string_view json);

struct TicketAddrFlags {
  std::string nat_hint;  // "udp_blocked", "cone" or "symmetric"
  bool has_global_ipv6 = false;
  bool has_public_ipv4 = false;
};

// The NAT-type hint from the ticket's public direct addresses.
TicketAddrFlags ticket_addr_flags(const TervinTicket& ticket);

// What single_addr_for_port needs of a STUN pre-probe.
struct StunSummary {
  std::vector<SocketAddr> external_addrs;  // mapped addresses, deduplicated
  std::uint16_t bound_v4_port = 0;         // local port of the probing socket
  bool symmetric_nat = false;              // the mapped addresses differ
};

// The mapped addresses plus at most one extra candidate: their common IP on
// `port` when the mapping is symmetric and `port` is the probe's own port.
std::vector<SocketAddr> single_addr_for_port(const StunSummary& summary, std::uint16_t port);

}  // namespace tervin::identity
