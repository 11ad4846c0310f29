/*
 * Sorts IP addresses into scopes (overlay, local, public, unusable) by prefix tests, and converts
 * socket addresses to and from text. IPv4 is tested as a 32-bit number with the first octet in the
 * top bits, IPv6 as 16 bytes in network order. The public predicates look through IPv4-mapped IPv6
 * addresses, but classify_addr does so only for some of its answers. The predicates overlap, so
 * the order in which they are asked decides the result.
 */
#include "wan/address_rules.h"

#include <arpa/inet.h>

#include <array>

#include "text/ascii.h"

namespace tervin::wan {
namespace {

using V6Bytes = asio::ip::address_v6::bytes_type;

bool in_v4(std::uint32_t ip, std::uint32_t net, int prefix) noexcept {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Compares whole bytes first, then the leftover high bits of the next byte. A prefix of 48
// compares six bytes and ends at the zero check, which also stops a prefix of 128 from reading
// past the array.
bool in_v6(const V6Bytes& b, std::array<std::uint8_t, 16> net, int prefix) noexcept {
  int i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (b[i] != net[i]) return false;
  }
  if (prefix == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - prefix));
  return (b[i] & mask) == (net[i] & mask);
}

// Bytes not listed are zero. The prefix length is given at each call, so those zeros count when it
// reaches them: kDiscardV6 with 64 also requires bytes 2 to 7 to be zero.
constexpr std::array<std::uint8_t, 16> kOverlayV6{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
constexpr std::array<std::uint8_t, 16> kTunMarkerV6{0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76};
constexpr std::array<std::uint8_t, 16> kDocV6{0x20, 0x01, 0x0d, 0xb8};
constexpr std::array<std::uint8_t, 16> kDiscardV6{0x01, 0x00};
constexpr std::array<std::uint8_t, 16> k6to4{0x20, 0x02};
constexpr std::array<std::uint8_t, 16> kTeredo{0x20, 0x01, 0x00, 0x00};

bool is_overlay_v4(std::uint32_t ip) noexcept { return in_v4(ip, v4(100, 64, 0, 0), 10); }
bool is_private_v4(std::uint32_t ip) noexcept {
  return in_v4(ip, v4(10, 0, 0, 0), 8) || in_v4(ip, v4(172, 16, 0, 0), 12) ||
         in_v4(ip, v4(192, 168, 0, 0), 16);
}
bool is_benchmark_v4(std::uint32_t ip) noexcept { return in_v4(ip, v4(198, 18, 0, 0), 15); }
bool is_link_local_v4(std::uint32_t ip) noexcept { return in_v4(ip, v4(169, 254, 0, 0), 16); }
bool is_loopback_v4(std::uint32_t ip) noexcept { return (ip >> 24) == 127; }

bool is_unspecified_v6(const V6Bytes& b) noexcept {
  for (auto x : b) {
    if (x != 0) return false;
  }
  return true;
}
bool is_loopback_v6(const V6Bytes& b) noexcept {
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}
// fe80::/10: the second byte needs its top two bits to be 10, so fe80 to febf match.
bool is_link_local_v6(const V6Bytes& b) noexcept { return b[0] == 0xfe && (b[1] & 0xc0) == 0x80; }
// fc00::/7: the mask drops the lowest bit, so both fc and fd match.
bool is_unique_local_v6(const V6Bytes& b) noexcept { return (b[0] & 0xfe) == 0xfc; }

bool is_mapped(const asio::ip::address_v6& a) noexcept { return a.is_v4_mapped(); }
// The conversion throws for an address that is not mapped, so callers check is_mapped first;
// several of them are noexcept, where a throw would end the process.
std::uint32_t mapped_v4(const asio::ip::address_v6& a) {
  return asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_uint();
}

// Loopback and private addresses are not unusable by this test. The bound of 224 takes in
// multicast, the reserved block and broadcast.
bool unusable_v4(std::uint32_t ip) noexcept {
  const unsigned a = ip >> 24;
  return ip == 0 || a == 0 || a >= 224 || is_link_local_v4(ip) ||
         in_v4(ip, v4(192, 0, 2, 0), 24) || in_v4(ip, v4(198, 51, 100, 0), 24) ||
         in_v4(ip, v4(203, 0, 113, 0), 24) || is_benchmark_v4(ip);
}

bool local_scope_v4(std::uint32_t ip) noexcept {
  return is_private_v4(ip) || is_loopback_v4(ip) || is_link_local_v4(ip) || is_benchmark_v4(ip);
}

// Takes decimal digits only, so signs and spaces fail; 0 and leading zeros pass. `port` is written
// only on success.
bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps v at 655359 or less, so a long run of digits cannot overflow
    // it.
    if (v > 65535) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

bool is_unusable_addr(const asio::ip::address& addr) noexcept {
  if (addr.is_v4()) return unusable_v4(addr.to_v4().to_uint());
  const auto v6 = addr.to_v6();
  if (is_mapped(v6)) return unusable_v4(mapped_v4(v6));
  const auto b = v6.to_bytes();
  // The overlay range starts with fd, so without this early exit the unique local test below would
  // reject it.
  if (in_v6(b, kOverlayV6, 48)) return false;
  return b[0] == 0xff || is_link_local_v6(b) || is_unspecified_v6(b) || in_v6(b, kDocV6, 32) ||
         in_v6(b, kDiscardV6, 64) || in_v6(b, kTunMarkerV6, 48) || is_unique_local_v6(b);
}

// True for overlay IPv6 addresses too, as they are unique local, but false for overlay IPv4 ones.
// Callers that tell the two apart must ask is_tailscale_addr first.
bool is_local_scope_addr(const asio::ip::address& addr) noexcept {
  if (addr.is_v4()) return local_scope_v4(addr.to_v4().to_uint());
  const auto v6 = addr.to_v6();
  if (is_mapped(v6)) return local_scope_v4(mapped_v4(v6));
  const auto b = v6.to_bytes();
  return is_loopback_v6(b) || is_link_local_v6(b) || is_unique_local_v6(b);
}

asio::ip::address unmapped(const asio::ip::address& addr) {
  if (addr.is_v6() && is_mapped(addr.to_v6())) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

bool is_tailscale_addr(const asio::ip::address& addr) noexcept {
  if (addr.is_v4()) return is_overlay_v4(addr.to_v4().to_uint());
  const auto v6 = addr.to_v6();
  if (is_mapped(v6)) return is_overlay_v4(mapped_v4(v6));
  return in_v6(v6.to_bytes(), kOverlayV6, 48);
}

AddrClass classify_addr(const asio::ip::address& addr) noexcept {
  // Runs first so that the ranges below need not exclude documentation, multicast or non-overlay
  // unique local addresses again.
  if (is_unusable_addr(addr)) return AddrClass::Unusable;
  if (addr.is_v4()) {
    const std::uint32_t ip = addr.to_v4().to_uint();
    if (is_overlay_v4(ip)) return AddrClass::Overlay;
    if (is_loopback_v4(ip) || is_link_local_v4(ip) || ip == 0) return AddrClass::Unusable;
    if (is_private_v4(ip)) return AddrClass::PrivateV4;
    return AddrClass::PublicV4;
  }
  const auto v6 = addr.to_v6();
  // Other mapped addresses are judged as plain IPv6 below (they fall outside
  // 2000::/3 and end as OtherV6).
  if (is_mapped(v6) && is_overlay_v4(mapped_v4(v6))) return AddrClass::Overlay;
  const auto b = v6.to_bytes();
  if (in_v6(b, kOverlayV6, 48)) return AddrClass::Overlay;
  if (is_link_local_v6(b) || is_unspecified_v6(b) || is_loopback_v6(b)) return AddrClass::Unusable;
  // Keeps 2000::/3, whose top three bits are 001: first bytes 0x20 to 0x3f.
  if ((b[0] & 0xe0) != 0x20) return AddrClass::OtherV6;
  // Both tunnel ranges lie inside 2000::/3 and must be taken out before the rest counts as global.
  if (in_v6(b, k6to4, 16) || in_v6(b, kTeredo, 32)) return AddrClass::OtherV6;
  return AddrClass::GlobalV6;
}

// Matches by prefix, so utun3 and wg0 count as virtual, and so does any longer name that merely
// begins with an entry.
bool is_virtual_interface_name(std::string_view name) noexcept {
  if (name.size() < 2) return false;
  static constexpr std::string_view kPrefixes[] = {"utun",   "tun",  "tap",    "ppp",
                                                   "wg",     "ipsec", "docker", "veth",
                                                   "bridge", "awdl", "llw",    "vmnet"};
  for (std::string_view p : kPrefixes) {
    if (text::ascii_istarts_with(name, p)) return true;
  }
  return false;
}

std::string socket_addr_text(const asio::ip::udp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string port = std::to_string(ep.port());
  if (addr.is_v4()) return addr.to_string() + ":" + port;
  // A scope id is written as its number (asio would print an interface name),
  // the form socket-address parsers read back.
  const auto v6 = addr.to_v6();
  // Rebuilding from the bytes alone drops the scope, which is then appended as a number: fe80::1
  // with scope 4 and port 443 gives [fe80::1%4]:443.
  std::string text = asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return "[" + text + "]:" + port;
}

// Reads the forms socket_addr_text writes: brackets mean IPv6, anything else must be IPv4. Host
// names are not resolved, and `out` is left alone on failure.
bool parse_socket_addr(std::string_view text, asio::ip::udp::endpoint& out) {
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The size test comes before the index, so "[::1]" fails without reading past the end.
    // "[::1]:" gets through to parse_port, which refuses the empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    if (!parse_port(text.substr(close + 2), port)) return false;
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    std::size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      std::string_view s = host.substr(pct + 1);
      if (s.empty()) return false;
      std::uint64_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // The scope must fit 32 bits; stopping at the first excess digit also keeps the 64-bit sum
        // from overflowing. An interface name such as %en0 has already failed the digit test.
        if (v > 0xffffffffu) return false;
      }
      scope = static_cast<std::uint32_t>(v);
      host = host.substr(0, pct);
    }
    std::array<std::uint8_t, 16> bytes{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return false;
    out = asio::ip::udp::endpoint(asio::ip::address_v6(bytes, scope), port);
    return true;
  }
  // Splits at the last colon, so an unbracketed "::1:80" leaves the host "::1", which the IPv4
  // parser refuses.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) return false;
  std::string h(text.substr(0, colon));
  std::array<std::uint8_t, 4> bytes{};
  // inet_pton takes only the dotted-quad form, without leading zeros.
  if (inet_pton(AF_INET, h.c_str(), bytes.data()) != 1) return false;
  out = asio::ip::udp::endpoint(asio::ip::address_v4(bytes), port);
  return true;
}

}  // namespace tervin::wan
