#include "transport/route.h"

#include <limits>

namespace tervin::transport {

namespace {

bool v4_in(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool v4_local(const asio::ip::address_v4& a) {
  return v4_in(a, 0x0A000000, 8) || v4_in(a, 0x7F000000, 8) || v4_in(a, 0xAC100000, 12) ||
         v4_in(a, 0xC0A80000, 16) || v4_in(a, 0xA9FE0000, 16) || v4_in(a, 0xC6120000, 15);
}

}  // namespace

bool is_overlay_addr(const asio::ip::address& ip) {
  if (ip.is_v4()) return v4_in(ip.to_v4(), 0x64400000, 10);
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return v4_in(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), 0x64400000, 10);
  const auto b = v6.to_bytes();
  return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

bool is_local_scope_ip(const asio::ip::address& ip) {
  if (ip.is_v4()) return v4_local(ip.to_v4());
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return v4_local(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
}

std::uint8_t ip_path_kind(const asio::ip::address& ip) {
  if (is_overlay_addr(ip)) return kPathTailscale;
  if (is_local_scope_ip(ip)) return kPathLan;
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

std::string plain_quic_label(std::uint8_t kind, bool ipv6) {
  const char* fam = ipv6 ? "IPv6" : "IPv4";
  const char* name = kind == kPathLan ? "LAN" : kind == kPathTailscale ? "Tailscale" : "Direct";
  return std::string("QUIC ") + name + " (" + fam + " UDP)";
}

std::string direct_quic_label(std::uint8_t kind, bool ipv6, std::uint8_t stage) {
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
