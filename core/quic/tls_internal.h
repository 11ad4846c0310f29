// GnuTLS objects behind the opaque TLS configurations; only the QUIC
// engine's sources include this.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "quic/tls.h"

namespace tervin::quic {

// QUIC forbids the TLS 1.3 middlebox-compatibility mode; NORMAL keeps the
// Ed25519 signature scheme.
inline constexpr const char* kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

class ServerConfig {
 public:
  ~ServerConfig();
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  TransportProfilePtr profile;
  PeerCertCheck peer_check;  // set: a client certificate is required and checked
};

class ClientConfig {
 public:
  ~ClientConfig();
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  TransportProfilePtr profile;
  std::shared_ptr<const PinnedOrTofuVerifier> verifier;
  PeerCertCheck peer_check;  // set: used instead of the verifier
};

}  // namespace tervin::quic
