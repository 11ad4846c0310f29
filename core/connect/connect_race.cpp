/*
 * Turns what is known before a connect into a list of candidates, then reduces their outcomes to
 * one result. plan_race() builds the direct candidates from the ticket and the trusted peer, each
 * tied to a non-empty certificate fingerprint, and adds the peer candidate last. A RaceCollector
 * created with the number of started candidates takes their outcomes until it returns false; after
 * that its winner or its error is read. The free functions keep no state, so the retry decisions
 * rest on their arguments alone, while RaceCollector and AttemptTexts hold the state of one
 * attempt.
 */
#include "connect/connect_race.h"

#include <algorithm>

#include "wan/address_rules.h"

namespace tervin::connect {
namespace {

// The mask keeps the high four bits of the second byte, so 172.16 to 172.31 pass (31 & 0xF0 is 16)
// and 172.32 does not (32).
bool is_private_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool same_first_three(const asio::ip::address_v4& a, const asio::ip::address_v4& b) {
  const auto x = a.to_bytes();
  const auto y = b.to_bytes();
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
}

bool mode_admits(const asio::ip::address& ip, std::uint8_t mode) { return overlay_filter_admits(mode, ip); }

}  // namespace

// Any mode other than 1 and 2 admits every address, not just mode 0.
bool overlay_filter_admits(std::uint8_t mode, const asio::ip::address& ip) {
  const bool overlay = wan::is_tailscale_addr(ip);
  if (mode == 1) return !overlay;
  if (mode == 2) return overlay;
  return true;
}

std::vector<asio::ip::udp::endpoint> filter_endpoint_ips(const std::vector<asio::ip::udp::endpoint>& ips,
                                                         std::uint8_t mode) {
  std::vector<asio::ip::udp::endpoint> kept;
  for (const auto& ep : ips)
    if (mode_admits(ep.address(), mode)) kept.push_back(ep);
  return kept;
}

std::optional<identity::TrustedPeer> race_trusted_peer(const identity::TrustedPeerTable& peers,
                                                       std::optional<identity::TrustedPeer> by_target,
                                                       const identity::TervinTicket* ticket) {
  // A peer found by target wins even when the ticket names another device; the table is consulted
  // only without one.
  if (by_target) return by_target;
  if (!ticket) return std::nullopt;
  if (auto it = peers.find(ticket->device_id); it != peers.end()) return it->second;
  return std::nullopt;
}

RacePlan plan_race(const RaceSetup& s) {
  RacePlan plan;
  const identity::TervinTicket* t = s.ticket;
  const std::string ticket_fp = t ? t->cert_fingerprint : std::string();

  // Overlay candidates (started first).
  const std::string overlay_fp = t ? ticket_fp : (s.trusted_peer ? s.trusted_peer->cert_fingerprint : "");
  // With a ticket, only the ticket's own fingerprint counts: if that is empty, no overlay
  // candidate starts, even when the trusted peer has one stored.
  if (s.mode == 0 && s.local_overlay && !overlay_fp.empty()) {
    const std::uint16_t port = t && t->lan_quic_port != 0 ? t->lan_quic_port : s.port;
    std::vector<asio::ip::address> ips;
    if (t)
      for (const auto& ep : t->direct_addrs) {
        const auto ip = wan::unmapped(ep.address());
        if (wan::is_tailscale_addr(ip) && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
      }
    if (s.trusted_peer) {
      // The error_code overload keeps an empty or malformed stored address from throwing; it just
      // adds no candidate.
      asio::error_code ec;
      const auto ip = asio::ip::make_address(s.trusted_peer->last_tailscale_ip, ec);
      if (!ec && wan::is_tailscale_addr(ip) && std::find(ips.begin(), ips.end(), wan::unmapped(ip)) == ips.end())
        ips.push_back(wan::unmapped(ip));
    }
    for (const auto& ip : ips)
      plan.direct.push_back({DirectKind::Overlay, {ip, port}, overlay_fp, kTailscaleDirectLimit,
                             "tailscale direct timeout", false,
                             "检测到 Tailscale 节点 " + ip.to_string() + "，正在建立免中继加密直连..."});
  }
  // Read before the LAN and public candidates are appended, so it reflects overlay candidates
  // alone.
  const bool any_overlay = !plan.direct.empty();

  bool lan_started = false;
  if (t && t->lan_quic_port != 0 && !ticket_fp.empty()) {
    // Same-subnet LAN candidate.
    for (const auto& ep : t->direct_addrs) {
      const auto ip = ep.address();
      if (!ip.is_v4() || !is_private_v4(ip.to_v4())) continue;
      const bool match = std::any_of(s.local_private_v4.begin(), s.local_private_v4.end(), [&](const auto& local) {
        return is_private_v4(local) && same_first_three(local, ip.to_v4());
      });
      if (!match) continue;
      plan.direct.push_back({DirectKind::Lan, {ip, t->lan_quic_port}, ticket_fp, kLanDirectLimit,
                             "lan direct timeout", true,
                             "检测到同网段内网地址 " + ip.to_string() + "，正在并发竞速内网直连与跨网穿透..."});
      lan_started = true;
      // The first match is enough, so at most one LAN candidate starts.
      break;
    }
    // Public candidates.
    std::vector<asio::ip::address> taken;
    for (const auto& ep : t->direct_addrs) {
      // Counts accepted distinct addresses only; skipped or repeated ones do not use up the two
      // places.
      if (taken.size() == 2) break;
      const auto ip = wan::unmapped(ep.address());
      if (!mode_admits(ip, s.mode) || wan::is_local_scope_addr(ip)) continue;
      if (std::find(taken.begin(), taken.end(), ip) != taken.end()) continue;
      taken.push_back(ip);
      plan.direct.push_back({DirectKind::Public, {ip, t->lan_quic_port}, ticket_fp, kPublicDirectLimit,
                             "public direct timeout", false, std::nullopt});
    }
  }

  // Direct-only mode still gets a peer candidate as long as the endpoint address has an IP left.
  // The candidate is delayed behind LAN or overlay candidates, but not behind public ones.
  if (!(s.direct_only && s.endpoint_ips == 0))
    plan.peer = PeerCandidate{s.endpoint_live ? kPeerLimitLive : kPeerLimit, lan_started || any_overlay,
                              s.endpoint_live};
  return plan;
}

bool RaceCollector::on_outcome(CandidateOutcomeTag tag, bool lan, std::optional<CoreError> error) {
  // Returning before the decrement keeps the unsigned pending_ from wrapping below zero on late
  // outcomes.
  if (!collecting()) return false;
  --pending_;
  switch (tag) {
    case CandidateOutcomeTag::DirectConnected:
      winner_ = Winner::Direct;
      lan_ = lan;
      break;
    case CandidateOutcomeTag::PeerConnected: winner_ = Winner::Peer; break;
    case CandidateOutcomeTag::PeerFailed:
      if (error) last_peer_ = std::move(error);
      break;
    case CandidateOutcomeTag::DirectFailed:
      if (error) last_direct_ = std::move(error);
      break;
  }
  // False means either a win or exhaustion, so the caller must look at winner(). With two started,
  // a first failure returns true and a second returns false with Winner::None.
  return collecting();
}

// Records no error, so if every candidate ends this way no_winner_error() falls back to a fixed
// text.
bool RaceCollector::on_abandoned() {
  if (!collecting()) return false;
  --pending_;
  return collecting();
}

// The peer's error outranks a direct one whichever came last, and direct-only mode hides both
// behind its own text. Cloning leaves the stored error in place for another call.
CoreError RaceCollector::no_winner_error(bool direct_only) const {
  if (direct_only) return CoreError::wan(std::string(kTextDirectOnlyFailed));
  if (last_peer_) return last_peer_->clone();
  if (last_direct_) return last_direct_->clone();
  return connect_timeout_text(std::nullopt);
}

CoreError connect_timeout_text(std::optional<CoreError> error) {
  if (error) return std::move(*error);
  return CoreError::wan(std::string(kTextPeerTimeout));
}

bool first_error_is_final(const CoreError& e) noexcept {
  return e.kind() == ErrorKind::Message || e.kind() == ErrorKind::StaticMessage;
}

// Differs from first_error_is_final() on StaticMessage: that kind is final there, yet still counts
// here.
bool direct_handshake_failure_counts(const CoreError& e) noexcept { return e.kind() != ErrorKind::Message; }

bool requery_applies(std::string_view target, const identity::TervinTicket* ticket, std::string_view coord_url) {
  return identity::is_ticket_link(target) && ticket && ticket->endpoint_id.size() == 64 &&
         !coord_url.empty();
}

std::optional<identity::TervinTicket> accept_requeried_ticket(const identity::TervinTicket& old_ticket,
                                                              std::string_view target_text,
                                                              const wan::CoordResolveResp& reply) {
  if (!reply.found || reply.ticket.empty() || reply.ticket == target_text) return std::nullopt;
  auto fresh = identity::parse_ticket(reply.ticket);
  if (!fresh) return std::nullopt;
  if (fresh->endpoint_id != old_ticket.endpoint_id) return std::nullopt;
  // An old ticket without a device id skips this check, leaving the endpoint id as the only proof
  // of the same host.
  if (!old_ticket.device_id.empty() && old_ticket.device_id != fresh->device_id) return std::nullopt;
  // The expected certificate stays the one from the old ticket; the reply can change addresses but
  // not the fingerprint.
  fresh->cert_fingerprint = old_ticket.cert_fingerprint;
  return std::move(*fresh);
}

bool second_attempt_allowed(bool fresh_address, bool endpoint_live, bool direct_handshake_failed, bool direct_only,
                            std::size_t endpoint_ips) noexcept {
  // Overrides all three reasons for a retry.
  if (direct_only && endpoint_ips == 0) return false;
  return fresh_address || endpoint_live || direct_handshake_failed;
}

bool AttemptTexts::emit(const std::string& text) {
  if (!current() || !sink_) return false;
  sink_(text);
  return true;
}

bool AttemptTexts::fail(const std::string& text) {
  if (failed_) return false;
  // Set before emitting, so a failure dropped as stale still uses up the single failure text and
  // failed() reports true.
  failed_ = true;
  return emit(text);
}

}  // namespace tervin::connect
