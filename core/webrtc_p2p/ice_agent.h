// ICE agent in the controlled role (RFC 8445) for the host's side of a
// WebRTC peer, with consent freshness (RFC 7675). Sans-I/O: the caller owns
// the sockets, feeds every received datagram with the index of the socket
// it arrived on, and sends what poll_transmit returns from that socket.
//
// Only checks that carry valid MESSAGE-INTEGRITY for the negotiated
// credentials and a valid FINGERPRINT count; anything else is dropped
// without an answer, so an address on the path cannot steer the pair or keep
// consent alive.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wan/stun.h"
#include "webrtc_p2p/sdp.h"

namespace tervin::webrtc_p2p {

using Endpoint = asio::ip::udp::endpoint;

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct IceTransmit {
  std::size_t socket = 0;
  Endpoint to;
  std::vector<std::uint8_t> bytes;
};

enum class IceVerdict : std::uint8_t {
  NotStun,    // for the other protocols on the socket
  Dropped,    // STUN that failed a check
  Answered,   // a valid check; `reply` holds the success response
  Confirmed,  // the response to one of our checks
};

struct IceInput {
  IceVerdict verdict = IceVerdict::NotStun;
  std::optional<IceTransmit> reply;
};

enum class IceState : std::uint8_t { Checking, Connected, Disconnected };

inline constexpr std::chrono::milliseconds kIceCheckPacing{50};
inline constexpr std::chrono::milliseconds kIceRetransmit{250};
inline constexpr int kIceMaxAttempts = 7;
inline constexpr std::chrono::seconds kConsentInterval{5};
// No valid inbound traffic for this long ends the connection for good.
inline constexpr std::chrono::seconds kConsentTimeout{10};

class IceAgent {
 public:
  using Clock = std::chrono::steady_clock;

  IceAgent(IceCredentials local, IceCredentials remote, std::uint64_t tie_breaker);

  // Local sockets in the order they were bound; the order sets their
  // preference.
  void add_local_socket(std::size_t socket, const Endpoint& local);
  void add_remote_candidate(const IceCandidate& candidate);

  IceInput handle_datagram(std::size_t socket, const Endpoint& from, std::span<const std::uint8_t> datagram,
                           Clock::time_point now);

  // Whether (socket, from) has passed a check; other protocols' datagrams
  // are accepted only from such addresses. Accepting one refreshes consent.
  bool is_validated(std::size_t socket, const Endpoint& from) const;
  void note_valid_traffic(Clock::time_point now);

  std::optional<IceTransmit> poll_transmit(Clock::time_point now);
  Clock::time_point next_timeout(Clock::time_point now) const;

  IceState state(Clock::time_point now);
  // The pair application data goes out on: the nominated one, else the
  // latest validated one.
  std::optional<std::pair<std::size_t, Endpoint>> selected() const;
  std::optional<std::chrono::microseconds> rtt() const { return rtt_; }

  const IceCredentials& local_credentials() const noexcept { return local_; }

 private:
  enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t socket = 0;
    Endpoint remote;
    std::uint64_t priority = 0;
    PairState state = PairState::Waiting;
    int attempts = 0;
    Clock::time_point next_send{};
    Clock::time_point sent_at{};
    wan::stun::TransactionId txid{};
    bool validated = false;  // an authenticated request or response came over it
    bool nominated = false;
    Clock::time_point last_valid{};
  };

  Pair* find_pair(std::size_t socket, const Endpoint& remote);
  const Pair* find_pair(std::size_t socket, const Endpoint& remote) const;
  Pair& ensure_pair(std::size_t socket, const Endpoint& remote, std::uint32_t remote_priority);
  std::uint32_t local_priority(std::size_t socket) const;
  IceInput handle_request(const wan::stun::Message& m, std::size_t socket, const Endpoint& from,
                          Clock::time_point now);
  IceInput handle_response(const wan::stun::Message& m, std::size_t socket, const Endpoint& from,
                           Clock::time_point now);
  IceTransmit build_check(Pair& pair, Clock::time_point now);

  IceCredentials local_;
  IceCredentials remote_;
  std::uint64_t tie_breaker_;
  std::vector<std::pair<std::size_t, Endpoint>> sockets_;
  std::vector<Pair> pairs_;
  Clock::time_point next_pacing_{};
  Clock::time_point last_valid_{};
  Clock::time_point next_consent_{};
  bool connected_ = false;
  bool disconnected_ = false;
  std::optional<std::chrono::microseconds> rtt_;
};

}  // namespace tervin::webrtc_p2p
