// TLS for the QUIC layer: the server and client configurations (GnuTLS
// credentials, ALPN, transport profile), certificate fingerprints and the
// pin-or-trust-first-use server-certificate verifier.
//
// Every connection runs TLS 1.3 only (QUIC forbids older versions). The
// client never validates a chain against an authority: its verifier either
// compares the end-entity certificate's SHA-256 fingerprint with a pin or
// accepts it so the caller can store what it saw. The handshake signature is
// still verified against the presented certificate by GnuTLS, so pinning
// the certificate pins the key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/profile.h"
#include "wire/core_error.h"

namespace tervin::quic {

// The one application protocol and the server name of every plain QUIC connection.
inline constexpr std::string_view kAlpn = "tervin/1";
inline constexpr std::string_view kServerName = "tervin.local";

// SHA-256 over a DER certificate as 64 lowercase hexadecimal digits.
std::string cert_fingerprint_hex(std::span<const std::uint8_t> der);

// Server-certificate verifier of every plain-path client. Immutable and
// stateless between handshakes, so one instance may serve many at once.
class PinnedOrTofuVerifier {
 public:
  explicit PinnedOrTofuVerifier(std::optional<std::string> expected_fingerprint = std::nullopt)
      : expected_fingerprint_(std::move(expected_fingerprint)) {}

  const std::optional<std::string>& expected_fingerprint() const { return expected_fingerprint_; }

  // Accepts when no pin is set (trust on first use) or the certificate's
  // fingerprint equals the pin ignoring ASCII case; otherwise a Tls error
  // "TLS certificate fingerprint mismatch: expected {pin}, got {actual}".
  Result<void> check_cert_fingerprint(std::span<const std::uint8_t> end_entity_der) const;

  // `PinnedOrTofuVerifier { expected_fingerprint: Some("...") }` or `None`.
  std::string debug_string() const;

 private:
  std::optional<std::string> expected_fingerprint_;
};

// A certificate (DER) and its private key (PKCS#8 DER, Ed25519 expected).
struct ServerIdentity {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;
};

class ServerConfig;
class ClientConfig;
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

// Texts that prefix the TLS library's error when a builder fails; the
// callers of the plain path and of punched sockets use different ones.
struct ConfigErrorTexts {
  std::string_view tls_failed;   // e.g. "server tls config failed: "
  std::string_view quic_failed;  // e.g. "quic server config failed: "
};

// A server configuration presenting `identity` with ALPN exactly `alpn`
// (the handshake fails when the client offers none of it), no client
// authentication, and `profile` for its connections. Errors are Tls.
Result<ServerConfigPtr> make_server_config(
    const ServerIdentity& identity, TransportProfilePtr profile,
    ConfigErrorTexts texts = {"server tls config failed: ", "quic server config failed: "},
    std::vector<std::string> alpn = {std::string(kAlpn)});

// A client configuration: certificate check by `verifier`, no client
// certificate, ALPN `alpn`, `profile` for its connections. Errors are Tls.
Result<ClientConfigPtr> make_client_config(
    std::shared_ptr<const PinnedOrTofuVerifier> verifier, TransportProfilePtr profile,
    std::string_view quic_failed_text = "quic client config failed: ",
    std::vector<std::string> alpn = {std::string(kAlpn)});

// Checks the peer's end-entity certificate (DER) during the handshake; an
// error fails the handshake with its text. The TLS library has already
// verified that the peer holds the certificate's key.
using PeerCertCheck = std::function<Result<void>(std::span<const std::uint8_t> der)>;

// Configurations where both ends present `identity`: the server requires the
// client's certificate, and each side checks the other's with `check`.
// Errors are Tls.
Result<ServerConfigPtr> make_mutual_server_config(const ServerIdentity& identity, PeerCertCheck check,
                                                  TransportProfilePtr profile, std::vector<std::string> alpn);
Result<ClientConfigPtr> make_mutual_client_config(const ServerIdentity& identity, PeerCertCheck check,
                                                  TransportProfilePtr profile, std::vector<std::string> alpn);

// Makes sure the TLS library is initialised; a process-wide once.
void install_tls_provider_once();

}  // namespace tervin::quic
