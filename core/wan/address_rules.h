// Address rules shared by every module that filters, announces or dials
// addresses: the overlay-network (Tailscale) ranges, which addresses may carry
// a direct path, which only make sense inside the local network, the class
// used to rank addresses, and the adapter names that belong to virtual or
// tunnel adapters. All pure functions over values; no system calls.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tervin::wan {

// The numeric order ranks addresses: lower is preferred when sorting.
enum class AddrClass : std::uint8_t {
  GlobalV6 = 0,   // global unicast IPv6 other than 6to4 and Teredo
  Overlay = 1,    // 100.64.0.0/10, fd7a:115c:a1e0::/48 (and IPv4-mapped 100.64.0.0/10)
  PublicV4 = 2,   // any other IPv4
  PrivateV4 = 3,  // 10/8, 172.16/12, 192.168/16
  OtherV6 = 4,    // usable IPv6 outside 2000::/3, 6to4, Teredo
  Unusable = 5,   // never announced or dialled
};

AddrClass classify_addr(const asio::ip::address& addr) noexcept;

// An IPv4-mapped IPv6 address as the IPv4 address it holds; any other unchanged.
asio::ip::address unmapped(const asio::ip::address& addr);

// Overlay network: IPv4 100.64.0.0/10, IPv6 fd7a:115c:a1e0::/48; IPv4-mapped
// addresses by their IPv4 part.
bool is_tailscale_addr(const asio::ip::address& addr) noexcept;

// Addresses that only make sense on the local network or machine (private,
// loopback, link-local, the 198.18.0.0/15 block, unique-local IPv6).
bool is_local_scope_addr(const asio::ip::address& addr) noexcept;

// True: the address can never carry a direct path. Loopback is not unusable
// here (tests and same-machine peers use it); classify_addr still ranks it
// Unusable.
bool is_unusable_addr(const asio::ip::address& addr) noexcept;

// Adapter names of virtual adapters (tunnels, VPNs, containers, bridges),
// judged by prefix after ASCII lower-casing. Names shorter than two
// characters are never virtual.
bool is_virtual_interface_name(std::string_view name) noexcept;

// "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port" with a numeric scope id).
std::string socket_addr_text(const asio::ip::udp::endpoint& ep);
// Reads that form back (a scope id only as its number); false when the text
// is not one.
bool parse_socket_addr(std::string_view text, asio::ip::udp::endpoint& out);

}  // namespace tervin::wan
