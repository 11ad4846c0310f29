#include "transport/route.h"

#include "wan/address_rules.h"

#include <limits>

namespace tervin::transport {

DiagPathKind ip_path_kind(const asio::ip::address& ip) {
  if (wan::is_tailscale_addr(ip)) return kPathTailscale;
  if (wan::is_local_scope_addr(ip)) return kPathLan;
  return kPathWanDirect;
}

std::string socket_addr_text(const asio::ip::udp::endpoint& ep) {
  const auto ip = ep.address();
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(ep.port());
  return "[" + ip.to_string() + "]:" + std::to_string(ep.port());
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
