#include "wan/address_rules.h"

#include <gtest/gtest.h>

namespace tervin::wan {
namespace {

using asio::ip::make_address;

struct AddrCase {
  const char* addr;
  AddrClass cls;
  bool unusable;
  bool local_scope;
  bool tailscale;
};

// One row per address: the three predicates disagree on purpose (loopback is
// usable but ranks Unusable; the overlay IPv6 range is usable inside fc00::/7).
const AddrCase kAddrCases[] = {
    // addr                     class                 unusable local  tailscale
    {"100.64.0.1",              AddrClass::Overlay,   false,   false, true},
    {"100.127.255.254",         AddrClass::Overlay,   false,   false, true},
    {"100.128.0.1",             AddrClass::PublicV4,  false,   false, false},
    {"127.0.0.1",               AddrClass::Unusable,  false,   true,  false},
    {"169.254.1.1",             AddrClass::Unusable,  true,    true,  false},
    {"0.0.0.0",                 AddrClass::Unusable,  true,    false, false},
    {"0.1.2.3",                 AddrClass::Unusable,  true,    false, false},
    {"172.32.0.1",              AddrClass::PublicV4,  false,   false, false},
    {"172.31.255.1",            AddrClass::PrivateV4, false,   true,  false},
    {"10.1.2.3",                AddrClass::PrivateV4, false,   true,  false},
    {"192.168.5.5",             AddrClass::PrivateV4, false,   true,  false},
    {"8.8.4.4",                 AddrClass::PublicV4,  false,   false, false},
    {"198.18.0.1",              AddrClass::Unusable,  true,    true,  false},
    {"198.19.255.255",          AddrClass::Unusable,  true,    true,  false},
    {"198.20.0.1",              AddrClass::PublicV4,  false,   false, false},
    {"192.0.2.2",               AddrClass::Unusable,  true,    false, false},
    {"198.51.100.9",            AddrClass::Unusable,  true,    false, false},
    {"203.0.113.7",             AddrClass::Unusable,  true,    false, false},
    {"224.0.0.1",               AddrClass::Unusable,  true,    false, false},
    {"255.255.255.255",         AddrClass::Unusable,  true,    false, false},
    {"223.255.255.255",         AddrClass::PublicV4,  false,   false, false},
    {"::ffff:10.0.0.1",         AddrClass::OtherV6,   false,   true,  false},
    {"::ffff:100.64.0.1",       AddrClass::Overlay,   false,   false, true},
    {"::ffff:224.0.0.1",        AddrClass::Unusable,  true,    false, false},
    {"::ffff:8.8.8.8",          AddrClass::OtherV6,   false,   false, false},
    {"2002::1",                 AddrClass::OtherV6,   false,   false, false},
    {"2001::1",                 AddrClass::OtherV6,   false,   false, false},
    {"2001:1::1",               AddrClass::GlobalV6,  false,   false, false},
    {"2a00::1",                 AddrClass::GlobalV6,  false,   false, false},
    {"3fff::1",                 AddrClass::GlobalV6,  false,   false, false},
    {"4000::1",                 AddrClass::OtherV6,   false,   false, false},
    {"2001:db8::1",             AddrClass::Unusable,  true,    false, false},
    {"100::1",                  AddrClass::Unusable,  true,    false, false},
    {"100:0:0:1::1",            AddrClass::OtherV6,   false,   false, false},
    {"fe80::1",                 AddrClass::Unusable,  true,    true,  false},
    {"febf::1",                 AddrClass::Unusable,  true,    true,  false},
    {"fec0::1",                 AddrClass::OtherV6,   false,   false, false},
    {"::1",                     AddrClass::Unusable,  false,   true,  false},
    {"::",                      AddrClass::Unusable,  true,    false, false},
    {"ff02::1",                 AddrClass::Unusable,  true,    false, false},
    {"fd7a:115c:a1e0::1",       AddrClass::Overlay,   false,   true,  true},
    {"fd7a:115c:a1e0::5",       AddrClass::Overlay,   false,   true,  true},
    {"fd7a:115c:a1e1::1",       AddrClass::Unusable,  true,    true,  false},
    {"fd00::1",                 AddrClass::Unusable,  true,    true,  false},
    {"fc00::1",                 AddrClass::Unusable,  true,    true,  false},
    {"fdfe:dcba:9876::1",       AddrClass::Unusable,  true,    true,  false},
};

TEST(AddressRules, PredicatesAndClassOfEachAddress) {
  for (const auto& c : kAddrCases) {
    SCOPED_TRACE(c.addr);
    const auto a = make_address(c.addr);
    EXPECT_EQ(classify_addr(a), c.cls);
    EXPECT_EQ(is_unusable_addr(a), c.unusable);
    EXPECT_EQ(is_local_scope_addr(a), c.local_scope);
    EXPECT_EQ(is_tailscale_addr(a), c.tailscale);
  }
}

TEST(AddressRules, ClassOrderRanksGlobalV6First) {
  EXPECT_LT(static_cast<int>(AddrClass::GlobalV6), static_cast<int>(AddrClass::Overlay));
  EXPECT_LT(static_cast<int>(AddrClass::PublicV4), static_cast<int>(AddrClass::PrivateV4));
  EXPECT_EQ(static_cast<int>(AddrClass::Unusable), 5);
}

TEST(AddressRules, VirtualInterfaceNames) {
  const std::pair<const char*, bool> cases[] = {
      {"WG0", true},      {"wg", true},       {"w", false},        {"", false},
      {"Docker0", true},  {" tun0", false},   {"tun0", true},      {"Ethernet", false},
      {"utun3", true},    {"TAP-Windows", true}, {"ppp0", true},   {"ipsec0", true},
      {"veth1a2b", true}, {"bridge0", true},  {"awdl0", true},     {"llw0", true},
      {"VMnet8", true},   {"eth0", false},    {"tailscale0", false}, {"Wi-Fi", false},
  };
  for (const auto& [name, virt] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_virtual_interface_name(name), virt);
  }
}

TEST(AddressRules, SocketAddressText) {
  EXPECT_EQ(socket_addr_text({make_address("10.0.0.2"), 4433}), "10.0.0.2:4433");
  EXPECT_EQ(socket_addr_text({make_address("2a00::1"), 53}), "[2a00::1]:53");
  EXPECT_EQ(socket_addr_text({make_address("::ffff:1.2.3.4"), 7}), "[::ffff:1.2.3.4]:7");
  // Scope 1 is the loopback interface: its number is written, never its name.
  const asio::ip::address_v6 scoped(asio::ip::make_address_v6("fe80::1").to_bytes(), 1);
  EXPECT_EQ(socket_addr_text({scoped, 9}), "[fe80::1%1]:9");
}

}  // namespace
}  // namespace tervin::wan
