// The session handshake: one Hello from the client and one HelloAck from the
// host on the connection's first bidirectional stream, each carrying the
// sender's channel-binding proof; on the host the access-code check through
// the attempt limiter (trusted peers skip it). A success builds the session
// on both sides; the control stream stays open as the session's control stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "identity/device_identity.h"
#include "transport/attempt_limiter.h"
#include "transport/auth_proof.h"
#include "transport/backend.h"
#include "transport/handshake_text.h"
#include "transport/session.h"

namespace tervin::transport {

// What the handshake needs of this device's identity.
struct HandshakeIdentity {
  std::string device_id;
  std::string device_name;
  // The 32-byte secret of the Ed25519 endpoint key.
  Ed25519Seed endpoint_secret{};
  // The trust store's check: a peer stored under this device id whose
  // inbound endpoint id equals the key text. Empty: nobody is trusted.
  std::function<bool(std::string_view device_id, std::string_view key)> trusted_fingerprint_matches;
  // The device certificate a host serves on hole-punched direct paths; none: it serves none.
  std::optional<PunchServerIdentity> punch_identity;
};

// The handshake's view of a device identity: a private copy whose trusted
// peers answer trusted_fingerprint_matches.
HandshakeIdentity handshake_identity(const identity::DeviceIdentity& id);

struct ClientHandshakeOutcome {
  tervin::v1::HelloAck ack;
  StartedSession started;
  std::optional<std::string> host_key;
};

struct HostHandshakeOutcome {
  tervin::v1::Hello hello;
  StartedSession started;
  std::optional<std::string> peer_key;
};

std::string make_auth_proof(const HandshakeIdentity& id, const ConnectionBackend& conn);
std::optional<std::string> verify_auth_proof(std::string_view proof, std::string_view claimed_device_id,
                                             const ConnectionBackend& conn);
// The refusal text when the peer closed the connection with code 1 or 2.
std::optional<std::string> auth_failure_text(const ConnectionBackend& conn);

// `pending` is emptied whatever the result. official_remote has no field in
// the schema's Hello and is not sent.
asio::awaitable<Result<ClientHandshakeOutcome>> client_handshake(std::optional<ConnectionBackend>& pending,
                                                                 HandshakeIdentity identity, std::string access_code,
                                                                 bool diagnostic_only, bool official_remote,
                                                                 SessionConfig config = {});

// `limiter_key`: the client's IP text on plain QUIC. `hello_deadline`: when
// the Hello's first byte must have arrived (PeerClosed after it).
asio::awaitable<Result<HostHandshakeOutcome>> host_accept_handshake(
    CloseOnDrop guard, SendHalf send, RecvHalf recv, HandshakeIdentity identity, std::string access_code,
    std::shared_ptr<AttemptLimiter> limiter, std::string limiter_key, SessionConfig config = {},
    std::optional<std::chrono::steady_clock::time_point> hello_deadline = std::nullopt);

}  // namespace tervin::transport
