// The Android form of an RSA-2048 public key, as devices list paired hosts:
// base64 of a 524-byte little-endian record (word count 64, n0inv =
// -n⁻¹ mod 2³², the modulus, R² mod n with R = 2²⁰⁴⁸, the exponent), a
// space, then the key's name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "wire/core_error.h"

namespace tervin::local_adb {

inline constexpr std::size_t kAndroidPubkeyModulusSize = 256;
inline constexpr std::size_t kAndroidPubkeySize = 524;
using AndroidPubkey = std::array<std::uint8_t, kAndroidPubkeySize>;

// From the big-endian modulus (exactly 256 bytes, odd) and the exponent.
Result<AndroidPubkey> encode_android_pubkey(std::span<const std::uint8_t> modulus_be, std::uint32_t exponent);

// The record of an RSA-2048 key.
Result<AndroidPubkey> android_pubkey_of(const EVP_PKEY* key);

// "<base64 record> <name>".
Result<std::string> android_public_key_text(const EVP_PKEY* key, std::string_view name);

}  // namespace tervin::local_adb
