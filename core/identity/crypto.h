// Cryptographic primitives of the device identity, all on OpenSSL 3:
// the secure random source, SHA-256, the Ed25519 endpoint key (sign and
// verify), version-4 UUIDs and the device's self-signed certificate.
//
// Other modules use this header for everything key-related:
//   - sign with the endpoint key:   identity.endpoint_key.sign(bytes)
//   - check a peer's signature:     verify_ed25519(public_key, bytes, signature)
//   - fingerprint of a DER cert:    sha256_hex(cert_der)
//   - cert/key for the TLS layer:   server_tls_identity() in device_identity.h
//                                   (DER, and PEM through der_to_pem)
// Secret material never goes to a log line or an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/core_error.h"

namespace tervin::identity {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A cryptographically secure byte source. The system one draws from
// OpenSSL's DRBG, which keeps one generator per thread seeded from the OS.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

RandomSource& system_random();

// OpenSSL's queued reason for the last failure (`fallback` when none), the
// queue cleared.
std::string openssl_reason(std::string_view fallback = "unknown OpenSSL error");

// A value uniformly drawn from [0, bound) without modulo bias (draws that
// would bias the result are rejected and repeated). bound must be > 0.
std::uint32_t uniform_below(RandomSource& rng, std::uint32_t bound);

// A random version-4 UUID: 36 characters, lowercase, hyphenated.
std::string new_uuid_v4(RandomSource& rng = system_random());

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// 64 lowercase hexadecimal digits of the SHA-256 digest (certificate fingerprints).
std::string sha256_hex(std::span<const std::uint8_t> data);

// The Ed25519 key of the device's peer-to-peer endpoint. Copyable value; the
// secret is wiped when the object goes away.
class EndpointKey {
 public:
  // The key with this 32-byte secret; its public key is derived from it.
  static Result<EndpointKey> from_secret(std::span<const std::uint8_t, 32> secret);

  // All-zero secret and public key: a placeholder, not a usable key.
  EndpointKey() = default;

  EndpointKey(const EndpointKey&) = default;
  EndpointKey& operator=(const EndpointKey&) = default;
  ~EndpointKey();

  const std::array<std::uint8_t, 32>& secret() const noexcept { return secret_; }
  const Ed25519PublicKey& public_key() const noexcept { return public_; }
  // The endpoint id: the public key as 64 lowercase hexadecimal digits.
  std::string public_key_hex() const;
  // The secret as 64 lowercase hexadecimal digits (the stored form only).
  std::string secret_hex() const;

  // Pure Ed25519 (RFC 8032) signature of the message.
  Result<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
  Result<Ed25519Signature> sign(std::string_view message) const;

  bool operator==(const EndpointKey& other) const noexcept { return public_ == other.public_; }

 private:
  std::array<std::uint8_t, 32> secret_{};
  Ed25519PublicKey public_{};
};

// A new endpoint key from 32 fresh random bytes.
EndpointKey new_endpoint_key();

// True when signature is a valid Ed25519 signature of message under public_key.
bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// The device certificate: self-signed X.509 v3 with an Ed25519 key, subject
// CN "Tervin-<device id>", DNS names "tervin.local", "<device id>.tervin.local",
// "localhost", valid from 1975-01-01 to 4096-01-01 UTC.
struct DeviceCertificate {
  Bytes cert_der;
  std::string cert_pem;
  Bytes key_der;  // PKCS#8
  std::string key_pem;
};

// Fails with Tls "keygen failed: ...", "cert params failed: ..." or
// "self-sign failed: ..." (OpenSSL's reason after the prefix).
Result<DeviceCertificate> make_device_certificate(std::string_view device_id);

// PEM text of DER bytes with the given label ("CERTIFICATE", "PRIVATE KEY").
std::string der_to_pem(std::span<const std::uint8_t> der, std::string_view label);

}  // namespace tervin::identity
