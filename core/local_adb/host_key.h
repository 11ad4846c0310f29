// This computer's identity towards Android devices: an RSA-2048 key named
// "tervin@local", kept as PKCS#8 PEM in adb_host_key.pem in the configuration
// directory (written atomically, owner-only) and cached for the process, and
// the self-signed TLS client certificate made from it. The key is a secret:
// it never reaches a log line or an error text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "wire/core_error.h"

namespace tervin::local_adb {

inline constexpr std::string_view kAdbKeyName = "tervin@local";
inline constexpr std::string_view kAdbKeyFileName = "adb_host_key.pem";

struct AdbHostKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string name;
};

// The name that accompanies the public key; refuses empty names and names
// with white space or control characters (the record format splits on them).
Result<std::string> make_adb_key_name(std::string_view text);

// The cached key, else the file's key, else a new key (written to the file;
// a file that does not hold an RSA key is replaced, write errors are
// ignored). Errors carry the user-facing text as a Message.
Result<AdbHostKey> load_or_create_adb_host_key();
Result<AdbHostKey> load_or_create_adb_host_key(const std::filesystem::path& config_dir);

// Empties the process-wide cache (tests).
void clear_adb_host_key_cache();

// The RSA key of PKCS#8 PEM text; nullptr when it is anything else.
std::shared_ptr<EVP_PKEY> parse_adb_key_pem(std::string_view pem);

// Self-signed X.509 v3 certificate of the key (SHA-256, ten years); Tls error
// with OpenSSL's reason.
Result<std::shared_ptr<X509>> make_adb_certificate(EVP_PKEY* key);

}  // namespace tervin::local_adb
