// The pairing exchange's framing and sealing, pure code:
//   packet: version (1), type (0 SPAKE2 message, 1 peer info), payload length
//           (u32 big-endian, at most 16384), payload;
//   peer info: 8192 bytes, a type byte (0 host RSA public key, 1 device GUID)
//           and NUL-padded data;
//   cipher: AES-128-GCM under HKDF-SHA256(SPAKE2 key, no salt,
//           "adb pairing_auth aes-128-gcm key"), nonce = per-direction u64
//           counter little-endian in 12 bytes from 0, tag appended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_adb/spake2.h"
#include "wire/core_error.h"

namespace tervin::local_adb {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kPairingPacketVersion = 1;
inline constexpr std::size_t kPairingHeaderSize = 6;
inline constexpr std::uint32_t kMaxPairingPayload = 16384;
inline constexpr std::size_t kPeerInfoSize = 8192;
inline constexpr std::size_t kPeerInfoDataMax = kPeerInfoSize - 1;
inline constexpr std::size_t kPairingTagSize = 16;

enum class PairingPacketType : std::uint8_t { Spake2Msg = 0, PeerInfo = 1 };
enum class PeerInfoType : std::uint8_t { RsaPublicKey = 0, DeviceGuid = 1 };

struct PairingHeader {
  PairingPacketType type;
  std::uint32_t payload_size;
};

// A header of a known version and type whose length is within the limit;
// Protocol error naming what is wrong otherwise.
Result<PairingHeader> parse_pairing_header(std::span<const std::uint8_t> header);
// Header and payload; the payload must be within the limit.
Bytes encode_pairing_packet(PairingPacketType type, std::span<const std::uint8_t> payload);

struct PeerInfo {
  PeerInfoType type;
  std::string data;  // up to the first NUL
};

// Fails when data does not fit (longer than 8191 bytes).
Result<Bytes> encode_peer_info(PeerInfoType type, std::string_view data);
Result<PeerInfo> decode_peer_info(std::span<const std::uint8_t> bytes);

class PairingCipher {
 public:
  // nullopt when the key derivation fails.
  static std::optional<PairingCipher> create(const Spake2Key& key);
  PairingCipher(const PairingCipher&) = delete;
  PairingCipher(PairingCipher&&) noexcept;
  PairingCipher& operator=(PairingCipher&&) = delete;
  ~PairingCipher();

  // Ciphertext and tag; nullopt only on an OpenSSL failure.
  std::optional<Bytes> seal(std::span<const std::uint8_t> plain);
  // nullopt when the bytes do not authenticate under the key.
  std::optional<Bytes> open(std::span<const std::uint8_t> sealed);

 private:
  PairingCipher() = default;
  std::array<std::uint8_t, 16> key_{};
  std::uint64_t seal_counter_ = 0;
  std::uint64_t open_counter_ = 0;
};

}  // namespace tervin::local_adb
