#include "discovery/lan_discovery.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "discovery/dns_message.h"
#include "identity/codes.h"
#include "log/log.h"
#include "text/ascii.h"
#include "wan/address_rules.h"

namespace tervin::discovery {

namespace {

auto logger() { return log::get("tervin_core::discovery"); }

// The value of a TXT key (case ignored, first occurrence); nothing when the
// key is absent or carries no '='.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& s : txt) {
    const auto eq = s.find('=');
    const std::string_view k = std::string_view(s).substr(0, eq);
    if (text::ascii_lower(k) != key) continue;
    if (eq == std::string::npos) return std::nullopt;
    return s.substr(eq + 1);
  }
  return std::nullopt;
}

std::uint32_t parse_version(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 1;
  std::string_view s = *v;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return 1;
  std::uint32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return 1;
  return out;
}

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

}  // namespace

// ---------------------------------------------------------------- records

MdnsService tervin_service(std::string_view device_id, std::string_view device_name, std::string_view os,
                           std::uint16_t port, std::string_view device_code, std::string_view endpoint_id) {
  MdnsService s;
  s.service_type = kServiceType;
  s.instance = "tervin-" + first_chars(device_id, 8);
  s.host = s.instance + ".local.";
  s.port = port;
  s.txt.push_back("v=1");
  s.txt.push_back("id=" + std::string(device_id));
  s.txt.push_back("name=" + std::string(device_name));
  s.txt.push_back("os=" + std::string(os));
  if (!device_code.empty()) s.txt.push_back("code=" + std::string(device_code));
  if (!endpoint_id.empty()) s.txt.push_back("pk=" + std::string(endpoint_id));
  return s;
}

std::optional<DiscoveredPeer> peer_from_resolved(const MdnsEvent& e, std::span<const LocalNet> local) {
  auto id = txt_value(e.txt, "id");
  if (!id || id->empty()) return std::nullopt;
  DiscoveredPeer p;
  p.device_id = std::move(*id);
  p.device_name = txt_value(e.txt, "name").value_or(e.full_name);
  p.os = txt_value(e.txt, "os").value_or("unknown");
  p.addresses = e.addresses;
  std::sort(p.addresses.begin(), p.addresses.end(),
            [&](const auto& a, const auto& b) { return peer_address_rank(a, b, local); });
  p.addresses.erase(std::unique(p.addresses.begin(), p.addresses.end()), p.addresses.end());
  p.port = e.port;
  p.protocol_version = parse_version(txt_value(e.txt, "v"));
  p.device_code = txt_value(e.txt, "code").value_or("");
  p.endpoint_id = txt_value(e.txt, "pk").value_or("");
  return p;
}

void write_discovered_peer_json(const DiscoveredPeer& peer, ffi::JsonOut& out) {
  out.begin_object();
  out.key("device_id").str(peer.device_id);
  out.key("device_name").str(peer.device_name);
  out.key("os").str(peer.os);
  out.key("addresses").begin_array();
  for (const auto& a : peer.addresses) out.str(a.to_string());
  out.end_array();
  out.key("port").u64(peer.port);
  out.key("protocol_version").u64(peer.protocol_version);
  out.key("device_code").str(peer.device_code);
  out.key("endpoint_id").str(peer.endpoint_id);
  out.end_object();
}

std::optional<std::string> discovered_peers_json(const std::vector<DiscoveredPeer>& peers) {
  ffi::JsonOut out;
  out.begin_array();
  for (const auto& p : peers) write_discovered_peer_json(p, out);
  out.end_array();
  return std::move(out).finish();
}

std::string discovered_peer_debug(const DiscoveredPeer& p) {
  std::string addrs;
  for (const auto& a : p.addresses) addrs += (addrs.empty() ? "" : ", ") + a.to_string();
  return "DiscoveredPeer { device_id: \"" + p.device_id + "\", device_name: \"" + p.device_name + "\", os: \"" +
         p.os + "\", addresses: [" + addrs + "], port: " + std::to_string(p.port) +
         ", protocol_version: " + std::to_string(p.protocol_version) + ", device_code: \"" + p.device_code +
         "\", endpoint_id: \"" + p.endpoint_id + "\" }";
}

// ---------------------------------------------------------------- ranking

std::vector<LocalNet> lan_ipv4_addresses(std::span<const wan::InterfaceNet> interfaces) {
  std::vector<LocalNet> out;
  for (const auto& i : interfaces) {
    if (!i.addr.is_v4()) continue;
    const auto a = i.addr.to_v4();
    if (in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(169, 254, 0, 0), 16)) continue;
    if (wan::is_virtual_interface_name(i.name)) continue;
    out.emplace_back(a, i.netmask.is_v4() ? i.netmask.to_v4() : asio::ip::address_v4());
  }
  return out;
}

int address_rank(const asio::ip::address& addr, std::span<const LocalNet> local) {
  if (addr.is_v4()) {
    const auto a = addr.to_v4();
    if (in_v4(a, v4(100, 64, 0, 0), 10)) return 4;
    if (in_v4(a, v4(198, 18, 0, 0), 15) || in_v4(a, v4(169, 254, 0, 0), 16)) return 5;
    for (const auto& [laddr, mask] : local)
      if (mask.to_uint() != 0 && ((a.to_uint() ^ laddr.to_uint()) & mask.to_uint()) == 0) return 0;
    if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16)) return 2;
    return 1;
  }
  const auto b = addr.to_v6().to_bytes();
  if (b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0) return 4;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return 6;
  return 3;
}

bool peer_address_rank(const asio::ip::address& a, const asio::ip::address& b, std::span<const LocalNet> local) {
  const int ra = address_rank(a, local), rb = address_rank(b, local);
  if (ra != rb) return ra < rb;
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

// ---------------------------------------------------------------- table

void prune_discovered(DiscoveredTable& table, std::string_view full_name) {
  std::erase_if(table, [&](const auto& kv) {
    return full_name.find(first_chars(kv.second.device_id, 8)) != std::string_view::npos;
  });
}

std::optional<DiscoveredPeer> find_discovered_peer(const DiscoveredTable& table, std::string_view target) {
  const std::string digits = identity::digits_only(target);
  for (const auto& [_, p] : table) {
    if (p.device_id == target) return p;
    if (!p.endpoint_id.empty() && p.endpoint_id == target) return p;
    if (digits.size() == 9 && p.device_code.size() == 9 && p.device_code == digits) return p;
  }
  return std::nullopt;
}

std::optional<DiscoveredPeer> find_discovered_peer(LanDiscovery& d, std::string_view target) {
  auto g = d.discovery_state->lock();
  if (g.poisoned()) return std::nullopt;
  return find_discovered_peer(g->discovered, target);
}

std::vector<DiscoveredPeer> list_discovered_peers(LanDiscovery& d) {
  std::vector<DiscoveredPeer> out;
  auto g = d.discovery_state->lock();
  if (g.poisoned()) return out;
  out.reserve(g->discovered.size());
  for (const auto& [_, p] : g->discovered) out.push_back(p);
  return out;
}

// ---------------------------------------------------------------- daemon

Result<std::shared_ptr<LanDiscovery>> create_lan_discovery() {
  auto engine = MdnsEngine::start();
  if (!engine) return CoreError::mdns("mdns daemon init failed: " + engine.error().cause());
  auto d = std::make_shared<LanDiscovery>();
  d->daemon = std::move(*engine);
  d->discovery_state = std::make_shared<DiscoveryStateCell>();
  return d;
}

Result<void> register_mdns_service(LanDiscovery& d, std::string_view device_id, std::string_view device_name,
                                   std::string_view os, std::uint16_t port, std::string_view device_code,
                                   std::string_view endpoint_id) {
  MdnsService s = tervin_service(device_id, device_name, os, port, device_code, endpoint_id);
  for (const auto& t : s.txt)
    if (t.size() > 255 || t.front() == '=') return CoreError::mdns("service info failed: TXT entry too long or without key");
  auto r = d.daemon->register_service(std::move(s));
  if (!r) return CoreError::mdns("mdns register failed: " + r.error().cause());
  return ok();
}

Result<void> start_mdns_browse(LanDiscovery& d, std::optional<std::string> own_device_id) {
  std::uint64_t generation = 0;
  std::shared_ptr<MdnsEventQueue> events;
  {
    auto g = d.discovery_state->lock();
    if (g->browsing) return ok();
    auto q = d.daemon->browse(kServiceType);
    if (!q) return CoreError::mdns("mdns browse failed: " + q.error().cause());
    events = std::move(*q);
    g->browsing = true;
    generation = ++g->browse_generation;
    g->discovered.clear();
  }
  std::thread(mdns_browse_loop, std::move(events), d.discovery_state, std::move(own_device_id), generation).detach();
  return ok();
}

Result<void> stop_mdns_browse(LanDiscovery& d) {
  auto g = d.discovery_state->lock();
  if (!g->browsing) return ok();
  auto r = d.daemon->stop_browse(kServiceType);
  if (!r) return CoreError::mdns("mdns stop browse failed: " + r.error().cause());
  g->browsing = false;
  return ok();
}

void mdns_browse_loop(std::shared_ptr<MdnsEventQueue> events, std::shared_ptr<DiscoveryStateCell> state,
                      std::optional<std::string> own_device_id, std::uint64_t generation) {
  auto current = [&](DiscoveryState& s) { return s.browsing && s.browse_generation == generation; };
  while (auto e = events->pop()) {
    if (e->kind == MdnsEvent::Kind::SearchStopped) break;
    if (e->kind == MdnsEvent::Kind::ServiceResolved) {
      const auto interfaces = wan::enumerate_interface_nets();
      const auto local = lan_ipv4_addresses(interfaces);
      auto peer = peer_from_resolved(*e, local);
      if (!peer || (own_device_id && peer->device_id == *own_device_id)) continue;
      logger()->debug("Discovered Tervin peer: {}", discovered_peer_debug(*peer));
      auto g = state->lock();
      if (!g.poisoned() && current(*g)) {
        std::string key = peer->device_id;
        g->discovered.insert_or_assign(std::move(key), std::move(*peer));
      }
    } else if (e->kind == MdnsEvent::Kind::ServiceRemoved) {
      auto g = state->lock();
      if (!g.poisoned() && current(*g)) prune_discovered(g->discovered, e->full_name);
    }
  }
  auto g = state->lock();
  if (!g.poisoned() && current(*g)) {
    g->browsing = false;
    logger()->warn("mDNS browse loop exited");
  }
}

}  // namespace tervin::discovery
