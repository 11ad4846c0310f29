// How a connect attempt ends: the success texts of each ending, the
// trusted-peer record each ending writes, and the composed failure texts.
// Pure functions; the connect task feeds them the handshake's facts.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/config.h"
#include "identity/ticket.h"
#include "wan/active_path.h"
#include "wire/core_error.h"

namespace tervin::connect {

// A host found on the local network.
struct LanTarget {
  std::string name;
  asio::ip::udp::endpoint address;
  std::optional<std::string> expected_fingerprint;
  std::string endpoint_id;  // may be empty
  std::string device_code;  // may be empty
};

enum class ConnectEnding : std::uint8_t { LanFirst, StoredAddress, PlainAddress, RaceDirect, RacePeer };

// Only the stored-address ending leaves the trusted peers alone.
constexpr bool ending_writes_record(ConnectEnding e) noexcept { return e != ConnectEnding::StoredAddress; }

// "局域网直连", "Tailscale 直连", "P2P 直连", "中继保底" by path kind.
std::string_view connect_route_label(wan::DiagPathKind kind) noexcept;

// The success text. `route` counts only for the race endings, `lan` only for
// the direct race winner.
std::string connect_success_text(ConnectEnding ending, std::string_view device_name,
                                 const wan::ActivePathInfo& route = {}, bool lan = false);

// What the handshake of the winning connection established.
struct HostFacts {
  std::string device_id;    // of the HelloAck
  std::string device_name;  // of the HelloAck
  std::optional<std::string> seen_fingerprint;
  std::optional<std::string> host_key;  // verified in the handshake
};

identity::TrustedPeer lan_first_peer_record(const identity::TrustedPeer* stored, const HostFacts& host,
                                            const LanTarget& lan, std::uint64_t now_ms);

// `options_device_code` is the raw text of the connection options.
identity::TrustedPeer address_peer_record(const identity::TrustedPeer* stored, const HostFacts& host,
                                          std::uint8_t mode, std::string_view options_device_code,
                                          const asio::ip::udp::endpoint& dialled, std::string_view host_text,
                                          std::uint16_t port, std::uint64_t now_ms);

// `code_text` is the attempt's device code text; `ticket` absent when the
// attempt had none.
identity::TrustedPeer race_peer_record(const HostFacts& host, bool direct, const identity::TervinTicket* ticket,
                                       std::string_view code_text, std::uint64_t now_ms);

// The text when it is a link ("tervin://" and longer than 8 bytes), or in
// mode 2 any non-empty text; else nothing.
std::optional<std::string> ticket_filter(const std::optional<std::string>& text, std::uint8_t mode);

// The text when present; else the dialled IPv6 socket address; else "host:port".
std::string last_ticket_text(const std::optional<std::string>& text, const asio::ip::udp::endpoint& dialled,
                             std::string_view host_text, std::uint16_t port);

// "connect failed: {}" for a failure of the resolution stage.
std::string resolution_failure_text(const CoreError& error);

// "connect failed: {}" for the final failure of a race, with the relay and
// candidate appendix unless the error is a Message.
std::string race_failure_text(const CoreError& error, const std::vector<std::string>& relay_urls,
                              std::size_t ip_count);

}  // namespace tervin::connect
