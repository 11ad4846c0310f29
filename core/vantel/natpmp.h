// The NAT-PMP (RFC 6886) messages the port mapping speaks: the two requests
// and a strict reader of the router's answers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include <asio/ip/address_v4.hpp>

#include "wire/core_error.h"

namespace tervin::vantel::natpmp {

inline constexpr std::uint16_t kServerPort = 5351;
inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::uint8_t kOpExternalAddress = 0;
inline constexpr std::uint8_t kOpMapUdp = 1;
inline constexpr std::uint8_t kAnswerBit = 128;

enum class ResultCode : std::uint16_t {
  Success = 0,
  UnsupportedVersion = 1,
  NotAuthorized = 2,
  NetworkFailure = 3,
  OutOfResources = 4,
  UnsupportedOpcode = 5,
};

// "success", "unsupported version", ..., "result code N" for unknown codes.
std::string result_text(std::uint16_t code);

std::array<std::uint8_t, 2> external_address_request();
// A lifetime of 0 with suggested port 0 deletes the mapping.
std::array<std::uint8_t, 12> map_udp_request(std::uint16_t internal_port, std::uint16_t suggested_external_port,
                                             std::uint32_t lifetime_s);

struct ExternalAddressAnswer {
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  asio::ip::address_v4 external;  // unspecified in error answers
  bool operator==(const ExternalAddressAnswer&) const = default;
};

struct MapAnswer {
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::uint32_t lifetime_s = 0;
  bool operator==(const MapAnswer&) const = default;
};

using Answer = std::variant<ExternalAddressAnswer, MapAnswer>;

// Protocol error "NAT-PMP answer: {reason}" for anything that is not a
// well-formed answer to one of the two requests. Error answers may stop
// after the epoch; success answers must be complete.
Result<Answer> parse_answer(std::span<const std::uint8_t> bytes);

}  // namespace tervin::vantel::natpmp
