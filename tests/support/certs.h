// Certificates made at test set-up: a throw-away self-signed Ed25519 identity
// for QUIC endpoints, and PEM to DER for CA files the tests write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quic/tls.h"

namespace tervin::testing {

// Self-signed Ed25519 certificate named `cn` (SAN DNS tervin.local), a random
// serial, valid from an hour ago for a year.
quic::ServerIdentity self_signed_identity(const char* cn = "tervin-test");

// The DER of the first certificate in `pem`; empty when there is none.
std::vector<std::uint8_t> pem_to_der(const std::string& pem);

}  // namespace tervin::testing
