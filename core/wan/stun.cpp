/*
 * Reads and writes STUN messages as bytes in network order. Parsing checks the header, walks the
 * attributes and records them as views into the datagram, along with the positions of the
 * integrity and fingerprint attributes; the accessors and the verify functions then work from
 * those records. Building goes the other way, appending padded attributes to one buffer and
 * rewriting the header length after each. Both directions share the address, HMAC and CRC helpers,
 * and both seals are computed over a header length that already counts the sealing attribute.
 */
#include "wan/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "identity/crypto.h"

namespace tervin::wan::stun {
namespace {

// Shifts combine the bytes, so the result does not depend on host byte order or alignment. Nothing
// here checks bounds; callers must have made sure that the bytes exist.
std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t get64(const std::uint8_t* p) noexcept { return (std::uint64_t{get32(p)} << 32) | get32(p + 4); }

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void put64(Bytes& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
void store16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Rounds up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, and 8 stays 8.
constexpr std::size_t padded(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

// The 16-byte XOR key of IPv6 addresses: cookie followed by the transaction id.
std::array<std::uint8_t, 16> xor_key(const TransactionId& txid) noexcept {
  // The cookie is laid out in wire order. IPv4 addresses use just these first four bytes, so the
  // transaction id affects IPv6 alone.
  std::array<std::uint8_t, 16> k{};
  k[0] = 0x21;
  k[1] = 0x12;
  k[2] = 0xA4;
  k[3] = 0x42;
  std::copy(txid.begin(), txid.end(), k.begin() + 4);
  return k;
}

// Without a transaction id the XOR steps leave the bytes as they are, so one path serves both the
// plain and the XOR form.
std::optional<asio::ip::udp::endpoint> decode_address_impl(std::span<const std::uint8_t> v, const TransactionId* txid) {
  // 8 is 1 reserved byte, 1 family byte, 2 port bytes and 4 IPv4 address bytes. The IPv6 branch
  // reads further and asks for its own 20.
  if (v.size() < 8) return std::nullopt;
  std::uint16_t port = get16(v.data() + 2);
  const std::uint8_t family = v[1];
  std::array<std::uint8_t, 16> key{};
  if (txid) {
    // 0x2112 is the upper half of the magic cookie. A wire port of 0x1234 decodes to 0x3326.
    port ^= 0x2112;
    key = xor_key(*txid);
  }
  if (family == 1) {
    asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ key[i]);
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (family == 2 && v.size() >= 20) {
    asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ key[i]);
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

// Mirrors decode_address_impl: 8 bytes for IPv4, 20 for IPv6, and XOR with the same transaction id
// restores the endpoint.
Bytes encode_address_impl(const asio::ip::udp::endpoint& ep, const TransactionId* txid) {
  Bytes out;
  std::array<std::uint8_t, 16> key{};
  std::uint16_t port = ep.port();
  if (txid) {
    port ^= 0x2112;
    key = xor_key(*txid);
  }
  out.push_back(0);
  const auto addr = ep.address();
  // IPv4-mapped IPv6 (from dual-stack sockets) is reported as the IPv4 address it is.
  const bool v4 = addr.is_v4() || addr.to_v6().is_v4_mapped();
  out.push_back(v4 ? 1 : 2);
  put16(out, port);
  if (v4) {
    const auto b = addr.is_v4() ? addr.to_v4().to_bytes()
                                : asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(b[i] ^ key[i]));
  } else {
    const auto b = addr.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(b[i] ^ key[i]));
  }
  return out;
}

// Runs each byte value through eight steps of the reflected CRC-32 polynomial, so that crc32 needs
// one lookup per input byte.
std::array<std::uint32_t, 256> make_crc_table() noexcept {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// HMAC-SHA1 of `prefix` whose header length field is replaced by `length`.
bool hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix, std::uint16_t length,
               std::uint8_t (&out)[kIntegritySize]) {
  // The header is copied so that the replaced length reaches the MAC without changing the caller's
  // bytes. `prefix` must hold at least the 20 header bytes, or the size subtraction below would
  // wrap.
  std::uint8_t head[kHeaderSize];
  std::copy_n(prefix.data(), kHeaderSize, head);
  store16(head + 2, length);
  static const std::uint8_t kEmpty = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  std::size_t n = 0;
  // An empty span may have a null data pointer, and OpenSSL takes a null key as "no key given"
  // rather than as a key of length 0, hence the pointer to a real byte.
  const bool ok = ctx && EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, head, kHeaderSize) == 1 &&
                  EVP_MAC_update(ctx, prefix.data() + kHeaderSize, prefix.size() - kHeaderSize) == 1 &&
                  EVP_MAC_final(ctx, out, &n, kIntegritySize) == 1 && n == kIntegritySize;
  // Both free functions accept null, so a failed fetch or context creation needs no branch of its
  // own.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

Result<Message> fail(std::string_view what) { return CoreError::protocol("STUN: " + std::string(what)); }

}  // namespace

TransactionId random_transaction_id() {
  TransactionId id{};
  identity::system_random().fill(id);
  return id;
}

std::optional<Header> read_header(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.type = get16(bytes.data());
  h.length = get16(bytes.data() + 2);
  h.cookie = get32(bytes.data() + 4);
  std::copy_n(bytes.data() + 8, 12, h.transaction_id.begin());
  return h;
}

bool looks_like_stun(std::span<const std::uint8_t> datagram) noexcept {
  auto h = read_header(datagram);
  // Bytes after the message are tolerated here, whereas parse_message wants the datagram to end
  // exactly with it. A true result therefore does not mean that parsing will succeed.
  return h && (h->type & 0xC000) == 0 && h->cookie == kMagicCookie && h->length % 4 == 0 &&
         kHeaderSize + h->length <= datagram.size();
}

AttributeWalk walk_attributes(std::span<const std::uint8_t> section, std::size_t base_offset) {
  AttributeWalk w;
  std::size_t pos = 0;
  while (pos + 4 <= section.size()) {
    const std::uint16_t type = get16(section.data() + pos);
    const std::size_t n = get16(section.data() + pos + 2);
    // The loop condition guarantees pos + 4 <= size, so this subtraction cannot wrap.
    if (n > section.size() - pos - 4) return w;  // value runs past the end
    // The base offset makes positions relative to the message start; the verify functions use them
    // directly as the number of bytes to cover.
    w.attributes.push_back({type, section.subspan(pos + 4, n), base_offset + pos});
    pos += 4 + padded(n);
  }
  // Padding cut off at the end pushes pos past the section: a 5-byte value in a 9-byte section
  // moves pos to 12, not 9. One to three stray bytes leave pos short of the end. Both count as
  // incomplete.
  w.complete = pos == section.size();
  return w;
}

std::optional<asio::ip::udp::endpoint> decode_address(std::span<const std::uint8_t> value) {
  return decode_address_impl(value, nullptr);
}
std::optional<asio::ip::udp::endpoint> decode_xor_address(std::span<const std::uint8_t> value,
                                                          const TransactionId& transaction_id) {
  return decode_address_impl(value, &transaction_id);
}
Bytes encode_address(const asio::ip::udp::endpoint& ep) { return encode_address_impl(ep, nullptr); }
Bytes encode_xor_address(const asio::ip::udp::endpoint& ep, const TransactionId& transaction_id) {
  return encode_address_impl(ep, &transaction_id);
}

Result<Message> parse_message(std::span<const std::uint8_t> datagram) {
  auto h = read_header(datagram);
  if (!h) return fail("shorter than the 20-byte header");
  if (h->type & 0xC000) return fail("not a STUN message (leading bits set)");
  if (h->cookie != kMagicCookie) return fail("wrong magic cookie");
  if (h->length % 4 != 0) return fail("length not a multiple of 4");
  if (kHeaderSize + h->length != datagram.size()) return fail("length does not match the datagram");
  Message m;
  m.header_ = *h;
  m.bytes_ = datagram;
  auto walk = walk_attributes(datagram.subspan(kHeaderSize));
  if (!walk.complete) return fail("truncated attribute");
  m.attributes_.reserve(walk.attributes.size());
  for (const Attribute& a : walk.attributes) {
    // Tested before the skip below, so even an attribute that would otherwise be ignored after
    // MESSAGE-INTEGRITY is an error once FINGERPRINT has been seen.
    if (m.fingerprint_ != Message::kNone) return fail("attribute after FINGERPRINT");
    if (a.type == attr::kFingerprint) {
      if (a.value.size() != 4) return fail("FINGERPRINT of wrong size");
      // The size before the push_back below is the index this attribute will get. Dropped
      // attributes are not stored and so do not shift it.
      m.fingerprint_ = m.attributes_.size();
    } else if (m.integrity_ != Message::kNone) {
      // A second MESSAGE-INTEGRITY also lands here, so the first one is the one that gets
      // verified.
      continue;  // only FINGERPRINT may follow MESSAGE-INTEGRITY; the rest is ignored
    } else if (a.type == attr::kMessageIntegrity) {
      if (a.value.size() != kIntegritySize) return fail("MESSAGE-INTEGRITY of wrong size");
      m.integrity_ = m.attributes_.size();
    }
    m.attributes_.push_back(a);
  }
  return m;
}

const Attribute* Message::find(std::uint16_t type) const noexcept {
  for (const Attribute& a : attributes_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<asio::ip::udp::endpoint> Message::xor_mapped_address() const {
  // The type is the outer loop, so a decodable 0x0020 wins even when an 0x8020 stands earlier in
  // the message. A value that does not decode is passed over for the next of its type.
  for (std::uint16_t t : {attr::kXorMappedAddress, attr::kXorMappedAddressOld}) {
    for (const Attribute& a : attributes_) {
      if (a.type != t) continue;
      if (auto ep = decode_xor_address(a.value, header_.transaction_id)) return ep;
    }
  }
  return std::nullopt;
}

std::optional<asio::ip::udp::endpoint> Message::mapped_address() const {
  for (const Attribute& a : attributes_) {
    if (a.type != attr::kMappedAddress) continue;
    if (auto ep = decode_address(a.value)) return ep;
  }
  return std::nullopt;
}

std::optional<std::string_view> Message::username() const {
  const Attribute* a = find(attr::kUsername);
  if (!a) return std::nullopt;
  // The view points into the parsed datagram and has no terminating zero; its text is not checked
  // for valid UTF-8.
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<std::string_view> Message::software() const {
  const Attribute* a = find(attr::kSoftware);
  if (!a) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<std::uint32_t> Message::priority() const {
  const Attribute* a = find(attr::kPriority);
  // Only the first PRIORITY is looked at: one of the wrong size gives nothing, even when a
  // well-formed one follows.
  if (!a || a->value.size() != 4) return std::nullopt;
  return get32(a->value.data());
}

std::optional<std::uint64_t> Message::ice_controlled() const {
  const Attribute* a = find(attr::kIceControlled);
  if (!a || a->value.size() != 8) return std::nullopt;
  return get64(a->value.data());
}

std::optional<std::uint64_t> Message::ice_controlling() const {
  const Attribute* a = find(attr::kIceControlling);
  if (!a || a->value.size() != 8) return std::nullopt;
  return get64(a->value.data());
}

std::optional<ErrorCode> Message::error_code() const {
  const Attribute* a = find(attr::kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // The hundreds digit sits in the low three bits of the third byte and the rest in the fourth: 4
  // and 20 give 420.
  const unsigned cls = a->value[2] & 0x07;
  const unsigned number = a->value[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  ErrorCode e;
  e.code = static_cast<std::uint16_t>(cls * 100 + number);
  e.reason.assign(reinterpret_cast<const char*>(a->value.data() + 4), a->value.size() - 4);
  return e;
}

std::vector<std::uint16_t> Message::unknown_required(std::span<const std::uint16_t> known) const {
  std::vector<std::uint16_t> out;
  for (const Attribute& a : attributes_) {
    if (a.type >= 0x8000) continue;
    if (std::find(known.begin(), known.end(), a.type) != known.end()) continue;
    // Each type is reported once, in order of first appearance. Attributes dropped by
    // parse_message are not seen here.
    if (std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
  }
  return out;
}

bool verify_message_integrity(const Message& message, std::span<const std::uint8_t> key) {
  if (message.integrity_ == Message::kNone) return false;
  const Attribute& a = message.attributes_[message.integrity_];
  // The length covers everything up to the end of MESSAGE-INTEGRITY.
  const std::size_t end = a.offset + 4 + kIntegritySize;
  std::uint8_t mac[kIntegritySize];
  // With the attribute at offset 48, the HMAC covers bytes 0 to 47 and a length of 48 + 24 - 20 =
  // 52. If a FINGERPRINT follows, the received header says 60, which is why the length has to be
  // replaced.
  if (!hmac_sha1(key, message.bytes_.first(a.offset), static_cast<std::uint16_t>(end - kHeaderSize), mac)) {
    return false;
  }
  // parse_message has already required 20 value bytes, so the comparison stays inside the
  // attribute.
  return CRYPTO_memcmp(mac, a.value.data(), kIntegritySize) == 0;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  // Built on the first call and shared afterwards; the language makes this initialization
  // thread-safe.
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  // The final inversion undoes the starting value for empty input, which gives 0. The ASCII digits
  // "123456789" give 0xCBF43926.
  return c ^ 0xFFFFFFFFu;
}

bool verify_fingerprint(const Message& message) {
  if (message.fingerprint_ == Message::kNone) return false;
  const Attribute& a = message.attributes_[message.fingerprint_];
  // FINGERPRINT is last, so the header's length already counts it.
  return (crc32(message.bytes_.first(a.offset)) ^ kFingerprintXor) == get32(a.value.data());
}

MessageBuilder::MessageBuilder(std::uint16_t type, const TransactionId& transaction_id) : txid_(transaction_id) {
  out_.reserve(128);
  // Masking keeps the top two bits zero, without which parse_message would reject the message.
  put16(out_, static_cast<std::uint16_t>(type & 0x3FFF));
  // Stays 0 for a message without attributes; set_length overwrites these two bytes, at offset 2,
  // once something is added.
  put16(out_, 0);
  put32(out_, kMagicCookie);
  out_.insert(out_.end(), txid_.begin(), txid_.end());
}

void MessageBuilder::set_length(std::size_t attribute_bytes) {
  store16(out_.data() + 2, static_cast<std::uint16_t>(attribute_bytes));
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  // The 16-bit length field bounds the message: what does not fit is cut and noted.
  const std::size_t room = 0xFFFC - (out_.size() - kHeaderSize);
  if (room < 4) {
    overflowed_ = true;
    return *this;
  }
  // 0xFFFC is the largest multiple of 4 that 16 bits hold, and the buffer grows in multiples of 4,
  // so `room` is one too. A cut value thus still fits together with its padding.
  const std::size_t n = std::min(value.size(), room - 4);
  if (n < value.size()) overflowed_ = true;
  put16(out_, type);
  // The length written is that of the value without padding, as walk_attributes expects: 5 is
  // stored for a 5-byte value, though 8 bytes follow.
  put16(out_, static_cast<std::uint16_t>(n));
  out_.insert(out_.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
  out_.resize(out_.size() + (padded(n) - n), 0);
  set_length(out_.size() - kHeaderSize);
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t type, std::string_view value) {
  return add(type, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

MessageBuilder& MessageBuilder::add_mapped_address(const asio::ip::udp::endpoint& ep) {
  return add(attr::kMappedAddress, encode_address(ep));
}

MessageBuilder& MessageBuilder::add_xor_mapped_address(const asio::ip::udp::endpoint& ep, std::uint16_t type) {
  return add(type, encode_xor_address(ep, txid_));
}

MessageBuilder& MessageBuilder::add_priority(std::uint32_t priority) {
  Bytes v;
  put32(v, priority);
  return add(attr::kPriority, v);
}

// Presence alone is the signal, so the value is empty and the reader only looks for the type.
MessageBuilder& MessageBuilder::add_use_candidate() { return add(attr::kUseCandidate, {}); }

MessageBuilder& MessageBuilder::add_ice_controlled(std::uint64_t tie_breaker) {
  Bytes v;
  put64(v, tie_breaker);
  return add(attr::kIceControlled, v);
}

MessageBuilder& MessageBuilder::add_ice_controlling(std::uint64_t tie_breaker) {
  Bytes v;
  put64(v, tie_breaker);
  return add(attr::kIceControlling, v);
}

MessageBuilder& MessageBuilder::add_error_code(std::uint16_t code, std::string_view reason) {
  // The code is split as error_code reads it: 420 becomes 4 and 20.
  Bytes v{0, 0, static_cast<std::uint8_t>((code / 100) & 0x07), static_cast<std::uint8_t>(code % 100)};
  // The reason phrase is at most 763 bytes; a longer one is cut before a UTF-8 lead byte.
  std::size_t n = std::min<std::size_t>(reason.size(), 763);
  if (n < reason.size()) {
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  }
  v.insert(v.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(n));
  return add(attr::kErrorCode, v);
}

MessageBuilder& MessageBuilder::add_unknown_attributes(std::span<const std::uint16_t> types) {
  Bytes v;
  // Two bytes per type. Three types make a 6-byte value, and add appends 2 bytes of padding.
  for (std::uint16_t t : types) put16(v, t);
  return add(attr::kUnknownAttributes, v);
}

MessageBuilder& MessageBuilder::add_message_integrity(std::span<const std::uint8_t> key) {
  const std::size_t start = out_.size();
  std::uint8_t mac[kIntegritySize] = {};
  // The length during the HMAC already counts the integrity attribute itself.
  if (!hmac_sha1(key, out_, static_cast<std::uint16_t>(start + 4 + kIntegritySize - kHeaderSize), mac)) {
    std::fill(std::begin(mac), std::end(mac), 0);  // a zero value fails every check, as it should
  }
  // When the attribute fits, add stores the same length in the header that the HMAC has just
  // counted.
  return add(attr::kMessageIntegrity, mac);
}

MessageBuilder& MessageBuilder::add_fingerprint() {
  // The CRC runs over the buffer itself, so the length must be raised first: 4 bytes of attribute
  // header plus 4 of value. For a bare 20-byte header it becomes 8. Setting it after the CRC would
  // make verify_fingerprint fail.
  set_length(out_.size() + 8 - kHeaderSize);
  Bytes v;
  put32(v, crc32(out_) ^ kFingerprintXor);
  return add(attr::kFingerprint, v);
}

Bytes binding_request(const TransactionId& transaction_id) {
  return MessageBuilder(kBindingRequest, transaction_id).take();
}

}  // namespace tervin::wan::stun
