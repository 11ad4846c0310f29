#include "transport/route.h"

#include "wan/address_rules.h"

#include <limits>

namespace tervin::transport {

DiagPathKind ip_path_kind(const asio::ip::address& ip) {
  if (wan::is_tailscale_addr(ip)) return kPathTailscale;
  if (wan::is_local_scope_addr(ip)) return kPathLan;
  return kPathWanDirect;
}

std::uint32_t rtt_ms_of(std::chrono::nanoseconds rtt) {
  if (rtt.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  return ms >= 9999 ? 9999 : static_cast<std::uint32_t>(ms);
}

std::string plain_quic_label(DiagPathKind kind, bool ipv6) {
  const char* fam = ipv6 ? "IPv6" : "IPv4";
  const char* name = kind == kPathLan ? "LAN" : kind == kPathTailscale ? "Tailscale" : "Direct";
  return std::string("QUIC ") + name + " (" + fam + " UDP)";
}

std::string direct_quic_label(DiagPathKind kind, bool ipv6, std::uint8_t stage) {
  const char* fam = ipv6 ? "IPv6" : "IPv4";
  if (kind == kPathLan) return std::string("Direct QUIC LAN (") + fam + " UDP)";
  if (kind == kPathTailscale) return std::string("Direct QUIC Tailscale (") + fam + " UDP)";
  if (ipv6) return "Direct QUIC Hole-Punch (IPv6 UDP)";
  return stage == 2 ? "Direct QUIC Hole-Punch (IPv4 Birthday UDP)" : "Direct QUIC Hole-Punch (IPv4 UDP)";
}

FramePath route_outgoing_frame(std::uint8_t route, std::size_t frame_len, const std::function<bool()>& try_direct,
                               const std::function<bool()>& try_webrtc) {
  if (route == kRouteMainOnly) return FramePath::Main;
  if (try_direct && try_direct()) return FramePath::Direct;
  // The WebRTC channel carries the envelope without its 4-byte prefix, so an
  // empty envelope has nothing to carry there.
  if (route == kRouteAny && frame_len > 4 && try_webrtc && try_webrtc()) return FramePath::WebRtc;
  return FramePath::Main;
}

}  // namespace tervin::transport

namespace tervin::transport {

RouteReport peer_to_peer_route_label(
    const wan::PathSnapshot& snapshot, ActivePathInfo route,
    const std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t)>& snapshot_packets) {
  RouteReport rep;
  rep.route = std::move(route);
  if (snapshot.paths.empty()) {
    rep.label = "Vantel Relay";
    return rep;
  }
  const wan::NetworkPath* chosen = &snapshot.paths.front();
  for (const auto& p : snapshot.paths) {
    if (snapshot.selected == p.id) chosen = &p;
  }
  rep.path_count = static_cast<std::uint32_t>(snapshot.paths.size());
  auto [sent, lost] = snapshot_packets(chosen->id);
  rep.packets_sent = sent;
  rep.packets_lost = lost;
  switch (chosen->transport) {
    case wan::NetworkPath::Transport::Relay:
      rep.label = "Vantel Relay (HTTPS/QUIC)";
      break;
    case wan::NetworkPath::Transport::Ip: {
      const auto addr = chosen->ip.address();
      rep.is_ipv6 = addr.is_v6();
      if (wan::is_tailscale_addr(addr)) {
        rep.label = "Vantel Tailscale P2P (UDP)";
      } else if (wan::is_local_scope_addr(addr)) {
        rep.label = "Vantel LAN P2P (UDP)";
      } else {
        rep.label = rep.is_ipv6 ? "Vantel P2P (IPv6 Direct)" : "Vantel P2P (IPv4 Hole-Punch)";
      }
      break;
    }
    case wan::NetworkPath::Transport::Other:
      rep.label = "Vantel P2P";
      break;
  }
  return rep;
}

}  // namespace tervin::transport
