/*
 * Table tests for the address side of tickets: parsing and printing socket addresses, deriving a
 * NAT hint and address flags from a ticket's direct addresses, and adding one guessed address for
 * a symmetric NAT. The tables write addresses as text, and sa() turns them into values through the
 * same parser that the first test checks. A parser fault can therefore show up in the later tests
 * as well.
 */
#include <gtest/gtest.h>

#include "identity/ticket.h"
#include "wan/address_rules.h"

namespace tervin::identity {
namespace {

SocketAddr sa(const std::string& text) {
  SocketAddr out;
  EXPECT_TRUE(wan::parse_socket_addr(text, out)) << text;
  return out;
}

TEST(SocketAddrText, ParseAndFormat) {
  // Printing lowers hex digits, keeps a numeric scope and leaves an IPv4-mapped address in its
  // IPv6 form. Ports must fit 16 bits, so 65535 passes and 65536 fails. Signs, leading zeros,
  // spaces and host names are refused, and IPv6 needs brackets.
  struct Case {
    std::string text;
    bool ok;
    std::string canonical;
  } cases[] = {
      {"1.2.3.4:5", true, "1.2.3.4:5"},
      {"[::1]:443", true, "[::1]:443"},
      {"[2001:DB8::1]:80", true, "[2001:db8::1]:80"},
      {"[fe80::1%3]:9", true, "[fe80::1%3]:9"},
      {"[::ffff:1.2.3.4]:7", true, "[::ffff:1.2.3.4]:7"},
      {"1.2.3.4:65535", true, "1.2.3.4:65535"},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:", false, ""},
      {"::1:80", false, ""},
      {"[::1]80", false, ""},
      {"01.2.3.4:5", false, ""},
      {"host:80", false, ""},
      {"1.2.3.4:+80", false, ""},
      {" 1.2.3.4:80", false, ""},
  };
  for (const auto& c : cases) {
    SocketAddr a;
    ASSERT_EQ(wan::parse_socket_addr(c.text, a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(wan::socket_addr_text(a), c.canonical);
    }
  }
}

TervinTicket with_addrs(std::vector<std::string> addrs, std::uint16_t lan_port = 0) {
  TervinTicket t;
  t.endpoint_id = std::string(64, 'a');
  t.lan_quic_port = lan_port;
  for (auto& a : addrs) t.direct_addrs.push_back(sa(a));
  return t;
}

TEST(TicketAddrFlags, Table) {
  struct Case {
    std::vector<std::string> addrs;
    std::uint16_t lan_port;
    std::string hint;
    bool v6, v4;
  } cases[] = {
      {{}, 0, "udp_blocked", false, false},
      {{"192.168.1.2:5000", "10.0.0.1:1", "100.64.0.1:2", "127.0.0.1:3"}, 0, "udp_blocked", false, false},
      {{"203.0.113.7:9", "198.18.0.1:1", "169.254.1.1:1", "0.0.0.0:1", "224.0.0.1:1"}, 0, "udp_blocked", false, false},
      {{"8.8.8.8:1000"}, 0, "cone", false, true},
      {{"8.8.8.8:1000", "9.9.9.9:2000"}, 0, "symmetric", false, true},
      {{"8.8.8.8:1000", "9.9.9.9:5001"}, 5000, "cone", false, true},   // expected port = lan + 1
      {{"8.8.8.8:5001", "9.9.9.9:1000"}, 5000, "cone", false, true},
      {{"8.8.8.8:1000", "9.9.9.9:39482"}, 5000, "cone", false, true},  // the default port always counts
      {{"8.8.8.8:1000", "9.9.9.9:1"}, 65535, "symmetric", false, true},
      {{"8.8.8.8:1000", "9.9.9.9:39482"}, 65535, "cone", false, true},
      {{"8.8.8.8:1000", "8.8.8.8:1000"}, 0, "cone", false, true},      // the same address counts once
      {{"8.8.8.8:1", "8.8.8.8:2", "8.8.8.8:3"}, 0, "symmetric", false, true},
      {{"172.32.0.1:1", "100.128.0.1:2", "8.8.8.8:39482"}, 0, "symmetric", false, true},
      {{"[2a00::1]:5"}, 0, "udp_blocked", true, false},
      {{"[2002::1]:5", "[2001::1]:5", "[2001:db8::1]:5", "[fd7a:115c:a1e0::1]:5", "[::ffff:8.8.8.8]:5"}, 0,
       "udp_blocked", false, false},
      {{"[2600::1]:5", "1.1.1.1:7"}, 0, "cone", true, true},
  };
  for (const auto& c : cases) {
    auto f = ticket_addr_flags(with_addrs(c.addrs, c.lan_port));
    std::string label = c.addrs.empty() ? "(none)" : c.addrs.front();
    EXPECT_EQ(f.nat_hint, c.hint) << label;
    EXPECT_EQ(f.has_global_ipv6, c.v6) << label;
    EXPECT_EQ(f.has_public_ipv4, c.v4) << label;
  }
}

// Comparing text makes a failure readable, and keeping the order means the tables also check that
// the guess comes last.
std::vector<std::string> texts(const std::vector<SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (auto& a : addrs) out.push_back(wan::socket_addr_text(a));
  return out;
}

TEST(SingleAddrForPort, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V mapped;
    std::uint16_t local;
    bool differs;
    std::uint16_t port;
    V expected;
  } cases[] = {
      {{"8.8.8.8:1000", "8.8.8.8:1001"}, 4000, true, 4000, {"8.8.8.8:1000", "8.8.8.8:1001", "8.8.8.8:4000"}},
      {{"8.8.8.8:1000", "8.8.8.8:4000"}, 4000, true, 4000, {"8.8.8.8:1000", "8.8.8.8:4000"}},  // already listed
      {{"8.8.8.8:1000", "8.8.8.8:1001"}, 4000, false, 4000, {"8.8.8.8:1000", "8.8.8.8:1001"}},  // not symmetric
      {{"8.8.8.8:1000", "8.8.8.8:1001"}, 4000, true, 0, {"8.8.8.8:1000", "8.8.8.8:1001"}},      // port 0
      {{"8.8.8.8:1000", "8.8.8.8:1001"}, 4000, true, 4001, {"8.8.8.8:1000", "8.8.8.8:1001"}},   // not the probe port
      {{"8.8.8.8:1000", "9.9.9.9:1001"}, 4000, true, 4000, {"8.8.8.8:1000", "9.9.9.9:1001"}},   // IPs differ
      {{"8.8.8.8:1000", "[::ffff:8.8.8.8]:1001"}, 4000, true, 4000, {"8.8.8.8:1000", "[::ffff:8.8.8.8]:1001"}},
      {{}, 4000, true, 4000, {}},
      {{"[2a00::1]:1", "[2a00::1]:2"}, 4000, true, 4000, {"[2a00::1]:1", "[2a00::1]:2", "[2a00::1]:4000"}},
      {{"[fe80::1%2]:1", "[fe80::1%2]:2"}, 4000, true, 4000, {"[fe80::1%2]:1", "[fe80::1%2]:2", "[fe80::1]:4000"}},
  };
  for (const auto& c : cases) {
    StunSummary s;
    for (auto& m : c.mapped) s.external_addrs.push_back(sa(m));
    s.bound_v4_port = c.local;
    s.symmetric_nat = c.differs;
    EXPECT_EQ(texts(single_addr_for_port(s, c.port)), c.expected) << (c.mapped.empty() ? "" : c.mapped[0]);
  }
}

}  // namespace
}  // namespace tervin::identity
