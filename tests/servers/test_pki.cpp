/*
 * Creates EC keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * new_cert() fills the fields common to both kinds, then make_test_ca() or leaf() sets the issuer,
 * adds the extensions and signs last, since the signature covers all of these. issue_server_cert()
 * parses a CA's PEM back into objects for leaf() to sign with. Failures caught by check() surface
 * as std::runtime_error.
 */
#include "servers/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tervin::testing {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

PKey ec_key(const char* curve) {
  return PKey(EVP_EC_gen(curve), EVP_PKEY_free);
}

std::string to_pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  char* p = nullptr;
  // The pointer refers to memory the BIO owns and has no terminating zero, so the text is copied
  // by length before the BIO is freed.
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

std::string to_pem(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(b.get(), c) == 1, "cert pem");
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// The context lets OpenSSL work out values such as "hash" (from the subject's key) and
// "keyid:always" (from the issuer's key identifier extension).
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Leaves the issuer unset and the certificate unsigned; the caller does both.
Cert new_cert(const std::string& cn, EVP_PKEY* key) {
  Cert c(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the serial positive without an extra leading byte in DER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Backdated by an hour so that a clock slightly behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(c.get(), key);
  return c;
}

// With self_signed the issuer arguments are unused and may be null, as the certificate is its own
// issuer.
ServerCert leaf(X509* issuer, EVP_PKEY* issuer_key, bool self_signed, const std::string& extra_ip = "") {
  PKey key = ec_key("P-256");
  check(key != nullptr, "leaf key");
  Cert c = new_cert("localhost", key.get());
  X509* iss = self_signed ? c.get() : issuer;
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature");
  add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:coord.test";
  if (!extra_ip.empty()) san += ",IP:" + extra_ip;
  add_ext(c.get(), iss, NID_subject_alt_name, san.c_str());
  add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  if (!self_signed) add_ext(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c.get(), self_signed ? key.get() : issuer_key, EVP_sha256()) > 0, "leaf sign");
  return {to_pem(c.get()), to_pem(key.get())};
}

}  // namespace

TestCa make_test_ca(const std::string& common_name, const std::string& dir, const std::string& file_stem) {
  PKey key = ec_key("P-384");
  check(key != nullptr, "ca key");
  Cert c = new_cert(common_name, key.get());
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  // pathlen:0 lets this CA sign server certificates but no further CA beneath it.
  add_ext(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_ext(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c.get(), c.get(), NID_subject_key_identifier, "hash");
  // Takes over the identifier added just before, so the order of these two matters: the issuer
  // here is the same certificate.
  add_ext(c.get(), c.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c.get(), key.get(), EVP_sha384()) > 0, "ca sign");
  TestCa ca{to_pem(c.get()), to_pem(key.get()), dir + "/" + file_stem + ".pem"};
  std::ofstream(ca.cert_path, std::ios::binary) << ca.cert_pem;
  return ca;
}

ServerCert issue_server_cert(const TestCa& ca, const std::string& extra_ip) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())), BIO_free);
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  PKey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(cert && key, "ca parse");
  return leaf(cert.get(), key.get(), false, extra_ip);
}

ServerCert make_self_signed_server_cert() { return leaf(nullptr, nullptr, true); }

std::string make_temp_dir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp overwrites the X's in place, hence the writable, zero-terminated buffer. An empty
  // TMPDIR counts as unset.
  check(mkdtemp(buf.data()) != nullptr, "mkdtemp");
  return std::string(buf.data());
}

}  // namespace tervin::testing
