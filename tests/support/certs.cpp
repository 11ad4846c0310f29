/*
 * Builds a certificate signed by its own key with GnuTLS and returns both as DER, and separately
 * converts PEM to DER with OpenSSL.
 */
#include "support/certs.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

namespace tervin::testing {

quic::ServerIdentity self_signed_identity(const char* cn) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // Clears the sign bit, since a DER integer with the top bit set would read as negative.
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  const std::time_t now = std::time(nullptr);
  // Starting an hour back tolerates clocks that differ slightly.
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600 * 24 * 365);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, static_cast<unsigned>(std::strlen(cn)));
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "tervin.local", 12, GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  // The certificate is passed as its own issuer, after all fields and the key are set, because the
  // signature covers them.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0);
  quic::ServerIdentity id;
  gnutls_datum_t d{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
  id.cert_der.assign(d.data, d.data + d.size);
  // `d` is reused for the key, so the first buffer is released before it is overwritten.
  gnutls_free(d.data);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
  id.key_der.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return id;
}

std::vector<std::uint8_t> pem_to_der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return {};
  // With a null output, i2d_X509 only returns the length needed.
  std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  // i2d_X509 advances the pointer it is given, so it gets a copy.
  unsigned char* q = der.data();
  i2d_X509(x, &q);
  X509_free(x);
  return der;
}

}  // namespace tervin::testing
