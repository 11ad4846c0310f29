#include "vantel/host_ticket.h"

#include <algorithm>

#include "wan/address_rules.h"
#include "wan/https_url.h"
#include "wan/local_network.h"
#include "wan/port_prediction.h"

namespace tervin::vantel {
namespace {

// Length of a separator (white space, ',' or ';') at s[i], 0 when none.
std::size_t separator_at(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ',' || c == ';' || c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xa0)) return 2;
  if (i + 2 >= s.size()) return 0;
  unsigned c1 = u(i + 1), c2 = u(i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6().is_loopback();
}

}  // namespace

std::vector<std::string> parse_relay_url_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto piece = [&](std::size_t end) {
    if (end > start) {
      if (auto u = wan::parse_https_url(text.substr(start, end - start))) out.push_back(u->serialize());
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = separator_at(text, i)) {
      piece(i);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  piece(text.size());
  return out;
}

identity::TervinTicket build_host_ticket(const Endpoint& endpoint, const identity::DeviceIdentity& identity,
                                         std::uint16_t lan_quic_port) {
  auto addr = endpoint.addr();
  identity::TervinTicket t;
  t.relay_urls = addr.relay_urls;
  if (t.relay_urls.empty() && !identity.wan_config.direct_only_no_relay) {
    t.relay_urls = parse_relay_url_list(identity.wan_config.relay_url);
  }
  std::vector<asio::ip::udp::endpoint> direct;
  for (auto& a : addr.direct_addrs) {
    if (!wan::is_unusable_addr(a.address())) direct.push_back(a);
  }
  if (lan_quic_port != 0) {
    for (auto& ip : wan::tailscale_addresses()) {
      bool present = std::any_of(direct.begin(), direct.end(), [&](auto& d) { return d.address() == ip; });
      if (!present) direct.emplace_back(ip, lan_quic_port);
    }
  }
  std::erase_if(direct, [](auto& d) { return is_loopback(d.address()); });
  std::vector<asio::ip::address> virtual_ips;
  for (auto& ifa : wan::enumerate_interfaces()) {
    if (wan::is_virtual_interface_name(ifa.name) && !wan::is_tailscale_addr(ifa.addr) &&
        std::find(virtual_ips.begin(), virtual_ips.end(), ifa.addr) == virtual_ips.end()) {
      virtual_ips.push_back(ifa.addr);
    }
  }
  auto rank = [&](const asio::ip::udp::endpoint& e) {
    bool virt = std::find(virtual_ips.begin(), virtual_ips.end(), e.address()) != virtual_ips.end();
    return std::pair<int, int>{static_cast<int>(wan::classify_addr(e.address())), virt ? 1 : 0};
  };
  if (direct.size() >= 2) {
    std::stable_sort(direct.begin(), direct.end(), [&](auto& a, auto& b) { return rank(a) < rank(b); });
  }
  direct.erase(std::unique(direct.begin(), direct.end()), direct.end());
  t.v = 1;
  t.endpoint_id = endpoint_id_text(addr.id);
  t.device_id = identity.device_id;
  t.device_name = identity.device_name;
  t.device_code = identity.device_code;
  t.cert_fingerprint = identity.cert_fingerprint;
  t.direct_addrs = std::move(direct);
  t.lan_quic_port = lan_quic_port;
  return t;
}

Result<EndpointAddr> ticket_endpoint_addr(const identity::TervinTicket& ticket,
                                          const std::vector<std::string>& relay_urls) {
  auto id = parse_endpoint_id(ticket.endpoint_id);
  if (!id) return CoreError::wan("invalid endpoint_id in ticket: " + id.error().cause());
  EndpointAddr a;
  a.id = *id;
  a.relay_urls = relay_urls;
  std::size_t appended = 0;
  auto add = [&](const asio::ip::udp::endpoint& e) {
    if (std::find(a.direct_addrs.begin(), a.direct_addrs.end(), e) != a.direct_addrs.end()) return false;
    a.direct_addrs.push_back(e);
    return true;
  };
  for (auto& d : ticket.direct_addrs) {
    if (!wan::is_unusable_addr(d.address()) && add(d)) ++appended;
  }
  std::vector<asio::ip::udp::endpoint> public_v4;
  for (auto& d : ticket.direct_addrs) {
    const auto& ip = d.address();
    if (ip.is_v4() && !wan::is_local_scope_addr(ip) && !wan::is_unusable_addr(ip)) public_v4.push_back(d);
  }
  if (public_v4.size() >= 2 && appended < 16) {
    for (auto& p : wan::predict_mapped_ports(public_v4).predicted) {
      if (appended >= 16) break;
      if (add(p)) ++appended;
    }
  }
  return a;
}

}  // namespace tervin::vantel
