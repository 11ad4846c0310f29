#include "wan/local_network.h"

#include "text/ascii.h"
#include "wan/address_rules.h"
#include "wan/probe_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace tervin::wan {
namespace {

struct TargetsCell {
  std::mutex mu;
  LocalProbeTargets targets;  // guarded by mu
};

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

bool is_private_v4(const asio::ip::address_v4& a) {
  const auto ip = a.to_uint();
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

}  // namespace

LocalProbeTargets default_local_probe_targets() {
  using asio::ip::make_address;
  return LocalProbeTargets{
      {make_address("223.5.5.5"), 53},
      {asio::ip::udp::endpoint{make_address("2400:3200::1"), 53},
       asio::ip::udp::endpoint{make_address("2001:4860:4860::8888"), 53}}};
}

namespace {

TargetsCell& targets_cell() {
  // Never destroyed: probes on the runtime may read it during exit.
  static TargetsCell& c = *new TargetsCell{{}, default_local_probe_targets()};
  return c;
}

}  // namespace

LocalProbeTargets local_probe_targets() {
  auto& c = targets_cell();
  std::lock_guard lock(c.mu);
  return c.targets;
}

void set_local_probe_targets(const LocalProbeTargets& targets) {
  auto& c = targets_cell();
  std::lock_guard lock(c.mu);
  c.targets = targets;
}

std::uint16_t ipv6_port_bindable(std::uint16_t port) {
  if (port == 0) return 0;
  Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return 0;
  return port;
}

std::optional<asio::ip::address> routed_source_addr(const asio::ip::udp::endpoint& target) {
  const bool v6 = target.address().is_v6();
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  const asio::ip::udp::endpoint any(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  if (::bind(fd.get(), any.data(), static_cast<socklen_t>(any.size())) != 0) return std::nullopt;
  if (::connect(fd.get(), target.data(), static_cast<socklen_t>(target.size())) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
}

std::vector<asio::ip::address_v4> select_local_ipv4(std::span<const asio::ip::address> routed,
                                                    std::span<const InterfaceAddr> interfaces) {
  std::vector<asio::ip::address_v4> out;
  for (const auto& a : routed) {
    if (!a.is_v4() || !is_private_v4(a.to_v4()) || is_unusable_addr(a)) continue;
    if (!contains(out, a.to_v4())) out.push_back(a.to_v4());
  }
  // Virtual adapters (VPNs, containers) come last: a peer on the same LAN
  // reaches the ordinary adapter.
  std::vector<asio::ip::address_v4> side;
  for (const auto& entry : interfaces) {
    if (!entry.addr.is_v4()) continue;
    const auto v4 = entry.addr.to_v4();
    if (is_loopback(entry.addr) || !is_private_v4(v4) || is_unusable_addr(entry.addr)) continue;
    if (contains(out, v4)) continue;
    if (is_virtual_interface_name(entry.name)) {
      if (!contains(side, v4)) side.push_back(v4);
    } else {
      out.push_back(v4);
    }
  }
  for (const auto& v4 : side) {
    if (!contains(out, v4)) out.push_back(v4);
  }
  return out;
}

std::vector<asio::ip::address_v4> probe_local_ipv4() {
  using asio::ip::make_address;
  const LocalProbeTargets targets = local_probe_targets();
  const asio::ip::udp::endpoint fixed[] = {{make_address("192.168.1.1"), 80},
                                           {make_address("10.0.0.1"), 80},
                                           {make_address("172.16.0.1"), 80}};
  std::vector<asio::ip::address> routed;
  for (const auto& t : fixed) {
    if (auto a = routed_source_addr(t)) routed.push_back(*a);
  }
  if (targets.dns_v4.address().is_v4()) {
    if (auto a = routed_source_addr(targets.dns_v4)) routed.push_back(*a);
  }
  return select_local_ipv4(routed, enumerate_interfaces());
}

std::optional<asio::ip::address_v6> select_local_ipv6(std::span<const asio::ip::address> routed,
                                                      std::span<const InterfaceAddr> interfaces) {
  for (const auto& a : routed) {
    if (a.is_v6() && classify_addr(a) == AddrClass::GlobalV6) return a.to_v6();
  }
  for (const auto& entry : interfaces) {
    if (is_loopback(entry.addr) || is_virtual_interface_name(entry.name)) continue;
    if (entry.addr.is_v6() && classify_addr(entry.addr) == AddrClass::GlobalV6) {
      return entry.addr.to_v6();
    }
  }
  return std::nullopt;
}

std::optional<asio::ip::address_v6> probe_local_ipv6() {
  const LocalProbeTargets targets = local_probe_targets();
  for (const auto& t : targets.dns_v6) {
    if (!t.address().is_v6()) continue;
    auto a = routed_source_addr(t);
    if (a && a->is_v6() && classify_addr(*a) == AddrClass::GlobalV6) return a->to_v6();
  }
  return select_local_ipv6({}, enumerate_interfaces());
}

std::vector<asio::ip::address> tailscale_addresses_from(std::span<const InterfaceAddr> interfaces) {
  std::vector<asio::ip::address> v4s;
  std::vector<asio::ip::address> v6s;
  for (const auto& entry : interfaces) {
    if (entry.name.size() < 9 || !text::ascii_istarts_with(entry.name, "tailscale")) continue;
    if (entry.addr.is_v4()) {
      if (is_tailscale_addr(entry.addr) && !contains(v4s, entry.addr)) v4s.push_back(entry.addr);
    } else if (is_tailscale_addr(entry.addr) && !contains(v6s, entry.addr)) {
      v6s.push_back(entry.addr);
    }
  }
  v4s.insert(v4s.end(), v6s.begin(), v6s.end());
  return v4s;
}

std::vector<asio::ip::address> tailscale_addresses() {
  return tailscale_addresses_from(enumerate_interfaces());
}

}  // namespace tervin::wan
