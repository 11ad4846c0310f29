#include "holepunch/punch.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tervin::holepunch {

namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'V', 'P', '1'};
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kTagSize = 16;

std::uint64_t read_u64_be(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, 32> punch_probe_mac(const PunchKey& key, std::span<const std::uint8_t, 16> header) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 0;
  // HMAC-SHA256 with a 32-byte key over 16 bytes cannot fail short of memory
  // exhaustion; a zero MAC then simply verifies nothing.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), header.data(), header.size(), mac.data(), &len))
    mac.fill(0);
  return mac;
}

ProbeBytes build_punch_probe(const PunchKey& key, std::uint8_t kind, std::uint8_t stage, std::uint16_t sequence,
                             std::uint64_t nonce) {
  ProbeBytes p{};
  std::memcpy(p.data(), kMagic, sizeof kMagic);
  p[4] = kind;
  p[5] = stage;
  p[6] = static_cast<std::uint8_t>(sequence >> 8);
  p[7] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  const auto mac = punch_probe_mac(key, std::span<const std::uint8_t, 16>(p.data(), kHeaderSize));
  std::memcpy(p.data() + kHeaderSize, mac.data(), kTagSize);
  return p;
}

std::optional<ProbeFields> verify_punch_probe(std::span<const std::uint8_t> datagram, const PunchKey& key,
                                              std::uint64_t nonce) {
  if (datagram.size() != sizeof(ProbeBytes)) return std::nullopt;
  const std::uint8_t* d = datagram.data();
  if (std::memcmp(d, kMagic, sizeof kMagic) != 0) return std::nullopt;
  // The nonce first: another attempt's probes are common and cost no MAC.
  if (read_u64_be(d + 8) != nonce) return std::nullopt;
  const auto mac = punch_probe_mac(key, std::span<const std::uint8_t, 16>(d, kHeaderSize));
  if (CRYPTO_memcmp(mac.data(), d + kHeaderSize, kTagSize) != 0) return std::nullopt;
  return ProbeFields{d[4], d[5], static_cast<std::uint16_t>((d[6] << 8) | d[7])};
}

}  // namespace tervin::holepunch
