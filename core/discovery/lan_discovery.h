// LAN discovery: a running host announces itself as an instance of
// "_tervin._udp.local."; a browsing device collects every announced device
// into a table of DiscoveredPeer records keyed by device id, which the peer
// list and the connect and probe flows read. The mDNS engine is the daemon;
// each browse runs mdns_browse_loop on a thread of its own.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery/mdns_engine.h"
#include "ffi/json_out.h"
#include "ffi/poison_cell.h"
#include "wan/local_network.h"
#include "wire/core_error.h"

namespace tervin::discovery {

inline constexpr const char* kServiceType = "_tervin._udp.local.";

struct DiscoveredPeer {
  std::string device_id;
  std::string device_name;
  std::string os;
  std::vector<asio::ip::address> addresses;
  std::uint16_t port = 0;
  std::uint32_t protocol_version = 1;
  std::string device_code;
  std::string endpoint_id;

  bool operator==(const DiscoveredPeer&) const = default;
};

using DiscoveredTable = std::unordered_map<std::string, DiscoveredPeer>;

struct DiscoveryState {
  DiscoveredTable discovered;
  std::uint64_t browse_generation = 0;
  bool browsing = false;
};

using DiscoveryStateCell = ffi::PoisonCell<DiscoveryState>;

struct LanDiscovery {
  std::shared_ptr<MdnsEngine> daemon;
  std::shared_ptr<DiscoveryStateCell> discovery_state;
};

// A local IPv4 network: an interface address with its netmask.
using LocalNet = std::pair<asio::ip::address_v4, asio::ip::address_v4>;

Result<std::shared_ptr<LanDiscovery>> create_lan_discovery();
Result<void> register_mdns_service(LanDiscovery& d, std::string_view device_id, std::string_view device_name,
                                   std::string_view os, std::uint16_t port, std::string_view device_code,
                                   std::string_view endpoint_id);
Result<void> start_mdns_browse(LanDiscovery& d, std::optional<std::string> own_device_id);
Result<void> stop_mdns_browse(LanDiscovery& d);
std::vector<DiscoveredPeer> list_discovered_peers(LanDiscovery& d);
std::optional<DiscoveredPeer> find_discovered_peer(LanDiscovery& d, std::string_view target);
std::optional<DiscoveredPeer> find_discovered_peer(const DiscoveredTable& table, std::string_view target);

void write_discovered_peer_json(const DiscoveredPeer& peer, ffi::JsonOut& out);
// The list as a compact JSON array; nullopt when a text is not valid UTF-8.
std::optional<std::string> discovered_peers_json(const std::vector<DiscoveredPeer>& peers);
// The debug text, members in declaration order.
std::string discovered_peer_debug(const DiscoveredPeer& peer);

// The announcement of register_mdns_service, without the engine.
MdnsService tervin_service(std::string_view device_id, std::string_view device_name, std::string_view os,
                           std::uint16_t port, std::string_view device_code, std::string_view endpoint_id);

// A resolved service as a record; nothing when it has no TXT `id`.
std::optional<DiscoveredPeer> peer_from_resolved(const MdnsEvent& e, std::span<const LocalNet> local);

// The browse thread's body: reads the queue until it closes.
void mdns_browse_loop(std::shared_ptr<MdnsEventQueue> events, std::shared_ptr<DiscoveryStateCell> state,
                      std::optional<std::string> own_device_id, std::uint64_t generation);

// Removes every record whose device id's first 8 characters occur in the name.
void prune_discovered(DiscoveredTable& table, std::string_view full_name);

std::vector<LocalNet> lan_ipv4_addresses(std::span<const wan::InterfaceNet> interfaces);

// The rank of an address (0 best) given the local IPv4 networks.
int address_rank(const asio::ip::address& a, std::span<const LocalNet> local);
// a sorts before b: lower rank, then IPv4 before IPv6, then smaller bytes.
bool peer_address_rank(const asio::ip::address& a, const asio::ip::address& b, std::span<const LocalNet> local);

}  // namespace tervin::discovery
