// Routes of a session: the path kind of a peer address, route records and
// labels, round-trip conversion, and the outbound route choice for control
// frames (direct path, WebRTC control channel or the main control stream).
// Pure functions; the session feeds them its live connection facts.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "wan/active_path.h"

namespace tervin::transport {

using wan::ActivePathInfo;
using wan::DiagPathKind;
inline constexpr DiagPathKind kPathLan = DiagPathKind::Lan;
inline constexpr DiagPathKind kPathTailscale = DiagPathKind::Overlay;
inline constexpr DiagPathKind kPathWanDirect = DiagPathKind::WanDirect;
inline constexpr DiagPathKind kPathWanRelay = DiagPathKind::WanRelay;

struct RouteReport {
  ActivePathInfo route;
  std::string label;
  std::uint64_t packets_sent = 0;
  std::uint32_t path_count = 1;
  bool is_ipv6 = false;
  std::uint64_t packets_lost = 0;
};

// Overlay, else LAN for a local-scope address, else public direct.
DiagPathKind ip_path_kind(const asio::ip::address& ip);

// Whole milliseconds, saturating at 9999.
std::uint32_t rtt_ms_of(std::chrono::nanoseconds rtt);

// "QUIC LAN (IPv4 UDP)" and its siblings.
std::string plain_quic_label(DiagPathKind kind, bool ipv6);
// "Direct QUIC LAN (IPv4 UDP)" and its siblings; stage 2 marks the port spray.
std::string direct_quic_label(DiagPathKind kind, bool ipv6, std::uint8_t stage);
inline constexpr const char* kWebRtcLabel = "WebRTC P2P (UDP)";
// The label of a peer-to-peer connection's path ("Vantel Relay (HTTPS/QUIC)",
// "Vantel P2P (IPv4 Hole-Punch)", ...); `snapshot_packets` gives the
// counters of a path id.
RouteReport peer_to_peer_route_label(const wan::PathSnapshot& snapshot, ActivePathInfo route,
                                     const std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t)>&
                                         snapshot_packets);

// Route tags of outgoing frames.
inline constexpr std::uint8_t kRouteAny = 0;
inline constexpr std::uint8_t kRouteDirectOrMain = 1;
inline constexpr std::uint8_t kRouteMainOnly = 2;

enum class FramePath { Direct, WebRtc, Main };

// The path a frame leaves on. try_direct / try_webrtc offer the frame without
// waiting and report whether that path took it; they are asked only where the
// tag allows, in order of preference.
FramePath route_outgoing_frame(std::uint8_t route, std::size_t frame_len, const std::function<bool()>& try_direct,
                               const std::function<bool()>& try_webrtc);

}  // namespace tervin::transport
