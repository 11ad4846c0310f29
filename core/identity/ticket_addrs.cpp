// Socket-address text forms and the address readers of tickets and STUN results.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "identity/ticket.h"
#include "wan/address_rules.h"

namespace tervin::identity {
namespace {

bool same_ip(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::string socket_addr_text(const SocketAddr& addr) { return wan::socket_addr_text(addr); }

bool parse_socket_addr(std::string_view text, SocketAddr& out) {
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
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
        if (v > 0xffffffffu) return false;
      }
      scope = static_cast<std::uint32_t>(v);
      host = host.substr(0, pct);
    }
    std::array<std::uint8_t, 16> bytes{};
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return false;
    out = SocketAddr(asio::ip::address_v6(bytes, scope), port);
    return true;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) return false;
  std::string h(text.substr(0, colon));
  std::array<std::uint8_t, 4> bytes{};
  // inet_pton takes only the dotted-quad form, without leading zeros.
  if (inet_pton(AF_INET, h.c_str(), bytes.data()) != 1) return false;
  out = SocketAddr(asio::ip::address_v4(bytes), port);
  return true;
}

TicketAddrFlags ticket_addr_flags(const TervinTicket& ticket) {
  TicketAddrFlags flags;
  std::vector<SocketAddr> collected;
  for (const SocketAddr& a : ticket.direct_addrs) {
    const auto ip = a.address();
    const wan::AddrClass cls = wan::classify_addr(ip);
    if (cls == wan::AddrClass::GlobalV6) flags.has_global_ipv6 = true;
    if (cls == wan::AddrClass::PublicV4) {
      bool seen = false;
      for (const SocketAddr& c : collected) seen = seen || c == a;
      if (!seen) collected.push_back(a);
    }
  }
  if (collected.empty()) {
    flags.nat_hint = "udp_blocked";
  } else if (collected.size() == 1) {
    flags.nat_hint = "cone";
  } else if (collected.size() >= 3) {
    flags.nat_hint = "symmetric";
  } else {
    // A host binds its peer-to-peer endpoint on the QUIC port + 1 (39482 by default).
    const std::uint16_t expected =
        ticket.lan_quic_port >= 1 && ticket.lan_quic_port <= 65534 ? ticket.lan_quic_port + 1 : 39482;
    bool any = false;
    for (const SocketAddr& c : collected) any = any || c.port() == expected || c.port() == 39482;
    flags.nat_hint = any ? "cone" : "symmetric";
  }
  flags.has_public_ipv4 = !collected.empty();
  return flags;
}

std::vector<SocketAddr> single_addr_for_port(const StunSummary& summary, std::uint16_t port) {
  std::vector<SocketAddr> out = summary.external_addrs;
  if (summary.external_addrs.empty() || !summary.symmetric_nat || port == 0 || port != summary.bound_v4_port) {
    return out;
  }
  const asio::ip::address ip = summary.external_addrs.front().address();
  for (const SocketAddr& a : summary.external_addrs) {
    if (!same_ip(a.address(), ip)) return out;
  }
  asio::ip::address common = ip;
  if (ip.is_v6()) common = asio::ip::address_v6(ip.to_v6().to_bytes(), 0);
  const SocketAddr candidate(common, port);
  for (const SocketAddr& a : summary.external_addrs) {
    if (a == candidate) return out;
  }
  out.push_back(candidate);
  return out;
}

}  // namespace tervin::identity
