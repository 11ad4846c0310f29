// The DNS message codec of multicast DNS: header, questions and the PTR, SRV,
// TXT, A and AAAA records DNS-SD needs (other types are kept as raw bytes),
// with name compression on both sides. Pure functions over bytes; no I/O.
//
// Received packets are outside input: decoding is total. Compression pointers
// must point strictly backwards (so they cannot loop), every length is checked
// against the end of the packet, and the section counts must fit in the bytes
// that are there; anything else is an mDNS CoreError naming the fault.
//
// Names are held as text: labels joined by '.', a trailing '.' for the root
// ("." alone is the root name); a '.' or '\' inside a label is escaped with
// '\'. Names compare without regard to ASCII case (name_equal).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/core_error.h"

namespace tervin::discovery {

namespace dns_type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t ANY = 255;
}  // namespace dns_type

inline constexpr std::uint16_t kClassIn = 1;
// Top bit of a question's class: unicast reply wanted; of a record's class:
// cache flush (the record replaces others of its name and type).
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // QR + AA

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;  // without the top bit
  bool unicast_response = false;
};

struct PtrData {
  std::string target;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};
// The character-strings of a TXT record, in order ("key=value" for DNS-SD).
struct TxtData {
  std::vector<std::string> strings;
};
struct AData {
  std::array<std::uint8_t, 4> addr{};
};
struct AaaaData {
  std::array<std::uint8_t, 16> addr{};
};
struct RawData {
  std::vector<std::uint8_t> bytes;
};
using RecordData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, RawData>;

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RecordData data;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
};

Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> packet);

// The packet bytes, names compressed against every earlier name. A name that
// cannot be written (a label over 63 bytes, a name over 255) or a TXT string
// over 255 bytes is an error.
Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& msg);

// ASCII-case-insensitive equality of two names in text form.
bool name_equal(std::string_view a, std::string_view b) noexcept;
// The name lower-cased (ASCII only), for use as a key.
std::string name_key(std::string_view name);
// The first label of a name, unescaped ("My\.Box._x._udp.local." gives "My.Box").
std::string first_label(std::string_view name);
// One label escaped for the text form.
std::string escape_label(std::string_view label);

// The record data compared byte for byte (names without regard to case).
bool same_data(const RecordData& a, const RecordData& b) noexcept;

}  // namespace tervin::discovery
