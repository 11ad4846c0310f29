// The host's WebRTC peer, sans-I/O: our ICE agent (controlled), DTLS (the
// peer certificate pinned to the offer's fingerprint), SCTP and DCEP behind
// one poll interface. The caller feeds datagrams with the socket they came
// in on and the time, and takes transmits, events and the next wake-up.
// Demultiplexing by first byte (RFC 7983): 0-3 STUN, 20-63 DTLS; DTLS is
// accepted only from an address that passed an ICE check.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "webrtc_p2p/dtls.h"
#include "webrtc_p2p/ice_agent.h"
#include "webrtc_p2p/sctp.h"
#include "webrtc_p2p/sdp.h"

namespace tervin::webrtc_p2p {

namespace peer_event {
struct Connected {};  // DTLS is up
struct IceConnected {};
struct IceDisconnected {};
struct ChannelOpened {
  std::uint16_t id;
  std::string label;
};
struct ChannelData {
  std::uint16_t id;
  std::vector<std::uint8_t> data;
};
struct ChannelClosed {
  std::uint16_t id;
};
struct Rtt {
  std::chrono::microseconds rtt;
};
}  // namespace peer_event
using PeerEvent = std::variant<peer_event::Connected, peer_event::IceConnected, peer_event::IceDisconnected, peer_event::ChannelOpened,
                               peer_event::ChannelData, peer_event::ChannelClosed, peer_event::Rtt>;

// The transmits of one poll: STUN checks and answers each with its own
// socket and address, then the DTLS datagrams for the selected pair laid end
// to end. The caller keeps it between polls so its buffers are reused.
struct PeerTransmits {
  std::vector<IceTransmit> stun;
  std::size_t socket = 0;
  Endpoint to;
  DatagramList datagrams;

  void clear() {
    stun.clear();
    datagrams.clear();
  }
  bool empty() const noexcept { return stun.empty() && datagrams.empty(); }
};

class WebRtcPeer {
 public:
  using Clock = std::chrono::steady_clock;

  // Checks the offer against what the peer can do and builds the answer's
  // parameters; the candidates are added with add_local_socket first.
  static Result<std::unique_ptr<WebRtcPeer>> create(const SdpOffer& offer);
  ~WebRtcPeer();

  void add_local_socket(std::size_t socket, const Endpoint& local);
  void add_local_candidate(const IceCandidate& c) { local_candidates_.push_back(c); }
  void add_remote_candidate(const IceCandidate& c) { ice_.add_remote_candidate(c); }
  std::string answer_sdp() const;

  // Whether a datagram from `from` on `socket` is this peer's.
  bool accepts(std::size_t socket, const Endpoint& from, std::span<const std::uint8_t> datagram) const;
  Result<void> handle_datagram(std::size_t socket, const Endpoint& from, std::span<const std::uint8_t> datagram,
                               Clock::time_point now);
  Result<void> handle_timeout(Clock::time_point now);

  // Everything due to leave, in `out` (cleared first): queued and ICE
  // transmits, then the DTLS datagrams for the selected pair.
  void poll_transmits(Clock::time_point now, PeerTransmits& out);
  // The same, one transmit at a time.
  std::optional<IceTransmit> poll_transmit(Clock::time_point now);
  std::optional<PeerEvent> poll_event();
  Clock::time_point next_timeout(Clock::time_point now) const;

  bool has_channel(std::uint16_t id) const { return channels_.count(id) != 0; }
  Result<void> write_binary(std::uint16_t id, std::span<const std::uint8_t> data);
  // Bytes written to the channel that the remote has not acknowledged yet.
  std::uint64_t buffered_amount(std::uint16_t id) const { return sctp_->buffered_amount(id); }

 private:
  WebRtcPeer(const SdpOffer& offer, IceCredentials local);
  Result<void> after_dtls_input(Clock::time_point now);
  void flush_dtls();

  SdpOffer offer_;
  IceAgent ice_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::vector<IceCandidate> local_candidates_;
  // SCTP packets waiting for DTLS. Locked: the stack's timers run every
  // association's, so another peer's time-out may add to it.
  std::mutex sctp_out_mu_;
  DatagramList sctp_out_;
  DatagramList sctp_flushing_;
  std::deque<IceTransmit> transmits_;
  std::deque<PeerEvent> events_;
  std::map<std::uint16_t, std::string> channels_;
  bool dtls_started_ = false;
  bool connected_reported_ = false;
  bool disconnected_reported_ = false;
  std::optional<std::chrono::microseconds> reported_rtt_;
};

}  // namespace tervin::webrtc_p2p
