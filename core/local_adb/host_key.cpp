#include "local_adb/host_key.h"

#include <exception>
#include <mutex>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "identity/crypto.h"
#include "log/log.h"
#include "text/app_dirs.h"
#include "text/files.h"

namespace tervin::local_adb {

namespace {

struct KeyCache {
  std::mutex mu;
  bool poisoned = false;  // a holder unwound mid-update
  std::string pem;
};

KeyCache& cache() {
  static auto* c = new KeyCache;  // never destroyed: calls may run during exit
  return *c;
}

std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, &EVP_PKEY_free); }

Result<std::string> to_pkcs8_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return CoreError::message(identity::openssl_reason());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Marks the cache poisoned when an exception leaves the locked section.
struct PoisonOnUnwind {
  KeyCache& c;
  int uncaught = std::uncaught_exceptions();
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > uncaught) c.poisoned = true;
  }
};

}  // namespace

Result<std::string> make_adb_key_name(std::string_view text) {
  if (text.empty()) return CoreError::message("empty name");
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return CoreError::message("name contains white space or a control character");
  }
  return std::string(text);
}

std::shared_ptr<EVP_PKEY> parse_adb_key_pem(std::string_view pem) {
  if (pem.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  auto key = wrap(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

Result<AdbHostKey> load_or_create_adb_host_key() { return load_or_create_adb_host_key(text::config_dir()); }

Result<AdbHostKey> load_or_create_adb_host_key(const std::filesystem::path& config_dir) {
  auto name = make_adb_key_name(kAdbKeyName);
  if (!name) return CoreError::message("invalid key name: " + name.error().cause());

  KeyCache& c = cache();
  std::lock_guard lock(c.mu);
  if (c.poisoned) return CoreError::message("adb key mutex poisoned");
  PoisonOnUnwind guard{c};

  if (!c.pem.empty()) {
    if (auto key = parse_adb_key_pem(c.pem)) return AdbHostKey{std::move(key), *name};
  }

  const auto path = config_dir / kAdbKeyFileName;
  auto file = text::read_file_if_exists(path);
  if (file && file->has_value()) {
    if (auto key = parse_adb_key_pem(**file)) {
      c.pem = std::move(**file);
      return AdbHostKey{std::move(key), *name};
    }
    log::get("tervin_core::local_adb")->warn("{} does not hold an RSA private key; replacing it", path.string());
  }

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                 &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return CoreError::message("RSA-2048 密钥生成失败: " + identity::openssl_reason());
  auto key = wrap(raw);
  auto pem = to_pkcs8_pem(key.get());
  if (!pem) return CoreError::message("导出 PKCS#8 密钥失败: " + pem.error().cause());

  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (auto w = text::write_file_atomically(path, *pem); !w) {
    // The key still serves this process; the device must pair again after a restart.
    log::get("tervin_core::local_adb")->warn("cannot store the debug-bridge host key: {}", w.error().display());
  } else {
    log::get("tervin_core::local_adb")->info("created the debug-bridge host key {}", path.string());
  }
  c.pem = std::move(*pem);
  return AdbHostKey{std::move(key), *name};
}

void clear_adb_host_key_cache() {
  KeyCache& c = cache();
  std::lock_guard lock(c.mu);
  OPENSSL_cleanse(c.pem.data(), c.pem.size());
  c.pem.clear();
  c.poisoned = false;
}

Result<std::shared_ptr<X509>> make_adb_certificate(EVP_PKEY* key) {
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  if (!cert) return CoreError::tls(identity::openssl_reason());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
  };
  constexpr long kTenYears = 10L * 365 * 24 * 3600;
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTenYears) == nullptr || X509_set_pubkey(cert.get(), key) != 1 ||
      !add("C", "US") || !add("O", "Android") || !add("CN", "Adb") || X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return CoreError::tls(identity::openssl_reason());
  return cert;
}

}  // namespace tervin::local_adb
