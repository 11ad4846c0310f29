// What a target diagnosis tries, from the target text, the connection
// options and the device's settings: the LAN candidate tried first, the
// resolution of the target (ticket link, device code, trusted peer, endpoint
// id, plain address), and from a resolved endpoint address its filtered
// form, the same-subnet and overlay candidates and the direct-only check.
// The rules are the connect flow's; only the failure texts differ.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "connect/connect_race.h"
#include "connect/target_resolution.h"
#include "discovery/lan_discovery.h"
#include "ffi/connect_exports.h"
#include "identity/device_identity.h"
#include "identity/ticket.h"
#include "vantel/vantel.h"
#include "wan/coord_client.h"
#include "wire/core_error.h"

namespace tervin::diagnostics {

inline constexpr std::string_view kTextCodeMissing = connect::kTextCodeMissing;
inline constexpr std::string_view kTextTooMany = connect::kTextTooMany;
inline constexpr std::string_view kTextNoCoord = "未配置 9 位设备码寻址服务地址";
inline constexpr std::string_view kTextSelectTailscale = "select Tailscale for this address";
inline constexpr std::string_view kTextDirectOnly = connect::kTextDirectOnlyFailed;

// The addressing-service lookups; tests replace them.
struct CoordLookups {
  // (own endpoint id, coord URL, code, access code, allow insecure TLS)
  std::function<asio::awaitable<Result<wan::CoordResolveResp>>(std::string, std::string, std::string, std::string,
                                                                bool)>
      device_code;
  // (own endpoint id, coord URL, peer endpoint id, allow insecure TLS)
  std::function<asio::awaitable<Result<wan::CoordResolveResp>>(std::string, std::string, std::string, bool)>
      device_endpoint;
};
// resolve_device_code and resolve_device_endpoint.
CoordLookups default_coord_lookups();

struct ResolutionInput {
  std::string target;       // trimmed, not empty
  std::string access_code;  // trimmed
  ffi::ConnectionOptions options;
  std::uint16_t port = 39481;  // 0 already replaced
  std::uint8_t mode = 0;       // 0 automatic, 1 native; never 2 here
  identity::DeviceIdentity snapshot;
  // A copy of the discovered-peer table; none when discovery never started
  // (or its lock is poisoned).
  std::function<std::optional<discovery::DiscoveredTable>()> discovered;
  CoordLookups lookups = default_coord_lookups();
};

// A direct address to try, with the certificate fingerprint to pin.
struct DiagCandidate {
  asio::ip::udp::endpoint addr;
  std::optional<std::string> fingerprint;
  bool operator==(const DiagCandidate&) const = default;
};

// Step A.
struct LanStep {
  std::optional<DiagCandidate> candidate;
  std::optional<identity::TervinTicket> target_ticket;  // the target as a ticket link
  bool peer_on_lan = false;                             // a discovery record was found
};
LanStep lan_candidate(const ResolutionInput& in);

// Step B.
struct DiagSettings {
  bool direct_only = false;
  std::vector<std::string> relay_urls;  // empty when direct-only
};
DiagSettings diag_settings(const identity::DeviceIdentity& snapshot);

// Step C's outcome.
struct DiagnosisTarget {
  struct Plain {
    asio::ip::udp::endpoint addr;
    std::optional<std::string> fingerprint;
  };
  struct Endpoint {
    vantel::EndpointAddr addr;
    std::optional<identity::TervinTicket> ticket;  // the resolved ticket
  };
  struct Failure {
    std::string text;
    std::optional<identity::TervinTicket> ticket;  // reported with the text
  };
  std::variant<Plain, Endpoint, Failure> value;
};

// Step C. Sends only the lookups the rules ask for.
asio::awaitable<DiagnosisTarget> resolve_diagnosis_target(ResolutionInput in, DiagSettings settings);

// Step D: mode 1 drops overlay direct entries; direct-only drops the relays.
vantel::EndpointAddr filter_diag_endpoint(vantel::EndpointAddr addr, std::uint8_t mode, bool direct_only);

// Step E: the ticket's first private IPv4 address on a local /24 (private
// local addresses only), at its `lan_quic_port`.
std::optional<DiagCandidate> same_subnet_candidate(const std::optional<identity::TervinTicket>& resolved,
                                                   const std::vector<asio::ip::address_v4>& local_v4);

// Step F: mode 0, with a local overlay address, the ticket's first overlay
// address at its `lan_quic_port` (else `port`).
std::optional<DiagCandidate> overlay_candidate(const std::optional<identity::TervinTicket>& resolved,
                                               std::uint8_t mode, std::uint16_t port, bool local_overlay);

// Step G: the failure text when direct-only leaves no direct entry.
std::optional<std::string> direct_only_check(bool direct_only, const vantel::EndpointAddr& filtered);

}  // namespace tervin::diagnostics
