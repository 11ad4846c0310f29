// The client's plain QUIC road: turning a host text and port into the one
// address to dial, dialling it with the session handshake (optionally under a
// time limit), and the connect task for a plain address target, which reports
// its progress as status texts, records the host as a trusted peer and hands
// the session to the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "host/flow_context.h"
#include "identity/device_identity.h"
#include "transport/handshake.h"

namespace tervin::connect {

// One socket address for a host text and port: a literal IP (bare or in
// brackets) without asking the resolver, else the resolver's first IPv6
// answer, else its first IPv4 answer. Wan errors.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_target_addrs(std::string host, std::uint16_t port);

struct ConnectRequest {
  std::optional<std::string> expected_fingerprint;  // absent: accept and report the certificate
  asio::ip::udp::endpoint target;
  identity::DeviceIdentity identity;
  std::string access_code;
  bool diagnostic_only = false;
  transport::SessionConfig config;
};

struct ConnectOutcome {
  transport::ClientHandshakeOutcome handshake;
  std::optional<std::string> fingerprint;  // of the certificate the host presented
};

// Plain QUIC dial and the client side of the session handshake; no time limit.
asio::awaitable<Result<ConnectOutcome>> connect_direct_and_handshake(ConnectRequest request);

// The ordinary (not diagnostic) connect.
asio::awaitable<Result<ConnectOutcome>> connect_client_session(std::optional<std::string> expected_fingerprint,
                                                               asio::ip::udp::endpoint target,
                                                               identity::DeviceIdentity identity,
                                                               std::string access_code,
                                                               transport::SessionConfig config = {});

// connect_client_session bounded by `limit`; nullopt when the limit passed
// first (the unfinished connect is dropped and its connection closed).
asio::awaitable<std::optional<Result<ConnectOutcome>>> connect_direct_candidate(
    std::optional<std::string> expected_fingerprint, asio::ip::udp::endpoint target, identity::DeviceIdentity identity,
    std::string access_code, std::chrono::milliseconds limit, transport::SessionConfig config = {});

// True when a trimmed connect target goes the general way (a ticket link or a
// nine-digit device code) rather than to the plain address task. A text that
// is an IP address (with or without a port) is always a plain address, even
// when its digits happen to number nine.
bool is_ticket_or_device_code(std::string_view trimmed_target);

// The certificate fingerprint stored for the host last reached at
// "host:port" (the newest such record), so that a reconnect pins it.
std::optional<std::string> stored_fingerprint_for(const identity::DeviceIdentity& identity,
                                                  std::string_view last_ticket);

// The trusted-peer record that a successful plain-address connect writes:
// a stored link survives (in mode 2 any stored text), else the dialled IPv6
// address in brackets, else "host:port".
identity::TrustedPeer plain_address_peer_record(const identity::DeviceIdentity& identity,
                                                const tervin::v1::HelloAck& ack,
                                                const std::optional<std::string>& fingerprint,
                                                const std::optional<std::string>& host_key,
                                                std::string_view host, std::uint16_t port,
                                                const asio::ip::udp::endpoint& dialled, std::uint64_t now_ms,
                                                std::uint8_t mode = 0, std::string_view options_device_code = {});

struct AddressConnect {
  std::string host;  // trimmed target text
  std::uint16_t port = 0;
  std::string access_code;  // trimmed
  std::uint8_t mode = 0;     // link mode of the connection options
  std::string options_device_code;
  host::IdentityAccess identity;
  // False once a newer connect attempt (or a disconnect) superseded this one.
  std::function<bool()> is_current;
  host::StatusSink status;
  host::SessionInstaller install;
  transport::SessionConfig config;
  // A peer that completes the QUIC handshake but never answers the Hello must
  // not hold the attempt; the bound of the other direct handshakes.
  std::chrono::milliseconds limit{12'000};
};

// One attempt at a plain address: resolve, connect, record, install.
asio::awaitable<void> connect_address_task(AddressConnect in);

}  // namespace tervin::connect
