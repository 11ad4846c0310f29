#include "wan/origin_ca.h"

#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "text/override_text.h"

namespace tervin::wan {
namespace {

// Deployment data: self-signed ECDSA P-384 CA, valid 2026-12-11 to 2031-12-10.
constexpr std::string_view kBuiltinOriginCa = R"PEM(-----BEGIN CERTIFICATE-----
MIIB9jCCAX2gAwIBAgIUdIkJHOllq7si4MCKGUZF/nOzBlcwCgYIKoZIzj0EAwMw
KTEnMCUGA1UEAwweUXVlbmxvciBPcmlnaW4gQ0EgMjAzLjAuMTEzLjEwMB4XDTI2
MTIxMTA3NTUxMVoXDTMxMTIxMDA3NTUxMVowKTEnMCUGA1UEAwweUXVlbmxvciBP
cmlnaW4gQ0EgMjAzLjAuMTEzLjEwMHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEBTr8
SAY/zkAoWvGiW4dAbvLJ3OpHR4afCQTM3luGsz9DcfLDRxtS+sSXGwwpDrWlQiJK
bDNavsGyfi9cuqq5vqCUSv7vB57CqOigg5tsX8lhwPZjmz/fMAKhErIRd38ao2Yw
ZDASBgNVHRMBAf8ECDAGAQH/AgEAMA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4EFgQU
ZbAswz582af4F2w6AyBpRfVr4mswHwYDVR0jBBgwFoAUZbAswz582af4F2w6AyBp
RfVr4mswCgYIKoZIzj0EAwMDZwAwZAIwRWDiEtTvkrJ+PDgvc9MCb4cnPeh+S7/c
v/7b1sLFoDvDnBsu1IbhUVYysvSKYWlXAjBjq68KMXZCcLOAhfYbcKHlfyGNzRlf
OOyhGJNnzTzzOmNN+ULncE20Akdq+ZfYtcc=
-----END CERTIFICATE-----
)PEM";

text::OverrideText& override_text() {
  static auto& t = *new text::OverrideText();  // never destroyed
  return t;
}

}  // namespace

std::string builtin_origin_ca_pem() {
  return override_text().get_or(kBuiltinOriginCa);
}

void set_builtin_origin_ca_for_testing(std::string pem) {
  override_text().set(std::move(pem));
}

std::optional<PemItem> read_pem_items(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  PemItem item{name ? name : "", std::vector<std::uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return item;
}

Result<std::vector<std::vector<std::uint8_t>>> builtin_origin_ca_roots() {
  auto item = read_pem_items(builtin_origin_ca_pem());
  if (!item || item->label != "CERTIFICATE") return CoreError::message("valid Quenlor IP CA");
  const unsigned char* p = item->der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(item->der.size()));
  if (!cert) return CoreError::message("valid Quenlor IP CA");
  X509_free(cert);
  return std::vector<std::vector<std::uint8_t>>{std::move(item->der)};
}

bool add_origin_ca_to_store(X509_STORE* store) {
  std::string pem = builtin_origin_ca_pem();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return false;
  // X509_STORE_add_cert takes its own reference; a duplicate is not an error.
  bool ok = X509_STORE_add_cert(store, cert) == 1;
  X509_free(cert);
  return ok;
}

}  // namespace tervin::wan
