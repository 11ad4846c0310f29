// The host's answer to a WebRTC offer arriving on a live session: bind the
// candidate sockets, gather, answer through the session's signalling
// channel and start the host task. The returned bridge is the session's
// handle on it.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "webrtc_p2p/bridge.h"
#include "webrtc_p2p/gather.h"

namespace tervin::webrtc_p2p {

inline constexpr std::string_view kOfferNotAccepted = "failed to accept WebRTC offer: ";

// Where the host binds its candidates; by default the machine's private
// IPv4 addresses and usable IPv6 addresses (127.0.0.1 is always added).
struct CandidateAddresses {
  std::vector<asio::ip::address_v4> ipv4;
  std::vector<asio::ip::address_v6> ipv6;
};
CandidateAddresses machine_candidate_addresses();

asio::awaitable<Result<std::shared_ptr<WebRtcBridge>>> webrtc_peer_setup(
    std::string offer_sdp, async::Sender<wire::SharedBytes> signalling, async::Sender<ControlEnvelope> incoming);

// The same with the candidate addresses given (tests bind loopback only).
asio::awaitable<Result<std::shared_ptr<WebRtcBridge>>> webrtc_peer_setup_on(
    std::string offer_sdp, async::Sender<wire::SharedBytes> signalling, async::Sender<ControlEnvelope> incoming,
    CandidateAddresses addresses);

// webrtc_peer_setup in the form a session takes it; candidate addresses
// given replace the machine's.
transport::WebRtcSetup webrtc_session_setup(std::optional<CandidateAddresses> addresses = std::nullopt);

}  // namespace tervin::webrtc_p2p
