// Relay servers as handed to the peer-to-peer layer: the entry of one relay
// (whether it sits behind the CDN front, which has no QUIC address
// discovery), the status record shown in diagnostic texts, and the verifier
// that relay connections use when `allow_insecure_tls` is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wan/http_client.h"

namespace tervin::wan {

// The port of a relay's QUIC address discovery.
inline constexpr std::uint16_t kRelayQuicDiscoveryPort = 7842;

struct RelayEntry {
  std::string relay_url;
  std::optional<std::uint16_t> quic_port;   // absent behind the CDN front
  std::optional<std::string> access_token;  // absent when the token is empty
  bool operator==(const RelayEntry&) const = default;
};

struct RelayStatus {
  enum class State : std::uint8_t { Connecting, Connected, Disconnected };
  std::string url;
  State state = State::Connecting;
  std::string last_failure;  // meaningful when Disconnected

  // RelayStatus { url: "…", state: Connected } / Disconnected { last_failure: "…" }
  std::string debug_text() const;
};

// Fronted when the reply headers carry `cf-ray` (any case), or a visible-ASCII
// `server` header naming the CDN; otherwise when the URL's host (trailing dots
// removed, lower-cased) lies under the CDN's worker or quick-tunnel domain.
RelayEntry detect_cloudflare_front(std::string_view relay_url, const std::vector<HttpHeader>* reply_headers,
                                   std::string_view relay_token);

// Accepts every certificate chain and server name without issuer, name or
// validity checks; the TLS library still verifies the handshake signature
// with the certificate's key. Usable as an asio::ssl verify callback.
struct InsecureRelayTlsVerifier {
  template <typename VerifyContext>
  bool operator()(bool /*preverified*/, VerifyContext& /*ctx*/) const noexcept {
    return true;
  }
  static std::string_view debug_text() noexcept { return "InsecureRelayTlsVerifier"; }
};

}  // namespace tervin::wan
