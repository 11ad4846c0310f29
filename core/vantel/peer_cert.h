// The certificate an endpoint presents on every connection: self-signed,
// carrying its Ed25519 endpoint key, so that the TLS handshake proves the
// key and the peer's id is the certificate's public key.
#pragma once

#include <optional>
#include <span>

#include "identity/crypto.h"
#include "quic/tls.h"
#include "wire/core_error.h"

namespace tervin::vantel {

// Tls error "endpoint certificate failed: {reason}".
Result<quic::ServerIdentity> make_endpoint_certificate(const identity::EndpointKey& key);

// The Ed25519 public key of a DER certificate; nullopt when it is not one.
std::optional<identity::Ed25519PublicKey> certificate_endpoint_key(std::span<const std::uint8_t> der);

// The client's check: the server's certificate must carry `expected`; Tls
// "endpoint key mismatch: dialled {id}, answered by {id}" otherwise.
quic::PeerCertCheck expect_endpoint_key(const identity::Ed25519PublicKey& expected);
// The server's check: any certificate carrying an Ed25519 endpoint key.
quic::PeerCertCheck require_endpoint_key();

}  // namespace tervin::vantel
