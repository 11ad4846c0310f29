// The address readers of tickets and STUN results.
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

}  // namespace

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
