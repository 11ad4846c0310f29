#include "quic/tls.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <mutex>

#include "quic/tls_internal.h"
#include "text/encoding.h"

namespace tervin::quic {
namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void install_tls_provider_once() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

std::string cert_fingerprint_hex(std::span<const std::uint8_t> der) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest);
  return text::hex_encode(std::span<const std::uint8_t>(digest));
}

Result<void> PinnedOrTofuVerifier::check_cert_fingerprint(std::span<const std::uint8_t> der) const {
  if (!expected_fingerprint_ || expected_fingerprint_->empty()) return ok();
  std::string got = cert_fingerprint_hex(der);
  if (equal_ignore_ascii_case(*expected_fingerprint_, got)) return ok();
  return CoreError::tls("TLS certificate fingerprint mismatch: expected " + *expected_fingerprint_ +
                        ", got " + got);
}

std::string PinnedOrTofuVerifier::debug_string() const {
  std::string out = "PinnedOrTofuVerifier { expected_fingerprint: ";
  if (expected_fingerprint_) {
    out += "Some(\"" + *expected_fingerprint_ + "\")";
  } else {
    out += "None";
  }
  return out + " }";
}

ServerConfig::~ServerConfig() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

ClientConfig::~ClientConfig() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

Result<ServerConfigPtr> make_server_config(const ServerIdentity& identity, TransportProfilePtr profile,
                                           ConfigErrorTexts texts, std::vector<std::string> alpn) {
  install_tls_provider_once();
  auto cfg = std::make_shared<ServerConfig>();
  cfg->profile = profile ? std::move(profile) : lan_transport_config();
  cfg->alpn = std::move(alpn);
  auto fail = [&](std::string_view prefix, int rv) {
    return CoreError::tls(std::string(prefix) + gnutls_text(rv));
  };
  int rv = gnutls_certificate_allocate_credentials(&cfg->cred);
  if (rv < 0) return fail(texts.tls_failed, rv);
  gnutls_datum_t cert{const_cast<unsigned char*>(identity.cert_der.data()),
                      static_cast<unsigned>(identity.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(identity.key_der.data()),
                     static_cast<unsigned>(identity.key_der.size())};
  rv = gnutls_certificate_set_x509_key_mem2(cfg->cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  if (rv < 0) return fail(texts.tls_failed, rv);
  rv = gnutls_priority_init2(&cfg->priority, kTlsPriority, nullptr, 0);
  if (rv < 0) return fail(texts.quic_failed, rv);
  if (cfg->alpn.empty()) return CoreError::tls(std::string(texts.quic_failed) + "no ALPN protocol");
  return ServerConfigPtr(std::move(cfg));
}

Result<ClientConfigPtr> make_client_config(std::shared_ptr<const PinnedOrTofuVerifier> verifier,
                                           TransportProfilePtr profile, std::string_view quic_failed_text,
                                           std::vector<std::string> alpn) {
  install_tls_provider_once();
  auto cfg = std::make_shared<ClientConfig>();
  cfg->profile = profile ? std::move(profile) : wan_transport_config();
  cfg->alpn = std::move(alpn);
  cfg->verifier = verifier ? std::move(verifier) : std::make_shared<PinnedOrTofuVerifier>();
  // A certificate credential is needed even without a client certificate:
  // without one GnuTLS cannot negotiate a certificate-based suite at all.
  int rv = gnutls_certificate_allocate_credentials(&cfg->cred);
  if (rv < 0) return CoreError::tls(std::string(quic_failed_text) + gnutls_text(rv));
  rv = gnutls_priority_init2(&cfg->priority, kTlsPriority, nullptr, 0);
  if (rv < 0) return CoreError::tls(std::string(quic_failed_text) + gnutls_text(rv));
  if (cfg->alpn.empty()) return CoreError::tls(std::string(quic_failed_text) + "no ALPN protocol");
  return ClientConfigPtr(std::move(cfg));
}

Result<ServerConfigPtr> make_mutual_server_config(const ServerIdentity& identity, PeerCertCheck check,
                                                  TransportProfilePtr profile, std::vector<std::string> alpn) {
  auto base = make_server_config(identity, std::move(profile), {"server tls config failed: ", "quic server config failed: "},
                                 std::move(alpn));
  if (!base) return std::move(base).error();
  auto cfg = std::const_pointer_cast<ServerConfig>(*base);
  cfg->peer_check = std::move(check);
  return ServerConfigPtr(std::move(cfg));
}

Result<ClientConfigPtr> make_mutual_client_config(const ServerIdentity& identity, PeerCertCheck check,
                                                  TransportProfilePtr profile, std::vector<std::string> alpn) {
  auto base = make_client_config(nullptr, std::move(profile), "quic client config failed: ", std::move(alpn));
  if (!base) return std::move(base).error();
  auto cfg = std::const_pointer_cast<ClientConfig>(*base);
  gnutls_datum_t cert{const_cast<unsigned char*>(identity.cert_der.data()),
                      static_cast<unsigned>(identity.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(identity.key_der.data()),
                     static_cast<unsigned>(identity.key_der.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(cfg->cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
  if (rv < 0) return CoreError::tls(std::string("client tls config failed: ") + gnutls_text(rv));
  cfg->peer_check = std::move(check);
  return ClientConfigPtr(std::move(cfg));
}

}  // namespace tervin::quic
