// The host's ICE candidates for one WebRTC peer: UDP sockets it binds itself
// in three groups (private IPv4, usable IPv6, 127.0.0.1) and at most one
// server-reflexive candidate found with our own STUN code on the first
// private-IPv4 socket. No relay candidates: without direct connectivity the
// session stays on QUIC.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "webrtc_p2p/sdp.h"
#include "wire/core_error.h"

namespace tervin::webrtc_p2p {

inline constexpr std::chrono::milliseconds kSrflxDnsLimit{180};
inline constexpr std::chrono::milliseconds kSrflxAnswerWait{240};
inline constexpr std::size_t kSrflxServers = 3;

inline constexpr std::string_view kNoUdpSockets = "failed to bind any UDP sockets for WebRTC ICE";

// Receive and send buffer size of each peer socket.
inline constexpr int kPeerSocketBuffer = 4 << 20;

struct PeerSocket {
  asio::ip::udp::endpoint local;
  asio::ip::udp::socket socket;
};

struct HostCandidates {
  std::vector<PeerSocket> sockets;       // in bind order; candidate i is socket i
  std::vector<IceCandidate> candidates;  // host candidates, then the srflx one if found
  std::optional<std::size_t> stun_socket;
};

// Addresses no candidate may have: 169.254.0.0/16, 224.0.0.0/4, 0.0.0.0,
// 255.255.255.255, :: and ff00::/8.
bool refused_candidate_addr(const asio::ip::address& addr) noexcept;

// The machine's usable IPv6 addresses: the sources routed towards the IPv6
// probe targets first, then the interfaces' addresses; never ::1, link-local,
// unusable or repeated ones.
std::vector<asio::ip::address_v6> local_ipv6_addresses();

// Binds one socket per address, port 0, on the calling thread (whose network
// namespace the sockets take): `ipv4` (group 1), `ipv6` (group 2), then
// 127.0.0.1. WAN error kNoUdpSockets when none is kept.
Result<HostCandidates> bind_host_candidates(asio::io_context& io, const std::vector<asio::ip::address_v4>& ipv4,
                                            const std::vector<asio::ip::address_v6>& ipv6);

// Adds at most one server-reflexive candidate from the STUN socket, asking
// the first three STUN servers of the setting. Never fails.
asio::awaitable<void> gather_srflx_candidate(HostCandidates& host);

}  // namespace tervin::webrtc_p2p
