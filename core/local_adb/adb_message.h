// The debug-bridge message: a 24-byte little-endian header (command, arg0,
// arg1, payload length, payload checksum, magic = command ^ 0xffffffff)
// followed by the payload. Pure code: the reader checks a header before any
// payload is read, so a length past the agreed maximum never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wire/core_error.h"

namespace tervin::local_adb {

inline constexpr std::uint32_t kCmdCnxn = 0x4e584e43;
inline constexpr std::uint32_t kCmdStls = 0x534c5453;
inline constexpr std::uint32_t kCmdAuth = 0x48545541;
inline constexpr std::uint32_t kCmdOpen = 0x4e45504f;
inline constexpr std::uint32_t kCmdOkay = 0x59414b4f;
inline constexpr std::uint32_t kCmdWrte = 0x45545257;
inline constexpr std::uint32_t kCmdClse = 0x45534c43;

inline constexpr std::uint32_t kAdbVersion = 0x01000001;
inline constexpr std::uint32_t kStlsVersion = 0x01000000;
inline constexpr std::uint32_t kAdbMaxPayload = 1024 * 1024;
inline constexpr std::size_t kAdbHeaderSize = 24;

struct AdbHeader {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_check = 0;
  std::uint32_t magic = 0;
};

// Header and payload; the checksum is the byte sum of the payload.
std::vector<std::uint8_t> encode_adb_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                             std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_adb_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                             std::string_view payload);

// Protocol error for a short header, a wrong magic or a length past max_payload.
// The checksum is not checked (peers of version 0x01000001 send 0).
Result<AdbHeader> parse_adb_header(std::span<const std::uint8_t> header, std::uint32_t max_payload);

// The command as four letters ("CNXN"), or hex for anything unprintable.
std::string adb_command_name(std::uint32_t command);

}  // namespace tervin::local_adb
