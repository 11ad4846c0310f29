// Data-channel establishment messages (RFC 8832) and the SCTP payload
// protocol identifiers of data channels (RFC 8831). Pure byte functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tervin::webrtc_p2p {

inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kDcepOpen = 0x03;
inline constexpr std::uint8_t kDcepAck = 0x02;

struct DcepOpen {
  std::uint8_t channel_type = 0;  // 0x00 reliable ordered; 0x80 bit unordered; low bits partial reliability
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

// Nothing unless the bytes are exactly one DATA_CHANNEL_OPEN with a known
// channel type and lengths that fit.
std::optional<DcepOpen> read_dcep_open(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_dcep_open(const DcepOpen& open);
bool is_dcep_ack(std::span<const std::uint8_t> message) noexcept;
inline std::vector<std::uint8_t> encode_dcep_ack() { return {kDcepAck}; }

}  // namespace tervin::webrtc_p2p
