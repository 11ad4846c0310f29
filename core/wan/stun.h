// The one STUN message codec (RFC 8489, formerly 5389): message header and
// transaction ids, attribute walking with 4-byte padding, the address
// attributes (MAPPED-ADDRESS, XOR-MAPPED-ADDRESS in both code points) and
// the attributes of ICE connectivity checks (USERNAME, PRIORITY,
// USE-CANDIDATE, ICE-CONTROLLED/-CONTROLLING, ERROR-CODE, MESSAGE-INTEGRITY
// with HMAC-SHA1, FINGERPRINT). Pure: no sockets, no clocks; the only
// outside call is the random source of new transaction ids.
//
// Parsing is total: any byte sequence gives a message or an error, and a
// parsed message only holds views into the caller's bytes, so it must not
// outlive them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "wire/core_error.h"

namespace tervin::wan::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554e;
inline constexpr std::size_t kIntegritySize = 20;  // HMAC-SHA1

using TransactionId = std::array<std::uint8_t, 12>;
using Bytes = std::vector<std::uint8_t>;

// Methods and classes; the message type interleaves them (RFC 8489 5).
inline constexpr std::uint16_t kMethodBinding = 0x001;
enum class MessageClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingIndication = 0x0011;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

constexpr std::uint16_t message_type(std::uint16_t method, MessageClass cls) noexcept {
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}
constexpr std::uint16_t method_of(std::uint16_t type) noexcept {
  return static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}
constexpr MessageClass class_of(std::uint16_t type) noexcept {
  return static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
}

// Attribute types. Types below 0x8000 are comprehension-required.
namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kXorMappedAddressOld = 0x8020;  // pre-RFC 5389 servers
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

// 12 bytes from the process's cryptographic random source.
TransactionId random_transaction_id();

struct Header {
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // of the attribute section, excluding the header
  std::uint32_t cookie = 0;
  TransactionId transaction_id{};
};

// The first 20 bytes as a header, whatever they hold; nothing when shorter.
std::optional<Header> read_header(std::span<const std::uint8_t> bytes) noexcept;

// Cheap demultiplexing test for a socket shared with other protocols: top
// two bits zero, the magic cookie, a length that is a multiple of 4 and
// fits the datagram.
bool looks_like_stun(std::span<const std::uint8_t> datagram) noexcept;

struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;  // without padding
  std::size_t offset = 0;               // of the attribute's type field, from the message start
};

// Walks the attributes in `section` (the bytes after the header): type,
// length N, N value bytes, padding to a multiple of 4 (padding bytes may hold
// anything). Stops before an attribute whose value would end beyond the
// section; `complete` tells whether the walk reached the end exactly, with
// the last padding inside the section.
struct AttributeWalk {
  std::vector<Attribute> attributes;
  bool complete = false;
};
AttributeWalk walk_attributes(std::span<const std::uint8_t> section, std::size_t base_offset = kHeaderSize);

// Address attribute values: reserved byte, family (1 IPv4, 2 IPv6), port,
// 4 or 16 address bytes. XOR form: port ^ 0x2112, address ^ (cookie ||
// transaction id). Nothing for an unknown family or a value too short for it
// (longer values are accepted; the extra bytes are ignored).
std::optional<asio::ip::udp::endpoint> decode_address(std::span<const std::uint8_t> value);
std::optional<asio::ip::udp::endpoint> decode_xor_address(std::span<const std::uint8_t> value,
                                                          const TransactionId& transaction_id);
Bytes encode_address(const asio::ip::udp::endpoint& ep);
Bytes encode_xor_address(const asio::ip::udp::endpoint& ep, const TransactionId& transaction_id);

struct ErrorCode {
  std::uint16_t code = 0;  // 300..699
  std::string reason;
};

// A message checked for structure: the top two type bits are zero, the
// cookie matches, the length is a multiple of 4 and the datagram is exactly
// header + length, every attribute is whole with its padding inside the
// message, MESSAGE-INTEGRITY (if any) has 20 bytes, and FINGERPRINT (if any)
// has 4 bytes and comes last. Attributes after MESSAGE-INTEGRITY other than
// FINGERPRINT are dropped, as the RFC asks of receivers. Integrity and
// fingerprint values are not checked here: see verify_*.
class Message {
 public:
  const Header& header() const noexcept { return header_; }
  std::uint16_t type() const noexcept { return header_.type; }
  std::uint16_t method() const noexcept { return method_of(header_.type); }
  MessageClass message_class() const noexcept { return class_of(header_.type); }
  const TransactionId& transaction_id() const noexcept { return header_.transaction_id; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  const std::vector<Attribute>& attributes() const noexcept { return attributes_; }

  // The first attribute of a type, or nothing.
  const Attribute* find(std::uint16_t type) const noexcept;

  // XOR-MAPPED-ADDRESS (0x0020, else 0x8020), and MAPPED-ADDRESS; the first
  // decodable one of each.
  std::optional<asio::ip::udp::endpoint> xor_mapped_address() const;
  std::optional<asio::ip::udp::endpoint> mapped_address() const;
  std::optional<std::string_view> username() const;
  std::optional<std::string_view> software() const;
  std::optional<std::uint32_t> priority() const;  // needs exactly 4 bytes
  bool use_candidate() const noexcept { return find(attr::kUseCandidate) != nullptr; }
  std::optional<std::uint64_t> ice_controlled() const;   // tie-breaker, exactly 8 bytes
  std::optional<std::uint64_t> ice_controlling() const;  // tie-breaker, exactly 8 bytes
  std::optional<ErrorCode> error_code() const;           // class 3..6, number 0..99
  // Comprehension-required attribute types (< 0x8000) not in `known`, for an
  // UNKNOWN-ATTRIBUTES reply.
  std::vector<std::uint16_t> unknown_required(std::span<const std::uint16_t> known) const;

  bool has_message_integrity() const noexcept { return integrity_ != kNone; }
  bool has_fingerprint() const noexcept { return fingerprint_ != kNone; }

 private:
  friend Result<Message> parse_message(std::span<const std::uint8_t>);
  friend bool verify_message_integrity(const Message&, std::span<const std::uint8_t>);
  friend bool verify_fingerprint(const Message&);
  Header header_;
  std::span<const std::uint8_t> bytes_;
  std::vector<Attribute> attributes_;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t integrity_ = kNone;    // index into attributes_
  std::size_t fingerprint_ = kNone;  // index into attributes_
};

// Protocol error "STUN: <what>" for anything that is not a well-formed
// message (the rules above). Never throws, for any input.
Result<Message> parse_message(std::span<const std::uint8_t> datagram);

// HMAC-SHA1 over the message up to MESSAGE-INTEGRITY, with the header length
// counting up to the end of that attribute. False without the attribute.
// Compared in constant time.
bool verify_message_integrity(const Message& message, std::span<const std::uint8_t> key);
// CRC-32 of the message up to FINGERPRINT, xor 0x5354554e. False without it.
bool verify_fingerprint(const Message& message);

// The short-term credential key is the password's bytes; ICE passwords are
// ASCII, so no SASLprep is needed.
inline std::span<const std::uint8_t> short_term_key(std::string_view password) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

// CRC-32 (ISO-HDLC, as zlib) of `bytes`.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// Builds one message. Attributes are appended in call order with zero
// padding; add_message_integrity and add_fingerprint seal what is there, so
// call them last (integrity, then fingerprint). The length field is kept
// current after every call.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, const TransactionId& transaction_id);

  MessageBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  MessageBuilder& add_text(std::uint16_t type, std::string_view value);
  MessageBuilder& add_mapped_address(const asio::ip::udp::endpoint& ep);
  MessageBuilder& add_xor_mapped_address(const asio::ip::udp::endpoint& ep,
                                         std::uint16_t type = attr::kXorMappedAddress);
  MessageBuilder& add_username(std::string_view username) { return add_text(attr::kUsername, username); }
  MessageBuilder& add_software(std::string_view software) { return add_text(attr::kSoftware, software); }
  MessageBuilder& add_priority(std::uint32_t priority);
  MessageBuilder& add_use_candidate();
  MessageBuilder& add_ice_controlled(std::uint64_t tie_breaker);
  MessageBuilder& add_ice_controlling(std::uint64_t tie_breaker);
  MessageBuilder& add_error_code(std::uint16_t code, std::string_view reason);
  MessageBuilder& add_unknown_attributes(std::span<const std::uint16_t> types);
  MessageBuilder& add_message_integrity(std::span<const std::uint8_t> key);
  MessageBuilder& add_fingerprint();

  // True when an attribute did not fit the 16-bit length and was cut or left out.
  bool overflowed() const noexcept { return overflowed_; }
  const Bytes& bytes() const noexcept { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  void set_length(std::size_t attribute_bytes);
  const TransactionId txid_;
  Bytes out_;
  bool overflowed_ = false;
};

// The 20-byte Binding Request without attributes.
Bytes binding_request(const TransactionId& transaction_id);

}  // namespace tervin::wan::stun
