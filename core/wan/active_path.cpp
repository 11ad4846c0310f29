/*
 * Reduces a connection's set of network paths to one record: the selected path, or the first one
 * held when no selected path can be found. The record's kind comes from the transport and, for IP
 * paths, from the remote address rules.
 */
#include "wan/active_path.h"

#include "wan/address_rules.h"

#include <algorithm>

namespace tervin::wan {

ActivePathInfo describe_path(const NetworkPath& path) {
  ActivePathInfo info;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(path.rtt).count();
  // Clamping in 64 bits before narrowing keeps a huge or negative time from wrapping: 12 s gives
  // 9999, and 1.9 ms truncates to 1.
  info.rtt_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 9999));
  switch (path.transport) {
    case NetworkPath::Transport::Relay:
      info.kind = DiagPathKind::WanRelay;
      break;
    case NetworkPath::Transport::Ip: {
      const auto addr = path.ip.address();
      info.remote = socket_addr_text(path.ip);
      // The overlay test must come first, because the overlay's IPv6 range lies inside the unique
      // local range and would otherwise be reported as Lan.
      info.kind = is_tailscale_addr(addr)     ? DiagPathKind::Overlay
                  : is_local_scope_addr(addr) ? DiagPathKind::Lan
                                              : DiagPathKind::WanDirect;
      break;
    }
    case NetworkPath::Transport::Other:
      info.remote = path.other_text;
      info.kind = DiagPathKind::WanDirect;
      break;
  }
  return info;
}

ActivePathInfo active_path_info(const PathSnapshotSource& connection) {
  const PathSnapshot first = connection.path_snapshot();
  if (first.selected) {
    for (const auto& p : first.paths) {
      if (p.id == *first.selected) return describe_path(p);
    }
  }
  // The selected path vanished between the two reads of the watcher, or none
  // is selected yet: describe whatever the connection holds now.
  const PathSnapshot fresh = connection.path_snapshot();
  // With no paths at all the default record stands: empty remote, 0 ms, kind WanRelay.
  if (fresh.paths.empty()) return ActivePathInfo{};
  return describe_path(fresh.paths.front());
}

}  // namespace tervin::wan
