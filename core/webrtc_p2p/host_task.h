// The task that drives one host-side WebRTC peer after its answer went out:
// datagrams from the sockets it owns and time-outs go into the peer, its
// transmits go out on those sockets, control envelopes and media cross the
// two data channels in chunks, pings measure the round trip, and the bridge
// ends (its flags cleared, the session back on QUIC) when ICE is lost, the
// channels close, negotiation takes over 15 s or the session closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <array>
#include <memory>
#include <vector>

#include "async/channel.h"
#include "webrtc_p2p/bridge.h"
#include "webrtc_p2p/gather.h"
#include "webrtc_p2p/peer.h"

namespace tervin::webrtc_p2p {

// Datagrams read per recvmmsg.
inline constexpr std::size_t kRecvBatch = 32;
inline constexpr std::size_t kDatagramBuffer = 2048;

// One recvmmsg worth of datagrams from one socket, in one buffer the host
// task keeps.
struct RecvBatch {
  std::size_t socket = 0;
  std::size_t count = 0;
  std::array<std::size_t, kRecvBatch> lengths{};
  std::array<Endpoint, kRecvBatch> from{};
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kRecvBatch * kDatagramBuffer);

  std::span<const std::uint8_t> datagram(std::size_t i) const noexcept {
    return {bytes.data() + i * kDatagramBuffer, lengths[i]};
  }
};

inline constexpr std::string_view kCtrlLabel = "tervin-ctrl";
inline constexpr std::string_view kMediaLabel = "tervin-media";

// Reads up to kRecvBatch datagrams without waiting. Nothing read: the
// socket is empty (true) or broken (false).
bool read_datagram_batch(int fd, std::size_t socket, RecvBatch& out);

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

// Run on a strand: the watch tasks it spawns share its executor, and so
// every use of the socket objects is serial (the DTLS datagrams leave
// through duplicated descriptors from a sender strand).
asio::awaitable<void> webrtc_host_task(HostTaskArgs args);

// Wakes the host task when socket `index` is readable: a token on `ready`
// (the task reads the sockets itself). Ends when the socket closes or fails.
asio::awaitable<void> webrtc_udp_watch_task(PeerSockets sockets, std::size_t index, async::Sender<std::uint8_t> ready);

}  // namespace tervin::webrtc_p2p
