// Transport profiles: the QUIC transport settings of a connection, built
// fresh by the two factories and shared read-only with the endpoint or
// connection configuration that receives them.
//
// Applied to the engine: idle time-out, keep-alive, initial RTT, the three
// windows (the send window by this layer), MTU with path-MTU discovery off,
// CUBIC, the peer stream limits and the ACK delay. Recorded only, because
// the engine (ngtcp2 0.12) has no setting for them: the initial congestion
// window (fixed at ten 1200-byte datagrams), the crypto buffer, and the loss
// and persistent-congestion thresholds (the engine's fixed values are the
// ones recorded). The datagram buffers are recorded only since this
// layer offers no unreliable-datagram API. Fair scheduling is this layer's
// round-robin; segmentation offload is the endpoint's GSO/GRO.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tervin::quic {

enum class CongestionControl { Cubic };

struct TransportProfile {
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds keep_alive_interval{0};
  std::chrono::microseconds initial_rtt{0};
  std::uint64_t stream_receive_window = 0;
  std::uint64_t receive_window = 0;
  // Bytes written to streams but not yet acknowledged, per connection;
  // writers wait while it is exceeded.
  std::uint64_t send_window = 0;
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  bool mtu_discovery = false;
  CongestionControl congestion_control = CongestionControl::Cubic;
  std::uint64_t initial_congestion_window = 0;  // recorded only (see above)
  // After a spell without stream data (one smoothed RTT), up to this many
  // bytes may leave back to back before the pacer spaces the rest, and the
  // pacer then charges the whole burst: a video frame goes out at once, as
  // far as the congestion window allows, instead of one send quantum (64 KiB)
  // per pacing interval. 0: every quantum is paced.
  std::uint64_t pacing_burst = 0;

  // Values both profiles share.
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t datagram_receive_buffer = 1'250'000;  // recorded only
  std::uint64_t datagram_send_buffer = 1'048'576;     // recorded only
  std::uint64_t crypto_buffer = 16'384;
  std::uint32_t packet_threshold = 3;  // loss after 3 packets of reordering
  std::uint32_t time_threshold_num = 9, time_threshold_den = 8;
  std::uint32_t persistent_congestion_threshold = 3;
  bool ack_frequency = false;
  bool allow_spin = true;
  bool fair_scheduling = true;
  bool pad_to_mtu = false;
  bool segmentation_offload = true;

  // Longest delay before acknowledging. It is part of every probe timeout,
  // so on a LAN the engine's 25 ms default dominates recovery from tail
  // loss; the LAN profile uses 5 ms, the WAN profile keeps 25 ms.
  std::chrono::microseconds max_ack_delay{25'000};

  // Server side, until the application admits the connection
  // (Connection::admit): the receive windows and the stream counts a peer
  // that has not yet identified itself gets; admission raises them to the
  // values above. A zero stream window means no admission step.
  std::uint64_t unadmitted_stream_window = 0;
  std::uint64_t unadmitted_window = 0;
  std::uint64_t unadmitted_bidi_streams = 1;
  std::uint64_t unadmitted_uni_streams = 0;
};

using TransportProfilePtr = std::shared_ptr<const TransportProfile>;

// Local targets: idle 8 s, keep-alive 2 s, initial RTT 4 ms, windows
// 16/32/32 MiB, a 384 KiB pacing burst.
TransportProfilePtr lan_transport_config();
// The host's listener: the LAN profile, with 64 KiB / 128 KiB windows and one
// bidirectional stream until a connection is admitted.
TransportProfilePtr host_transport_config();
// All other targets: idle 20 s, keep-alive 4 s, initial RTT 40 ms, windows
// 8/16/16 MiB.
TransportProfilePtr wan_transport_config();

}  // namespace tervin::quic
