// The adapter list on POSIX systems: getifaddrs, with the kernel interface
// name standing for the adapter's user-visible name. A Windows build puts the
// adapter addresses query (friendly names, unicast only) in windows/.
#include "log/log.h"
#include "wan/local_network.h"
#include "wan/probe_socket.h"

#include <ifaddrs.h>

#include <cerrno>
#include <cstring>

namespace tervin::wan {

std::vector<InterfaceAddr> enumerate_interfaces() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::get("tervin_core::wan")->debug("interface enumeration failed: {}", std::strerror(errno));
    return out;
  }
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (auto addr = ip_from_sockaddr(it->ifa_addr)) out.push_back({it->ifa_name, *addr});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tervin::wan
