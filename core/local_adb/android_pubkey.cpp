#include "local_adb/android_pubkey.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include "identity/crypto.h"
#include "text/encoding.h"

namespace tervin::local_adb {

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

CoreError ssl_error(std::string_view what) {
  return CoreError::tls(std::string(what) + ": " + identity::openssl_reason("unknown error"));
}

}  // namespace

Result<AndroidPubkey> encode_android_pubkey(std::span<const std::uint8_t> modulus_be, std::uint32_t exponent) {
  if (modulus_be.size() != kAndroidPubkeyModulusSize || (modulus_be.back() & 1) == 0 || modulus_be.front() == 0)
    return CoreError::message("not an RSA-2048 modulus");
  BnPtr n(BN_bin2bn(modulus_be.data(), static_cast<int>(modulus_be.size()), nullptr), &BN_free);
  BnPtr r32(BN_new(), &BN_free), inv(BN_new(), &BN_free), rr(BN_new(), &BN_free);
  BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
  if (!n || !r32 || !inv || !rr || !ctx) return ssl_error("bignum");

  AndroidPubkey out{};
  put_u32_le(out.data(), kAndroidPubkeyModulusSize / 4);
  // n0inv = -(n⁻¹) mod 2³²
  if (BN_set_bit(r32.get(), 32) != 1 || BN_mod_inverse(inv.get(), n.get(), r32.get(), ctx.get()) == nullptr ||
      BN_sub(inv.get(), r32.get(), inv.get()) != 1)
    return ssl_error("n0inv");
  put_u32_le(out.data() + 4, static_cast<std::uint32_t>(BN_get_word(inv.get())));
  if (BN_bn2lebinpad(n.get(), out.data() + 8, kAndroidPubkeyModulusSize) < 0) return ssl_error("modulus");
  // rr = (2^2048)^2 mod n
  if (BN_set_word(rr.get(), 0) != 1 || BN_set_bit(rr.get(), 4096) != 1 ||
      BN_mod(rr.get(), rr.get(), n.get(), ctx.get()) != 1 ||
      BN_bn2lebinpad(rr.get(), out.data() + 8 + kAndroidPubkeyModulusSize, kAndroidPubkeyModulusSize) < 0)
    return ssl_error("rr");
  put_u32_le(out.data() + 8 + 2 * kAndroidPubkeyModulusSize, exponent);
  return out;
}

Result<AndroidPubkey> android_pubkey_of(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return CoreError::message("not an RSA key");
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    return ssl_error("RSA parameters");
  }
  BnPtr np(n, &BN_free), ep(e, &BN_free);
  if (BN_num_bytes(np.get()) != static_cast<int>(kAndroidPubkeyModulusSize) || BN_num_bits(ep.get()) > 32)
    return CoreError::message("not an RSA-2048 key");
  std::array<std::uint8_t, kAndroidPubkeyModulusSize> mod{};
  if (BN_bn2binpad(np.get(), mod.data(), static_cast<int>(mod.size())) < 0) return ssl_error("modulus");
  return encode_android_pubkey(mod, static_cast<std::uint32_t>(BN_get_word(ep.get())));
}

Result<std::string> android_public_key_text(const EVP_PKEY* key, std::string_view name) {
  auto rec = android_pubkey_of(key);
  if (!rec) return std::move(rec).error();
  std::string out = text::base64_encode(std::string_view(reinterpret_cast<const char*>(rec->data()), rec->size()));
  out += ' ';
  out += name;
  return out;
}

}  // namespace tervin::local_adb
