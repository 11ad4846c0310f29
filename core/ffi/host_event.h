// Host events: everything the desktop application learns about a session
// through its EventCallback, as one compact JSON object whose "type" member
// names the event. Received control messages are converted one to one
// (host_event_json); "link_quality" and "congestion_hint" are produced
// locally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tervin_v1.pb.h"

namespace tervin::ffi {

// A received envelope and the peer's operating-system text (from its Hello).
struct ReceivedMessageEvent {
  const tervin::v1::ControlEnvelope* envelope = nullptr;
  std::string_view peer_os;
};

struct LinkQualityEvent {
  std::string link_mode;
  std::uint32_t rtt_ms = 0;
  std::string remote_addr;
  std::string peer_os;
};

struct CongestionHintEvent {
  std::uint32_t window_id = 0;
};

using HostEvent = std::variant<ReceivedMessageEvent, LinkQualityEvent, CongestionHintEvent>;

// The JSON text, or nullopt when it cannot be rendered (a text that is not
// valid UTF-8).
std::optional<std::string> render_host_event(const HostEvent& event);

// The event of a received envelope; "{}" when it cannot be rendered.
std::string host_event_json(const tervin::v1::ControlEnvelope& envelope, std::string_view peer_os);

// 0 "lan", 1 "tailscale", 2 "wan_direct", 3 "wan_relay" (others as "wan_relay").
std::string_view link_mode_text(std::uint8_t kind);

}  // namespace tervin::ffi
