// The machine's own addresses: the adapter list, the private IPv4 and global
// IPv6 addresses worth announcing, the overlay-network (Tailscale) addresses,
// and whether an IPv6 port is free. Every call reads the system afresh and
// keeps no state; failures only shrink the result, never reach the caller.
//
// Each probe is split into a thin shell that asks the operating system and a
// pure selection over what it returned (the select_* and *_from functions),
// so the rules can be checked against tables.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tervin::wan {

// One unicast address of one adapter; an adapter with several addresses gives
// several entries. IPv6 addresses carry scope id 0.
struct InterfaceAddr {
  std::string name;
  asio::ip::address addr;
};

// The unicast addresses of every adapter, in the system's order (getifaddrs:
// the kernel interface name stands for the adapter's user-visible name).
// Empty when the enumeration fails.
std::vector<InterfaceAddr> enumerate_interfaces();

// One address of one adapter with what multicast and subnet tests need: the
// netmask (of the address's family; unspecified when the system gives none),
// the interface index and its state flags.
struct InterfaceNet {
  std::string name;
  unsigned index = 0;
  asio::ip::address addr;
  asio::ip::address netmask;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
};

// The same enumeration with netmasks, indexes and flags; empty on failure.
std::vector<InterfaceNet> enumerate_interface_nets();

// Targets of the route probes: "connecting" a UDP socket towards them sends
// nothing, it only makes the system pick a route and a source address. They
// are public resolvers by default; tests point them at loopback.
struct LocalProbeTargets {
  asio::ip::udp::endpoint dns_v4;
  std::array<asio::ip::udp::endpoint, 2> dns_v6;
};
LocalProbeTargets default_local_probe_targets();
// The process-wide setting the probes read (copied; no lock held while probing).
LocalProbeTargets local_probe_targets();
void set_local_probe_targets(const LocalProbeTargets& targets);

// The port when a UDP socket can bind [::]:port (IPv6-only), else 0; 0 for port 0.
std::uint16_t ipv6_port_bindable(std::uint16_t port);

// The source address the system would use towards target from a UDP socket
// bound to the unspecified address of the target's family; nothing on failure.
std::optional<asio::ip::address> routed_source_addr(const asio::ip::udp::endpoint& target);

// Private IPv4 addresses, most preferred first: the sources routed towards
// the probe targets, then ordinary adapters, then virtual adapters.
std::vector<asio::ip::address_v4> probe_local_ipv4();
std::vector<asio::ip::address_v4> select_local_ipv4(std::span<const asio::ip::address> routed,
                                                    std::span<const InterfaceAddr> interfaces);

// A global IPv6 address: the routed source towards the IPv6 targets, else the
// first on an ordinary adapter.
std::optional<asio::ip::address_v6> probe_local_ipv6();
std::optional<asio::ip::address_v6> select_local_ipv6(std::span<const asio::ip::address> routed,
                                                      std::span<const InterfaceAddr> interfaces);

// Overlay addresses of the overlay network's own adapters ("tailscale*"),
// IPv4 first, then IPv6, each once.
std::vector<asio::ip::address> tailscale_addresses();
std::vector<asio::ip::address> tailscale_addresses_from(std::span<const InterfaceAddr> interfaces);

}  // namespace tervin::wan
