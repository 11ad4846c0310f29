#include "local_adb/pairing_codec.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace tervin::local_adb {

namespace {

constexpr std::string_view kHkdfInfo = "adb pairing_auth aes-128-gcm key";

std::array<std::uint8_t, 12> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<PairingHeader> parse_pairing_header(std::span<const std::uint8_t> h) {
  if (h.size() != kPairingHeaderSize) return CoreError::protocol("short pairing packet header");
  if (h[0] != kPairingPacketVersion) return CoreError::protocol("pairing packet version " + std::to_string(h[0]));
  if (h[1] > static_cast<std::uint8_t>(PairingPacketType::PeerInfo))
    return CoreError::protocol("unknown pairing packet type " + std::to_string(h[1]));
  const std::uint32_t len = (std::uint32_t{h[2]} << 24) | (std::uint32_t{h[3]} << 16) | (std::uint32_t{h[4]} << 8) |
                            std::uint32_t{h[5]};
  if (len == 0 || len > kMaxPairingPayload)
    return CoreError::protocol("pairing packet payload of " + std::to_string(len) + " bytes");
  return PairingHeader{static_cast<PairingPacketType>(h[1]), len};
}

Bytes encode_pairing_packet(PairingPacketType type, std::span<const std::uint8_t> payload) {
  const auto len = static_cast<std::uint32_t>(payload.size());
  Bytes out;
  out.reserve(kPairingHeaderSize + payload.size());
  out.push_back(kPairingPacketVersion);
  out.push_back(static_cast<std::uint8_t>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Bytes> encode_peer_info(PeerInfoType type, std::string_view data) {
  if (data.size() > kPeerInfoDataMax) return CoreError::protocol("peer info data too long");
  Bytes out(kPeerInfoSize, 0);
  out[0] = static_cast<std::uint8_t>(type);
  std::memcpy(out.data() + 1, data.data(), data.size());
  return out;
}

Result<PeerInfo> decode_peer_info(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPeerInfoSize)
    return CoreError::protocol("peer info of " + std::to_string(bytes.size()) + " bytes");
  if (bytes[0] > static_cast<std::uint8_t>(PeerInfoType::DeviceGuid))
    return CoreError::protocol("unknown peer info type " + std::to_string(bytes[0]));
  const auto* data = reinterpret_cast<const char*>(bytes.data() + 1);
  return PeerInfo{static_cast<PeerInfoType>(bytes[0]), std::string(data, strnlen(data, kPeerInfoDataMax))};
}

std::optional<PairingCipher> PairingCipher::create(const Spake2Key& key) {
  PairingCipher c;
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()), kHkdfInfo.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), c.key_.data(), c.key_.size(), params) != 1) return std::nullopt;
  return c;
}

PairingCipher::PairingCipher(PairingCipher&& o) noexcept
    : key_(o.key_), seal_counter_(o.seal_counter_), open_counter_(o.open_counter_) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

PairingCipher::~PairingCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::optional<Bytes> PairingCipher::seal(std::span<const std::uint8_t> plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = nonce_for(seal_counter_);
  Bytes out(plain.size() + kPairingTagSize);
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kPairingTagSize, out.data() + plain.size()) != 1)
    return std::nullopt;
  ++seal_counter_;
  return out;
}

std::optional<Bytes> PairingCipher::open(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kPairingTagSize) return std::nullopt;
  const std::size_t len = sealed.size() - kPairingTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = nonce_for(open_counter_);
  Bytes out(len);
  std::array<std::uint8_t, kPairingTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + len, tag.size());
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kPairingTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1)
    return std::nullopt;
  ++open_counter_;
  return out;
}

}  // namespace tervin::local_adb
