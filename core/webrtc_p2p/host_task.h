// The task that drives one host-side WebRTC peer after its answer went out:
// datagrams from the sockets it owns and time-outs go into the peer, its
// transmits go out on those sockets, control envelopes and media cross the
// two data channels in chunks, pings measure the round trip, and the bridge
// ends (its flags cleared, the session back on QUIC) when ICE is lost, the
// channels close, negotiation takes over 15 s or the session closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "async/channel.h"
#include "webrtc_p2p/bridge.h"
#include "webrtc_p2p/gather.h"
#include "webrtc_p2p/peer.h"

namespace tervin::webrtc_p2p {

inline constexpr std::size_t kDatagramCapacity = 256;
inline constexpr std::size_t kDatagramBuffer = 2048;

inline constexpr std::string_view kCtrlLabel = "tervin-ctrl";
inline constexpr std::string_view kMediaLabel = "tervin-media";

struct Datagram {
  std::size_t socket = 0;  // index among the peer sockets
  Endpoint local;
  Endpoint from;
  std::vector<std::uint8_t> bytes;
};

using PeerSockets = std::shared_ptr<std::vector<PeerSocket>>;

struct HostTaskArgs {
  std::unique_ptr<WebRtcPeer> peer;
  PeerSockets sockets;
  async::Receiver<WebRtcCommand> commands;
  // Weak: the bridge holds the command sender, and the session dropping it
  // must close the command channel.
  std::weak_ptr<WebRtcBridge> bridge;
  async::Sender<wire::SharedBytes> signalling;
  async::WeakSender<ControlEnvelope> incoming;
};

// Run on a strand: the receive tasks it spawns share its executor, and so
// every use of the sockets is serial.
asio::awaitable<void> webrtc_host_task(HostTaskArgs args);

asio::awaitable<void> webrtc_udp_recv_task(PeerSockets sockets, std::size_t index, async::Sender<Datagram> out);

}  // namespace tervin::webrtc_p2p
