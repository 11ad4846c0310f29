/*
 * Builds the three transport profiles, a new object on each call. The LAN and WAN profiles start
 * from the defaults of TransportProfile, and the host profile starts from a copy of the LAN one.
 */
#include "quic/profile.h"

namespace tervin::quic {

TransportProfilePtr lan_transport_config() {
  auto p = std::make_shared<TransportProfile>();
  p->idle_timeout = std::chrono::seconds(8);
  p->keep_alive_interval = std::chrono::seconds(2);
  p->initial_rtt = std::chrono::milliseconds(4);
  // The connection window is twice the stream window, so one stream with 16 MiB unread still
  // leaves 16 MiB for the others.
  p->stream_receive_window = 16u << 20;
  p->receive_window = 32u << 20;
  p->send_window = 32u << 20;
  p->initial_congestion_window = 2'097'152;
  p->max_ack_delay = std::chrono::milliseconds(5);
  // A 1080p key frame (about 250 KB) in one burst.
  p->pacing_burst = 384u << 10;
  return p;
}

TransportProfilePtr host_transport_config() {
  auto p = std::make_shared<TransportProfile>(*lan_transport_config());
  p->unadmitted_stream_window = 64u << 10;
  p->unadmitted_window = 128u << 10;
  p->unadmitted_bidi_streams = 1;
  p->unadmitted_uni_streams = 0;
  return p;
}

// Leaves pacing_burst at 0 and max_ack_delay at 25 ms, the struct's defaults.
TransportProfilePtr wan_transport_config() {
  auto p = std::make_shared<TransportProfile>();
  p->idle_timeout = std::chrono::seconds(20);
  p->keep_alive_interval = std::chrono::seconds(4);
  p->initial_rtt = std::chrono::milliseconds(40);
  p->stream_receive_window = 8u << 20;
  p->receive_window = 16u << 20;
  p->send_window = 16u << 20;
  p->initial_congestion_window = 12'000;
  return p;
}

}  // namespace tervin::quic
