// The adapter list on POSIX systems: getifaddrs, with the kernel interface
// name standing for the adapter's user-visible name. A Windows build puts the
// adapter addresses query (friendly names, unicast only) in windows/.
#include "log/log.h"
#include "wan/local_network.h"
#include "wan/probe_socket.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

namespace tervin::wan {
namespace {

// Calls `fn(entry, ip)` for each adapter address of an IP family.
template <class Fn>
void for_each_interface_addr(Fn&& fn) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::get("tervin_core::wan")->debug("interface enumeration failed: {}", std::strerror(errno));
    return;
  }
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (auto addr = ip_from_sockaddr(it->ifa_addr)) fn(*it, *addr);
  }
  ::freeifaddrs(list);
}

}  // namespace

std::vector<InterfaceAddr> enumerate_interfaces() {
  std::vector<InterfaceAddr> out;
  for_each_interface_addr([&](const ifaddrs& it, const asio::ip::address& addr) { out.push_back({it.ifa_name, addr}); });
  return out;
}

std::vector<InterfaceNet> enumerate_interface_nets() {
  std::vector<InterfaceNet> out;
  for_each_interface_addr([&](const ifaddrs& it, const asio::ip::address& addr) {
    InterfaceNet n;
    n.name = it.ifa_name;
    n.index = ::if_nametoindex(it.ifa_name);
    n.addr = addr;
    if (it.ifa_netmask != nullptr) {
      if (auto mask = ip_from_sockaddr(it.ifa_netmask); mask && mask->is_v4() == addr.is_v4()) n.netmask = *mask;
    }
    n.up = (it.ifa_flags & IFF_UP) != 0 && (it.ifa_flags & IFF_RUNNING) != 0;
    n.multicast = (it.ifa_flags & IFF_MULTICAST) != 0;
    n.loopback = (it.ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(n));
  });
  return out;
}

}  // namespace tervin::wan
