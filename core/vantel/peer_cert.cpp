#include "vantel/peer_cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "identity/crypto.h"
#include "text/encoding.h"

namespace tervin::vantel {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

CoreError failed() { return CoreError::tls("endpoint certificate failed: " + identity::openssl_reason("unknown")); }

}  // namespace

Result<quic::ServerIdentity> make_endpoint_certificate(const identity::EndpointKey& key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.secret().data(), key.secret().size()));
  if (!pkey) return failed();
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failed();
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return failed();
  }
  std::string cn = "tervin endpoint " + key.public_key_hex().substr(0, 16);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), pkey.get()) != 1 ||
      X509_sign(cert.get(), pkey.get(), nullptr) <= 0) {
    return failed();
  }
  quic::ServerIdentity id;
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return failed();
  id.cert_der.resize(static_cast<std::size_t>(n));
  unsigned char* p = id.cert_der.data();
  i2d_X509(cert.get(), &p);
  n = i2d_PrivateKey(pkey.get(), nullptr);
  if (n <= 0) return failed();
  id.key_der.resize(static_cast<std::size_t>(n));
  p = id.key_der.data();
  i2d_PrivateKey(pkey.get(), &p);
  return id;
}

std::optional<identity::Ed25519PublicKey> certificate_endpoint_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  EVP_PKEY* pk = X509_get0_pubkey(cert.get());
  if (!pk || EVP_PKEY_get_id(pk) != EVP_PKEY_ED25519) return std::nullopt;
  identity::Ed25519PublicKey out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pk, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

namespace {
std::string hex(const identity::Ed25519PublicKey& k) { return text::hex_encode(k); }
}  // namespace

quic::PeerCertCheck expect_endpoint_key(const identity::Ed25519PublicKey& expected) {
  return [expected](std::span<const std::uint8_t> der) -> Result<void> {
    auto key = certificate_endpoint_key(der);
    if (!key) return CoreError::tls("peer certificate carries no endpoint key");
    if (*key != expected) {
      return CoreError::tls("endpoint key mismatch: dialled " + hex(expected) + ", answered by " + hex(*key));
    }
    return ok();
  };
}

quic::PeerCertCheck require_endpoint_key() {
  return [](std::span<const std::uint8_t> der) -> Result<void> {
    if (!certificate_endpoint_key(der)) return CoreError::tls("peer certificate carries no endpoint key");
    return ok();
  };
}

}  // namespace tervin::vantel
