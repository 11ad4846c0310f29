// The plain QUIC path: the host's server endpoint, the one-target client
// connect, the TLS configurations for QUIC on an already punched socket,
// and the fingerprint of an established connection's peer certificate.
//
// Profiles: the host endpoint always uses the LAN profile; a client uses
// the LAN profile for local-scope targets and the WAN profile otherwise
// (overlay addresses included); on punched sockets overlay peers also get
// the LAN profile. Every connection negotiates ALPN "tervin/1" and every
// client names the server "tervin.local". No call has a time limit.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/endpoint.h"
#include "quic/profile.h"
#include "quic/tls.h"
#include "wire/core_error.h"

namespace tervin::quic {

// Binds the server endpoint presenting `identity`. For 0.0.0.0:P it first
// tries one dual-stack socket on [::]:P (IPv4 and IPv6); an address in use
// there is an Io error, any other failure falls back to binding `bind_addr`
// itself (Io error with the OS error when that fails too).
Result<Endpoint> bind_quic_endpoint(const ServerIdentity& identity, const asio::ip::udp::endpoint& bind_addr);

struct ClientConnection {
  Connection connection;
  std::optional<std::string> fingerprint;  // of the certificate the server presented
};

// Binds a fresh client endpoint ([::]:0 for an IPv6 target, else
// 0.0.0.0:0), connects with a PinnedOrTofuVerifier holding
// `expected_fingerprint` and waits for the handshake. The endpoint lives
// as long as the connection.
asio::awaitable<Result<ClientConnection>> bind_quic_client(std::optional<std::string> expected_fingerprint,
                                                           asio::ip::udp::endpoint target);

// Client configuration for QUIC on the caller's punched socket.
Result<ClientConfigPtr> direct_punch_client_tls(std::optional<std::string> expected_fingerprint,
                                                const asio::ip::address& peer_ip);
// Server configuration for QUIC on the caller's punched socket.
Result<ServerConfigPtr> direct_punch_server_tls(const ServerIdentity& identity, const asio::ip::address& peer_ip);

// Fingerprint of the peer's first certificate; nullopt without one.
std::optional<std::string> cert_fingerprint_hex(const Connection& connection);

// The profile rules above, exposed for tests and diagnostics.
TransportProfilePtr client_profile_for(const asio::ip::address& target);
TransportProfilePtr punched_profile_for(const asio::ip::address& peer);

}  // namespace tervin::quic
