// The SDP subset of a data-channel-only offer and the answer to it. Two offer
// styles exist and the answer follows the offer's: the current one
// ("UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port) and the older one
// ("DTLS/SCTP 5000" with a=sctpmap). Only the first application section is
// used; audio and video sections are not answered. Pure text functions.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/core_error.h"

namespace tervin::webrtc_p2p {

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relay };

struct IceCandidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::uint32_t priority = 0;
  asio::ip::udp::endpoint address;
  CandidateType type = CandidateType::Host;
  std::optional<asio::ip::udp::endpoint> related;  // raddr/rport
};

// One candidate line ("candidate:..." with or without a leading "a=").
// Nothing for TCP candidates, other components, hidden (".local") or
// unparsable addresses: the host cannot reach those.
std::optional<IceCandidate> parse_candidate(std::string_view line);
std::string format_candidate(const IceCandidate& c);  // "candidate:..." without "a="

// Priority of RFC 8445 5.1.2.1 for component 1.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference) noexcept;

enum class DtlsSetup : std::uint8_t { ActPass, Active, Passive };

struct SdpOffer {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_algorithm;  // lower case, e.g. "sha-256"
  std::vector<std::uint8_t> fingerprint;
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid;
  bool legacy_sctpmap = false;
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 65536;
  std::vector<IceCandidate> candidates;
};

// Protocol error "invalid WebRTC SDP offer: <why>" for anything the answer
// cannot be built from.
Result<SdpOffer> parse_sdp_offer(std::string_view text);

struct SdpAnswerParams {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::uint8_t> fingerprint_sha256;
  std::vector<IceCandidate> candidates;
  std::uint64_t session_id = 1;
  std::uint64_t max_message_size = 262144;
};

// The host is always the DTLS client, except when the offerer insists on
// being it (a=setup:active), and the answer says so.
DtlsSetup answer_setup(const SdpOffer& offer) noexcept;
std::string write_sdp_answer(const SdpOffer& offer, const SdpAnswerParams& params);

std::string format_fingerprint(const std::vector<std::uint8_t>& digest);  // "AB:CD:..."

}  // namespace tervin::webrtc_p2p
