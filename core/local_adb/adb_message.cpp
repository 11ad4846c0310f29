#include "local_adb/adb_message.h"

#include <cstdio>
#include <string>

namespace tervin::local_adb {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::vector<std::uint8_t> encode_adb_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                             std::span<const std::uint8_t> payload) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : payload) sum += b;
  std::vector<std::uint8_t> out;
  out.reserve(kAdbHeaderSize + payload.size());
  put_u32(out, command);
  put_u32(out, arg0);
  put_u32(out, arg1);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_u32(out, sum);
  put_u32(out, command ^ 0xffffffffu);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encode_adb_message(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                             std::string_view payload) {
  return encode_adb_message(command, arg0, arg1,
                            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Result<AdbHeader> parse_adb_header(std::span<const std::uint8_t> h, std::uint32_t max_payload) {
  if (h.size() != kAdbHeaderSize) return CoreError::protocol("short message header");
  AdbHeader m{get_u32(&h[0]), get_u32(&h[4]), get_u32(&h[8]), get_u32(&h[12]), get_u32(&h[16]), get_u32(&h[20])};
  if (m.magic != (m.command ^ 0xffffffffu)) return CoreError::protocol("bad message magic");
  if (m.data_length > max_payload)
    return CoreError::protocol(adb_command_name(m.command) + " payload of " + std::to_string(m.data_length) +
                               " bytes exceeds " + std::to_string(max_payload));
  return m;
}

std::string adb_command_name(std::uint32_t command) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(command >> (8 * i));
    if (c < 'A' || c > 'Z') {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08x", command);
      return buf;
    }
    s.push_back(c);
  }
  return s;
}

}  // namespace tervin::local_adb
