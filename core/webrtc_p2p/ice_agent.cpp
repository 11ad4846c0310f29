/*
 * Runs the controlled side of ICE connectivity checks over several UDP sockets, without touching
 * the sockets or a clock: the caller passes in datagrams and the time, and sends the transmits it
 * gets back. Sockets must be added before remote candidates, which are paired only with those
 * already known; valid requests from new addresses add pairs too. poll_transmit starts checks,
 * handle_datagram matches their responses, and next_timeout says when to poll again. One validated
 * pair makes the agent connected, and state() turns a long silence into a disconnect that is
 * final.
 */
#include "webrtc_p2p/ice_agent.h"

#include <algorithm>

namespace tervin::webrtc_p2p {

namespace stun = wan::stun;

namespace {

bool same_family(const Endpoint& a, const Endpoint& b) {
  return a.address().is_v4() == b.address().is_v4();
}

// RFC 8445 6.1.2.3, with the remote side controlling.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  // Widened first, as shifting a 32-bit value by 32 is undefined. A remote priority of 5 and a
  // local one of 3 give 3 * 2^32 + 10 + 1; swapped, they give the same without the 1.
  const std::uint64_t g = controlling, d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace

IceAgent::IceAgent(IceCredentials local, IceCredentials remote, std::uint64_t tie_breaker)
    : local_(std::move(local)), remote_(std::move(remote)), tie_breaker_(tie_breaker) {}

void IceAgent::add_local_socket(std::size_t socket, const Endpoint& local) { sockets_.emplace_back(socket, local); }

// Earlier sockets rank higher: the first added gets preference 65535, the second 65534. The
// peer-reflexive type is what ICE puts in the PRIORITY attribute of a check, and the pair
// priorities use the same value.
std::uint32_t IceAgent::local_priority(std::size_t socket) const {
  std::uint16_t pref = 65535;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i].first == socket) pref = static_cast<std::uint16_t>(65535 - std::min<std::size_t>(i, 65535));
  }
  return candidate_priority(CandidateType::PeerReflexive, pref);
}

IceAgent::Pair* IceAgent::find_pair(std::size_t socket, const Endpoint& remote) {
  for (auto& p : pairs_) {
    if (p.socket == socket && p.remote == remote) return &p;
  }
  return nullptr;
}
const IceAgent::Pair* IceAgent::find_pair(std::size_t socket, const Endpoint& remote) const {
  // The other overload only searches, so casting const away writes nothing.
  return const_cast<IceAgent*>(this)->find_pair(socket, remote);
}

// A known pair keeps its state and its first priority, so a repeated candidate does not restart
// its checks.
IceAgent::Pair& IceAgent::ensure_pair(std::size_t socket, const Endpoint& remote, std::uint32_t remote_priority) {
  if (auto* p = find_pair(socket, remote)) return *p;
  Pair p;
  p.socket = socket;
  p.remote = remote;
  p.priority = pair_priority(remote_priority, local_priority(socket));
  pairs_.push_back(p);
  return pairs_.back();
}

void IceAgent::add_remote_candidate(const IceCandidate& c) {
  // Checks towards every remote candidate open our own NAT for the
  // reverse direction, which matters when only our srflx address is
  // reachable.
  for (const auto& [socket, local] : sockets_) {
    if (same_family(local, c.address) && local.address().is_loopback() == c.address.address().is_loopback()) {
      ensure_pair(socket, c.address, c.priority);
    }
  }
}

IceInput IceAgent::handle_datagram(std::size_t socket, const Endpoint& from, std::span<const std::uint8_t> datagram,
                                   Clock::time_point now) {
  // STUN messages start with a byte from 0 to 3; anything else, such as DTLS, gets the default
  // result instead of a Dropped verdict.
  if (datagram.empty() || datagram[0] > 3) return {};
  auto parsed = stun::parse_message(datagram);
  if (!parsed.has_value()) return {IceVerdict::Dropped, {}};
  const auto& m = parsed.value();
  if (m.method() != stun::kMethodBinding || !m.has_fingerprint() || !stun::verify_fingerprint(m)) {
    return {IceVerdict::Dropped, {}};
  }
  if (disconnected_) return {IceVerdict::Dropped, {}};
  switch (m.message_class()) {
    case stun::MessageClass::Request: return handle_request(m, socket, from, now);
    case stun::MessageClass::Success:
    case stun::MessageClass::Error: return handle_response(m, socket, from, now);
    default: return {IceVerdict::Dropped, {}};
  }
}

IceInput IceAgent::handle_request(const stun::Message& m, std::size_t socket, const Endpoint& from,
                                  Clock::time_point now) {
  static constexpr std::uint16_t kKnown[] = {stun::attr::kUsername, stun::attr::kMessageIntegrity,
                                             stun::attr::kPriority, stun::attr::kUseCandidate};
  const auto user = m.username();
  const auto priority = m.priority();
  // The receiver's ufrag comes first: with "abcd" here and "wxyz" remote, requests must carry
  // "abcd:wxyz", while build_check sends "wxyz:abcd". Requests and our replies are keyed with the
  // local password, our checks and their responses with the remote one. This test must stay ahead
  // of every state change below.
  if (!user || *user != local_.ufrag + ":" + remote_.ufrag || !priority || !m.ice_controlling() ||
      m.ice_controlled() || !m.unknown_required(kKnown).empty() || !m.has_message_integrity() ||
      !stun::verify_message_integrity(m, stun::short_term_key(local_.pwd))) {
    return {IceVerdict::Dropped, {}};
  }
  Pair& pair = ensure_pair(socket, from, *priority);
  pair.validated = true;
  pair.last_valid = now;
  if (m.use_candidate()) {
    // At most one pair is nominated, and the latest request with USE-CANDIDATE wins.
    for (auto& p : pairs_) p.nominated = false;
    pair.nominated = true;
  }
  // Triggered check: confirms the pair from our side and opens our NAT.
  if (pair.state != PairState::Succeeded && pair.state != PairState::InProgress) {
    // A Failed pair gets a fresh set of attempts. One InProgress is left alone, since a new check
    // would replace its txid and the pending response would no longer match.
    pair.state = PairState::Waiting;
    pair.attempts = 0;
    pair.next_send = now;
  }
  connected_ = true;
  last_valid_ = now;
  // Set once, so that a stream of incoming requests cannot keep pushing our own consent check
  // back.
  if (next_consent_ == Clock::time_point{}) next_consent_ = now + kConsentInterval;
  stun::MessageBuilder reply(stun::kBindingSuccess, m.transaction_id());
  reply.add_xor_mapped_address(from).add_message_integrity(stun::short_term_key(local_.pwd)).add_fingerprint();
  return {IceVerdict::Answered, IceTransmit{socket, from, std::move(reply).take()}};
}

IceInput IceAgent::handle_response(const stun::Message& m, std::size_t socket, const Endpoint& from,
                                   Clock::time_point now) {
  Pair* pair = nullptr;
  for (auto& p : pairs_) {
    if (p.state == PairState::InProgress && p.txid == m.transaction_id()) pair = &p;
  }
  // Responses must come back on the path the check took.
  if (!pair || pair->socket != socket || pair->remote != from || !m.has_message_integrity() ||
      !stun::verify_message_integrity(m, stun::short_term_key(remote_.pwd))) {
    return {IceVerdict::Dropped, {}};
  }
  if (m.message_class() == stun::MessageClass::Error) {
    // The pair stays validated if it was, so selected() can still return it; only last_valid_ is
    // not refreshed.
    pair->state = PairState::Failed;
    return {IceVerdict::Confirmed, {}};
  }
  pair->state = PairState::Succeeded;
  pair->validated = true;
  pair->last_valid = now;
  rtt_ = std::chrono::duration_cast<std::chrono::microseconds>(now - pair->sent_at);
  last_valid_ = now;
  if (!connected_) {
    connected_ = true;
    next_consent_ = now + kConsentInterval;
  }
  return {IceVerdict::Confirmed, {}};
}

bool IceAgent::is_validated(std::size_t socket, const Endpoint& from) const {
  const Pair* p = find_pair(socket, from);
  return p && p->validated;
}

// Extends consent for the agent as a whole; the pair's own last_valid, which selected() compares,
// stays as it is.
void IceAgent::note_valid_traffic(Clock::time_point now) { last_valid_ = std::max(last_valid_, now); }

IceTransmit IceAgent::build_check(Pair& pair, Clock::time_point now) {
  pair.txid = stun::random_transaction_id();
  pair.state = PairState::InProgress;
  pair.sent_at = now;
  ++pair.attempts;
  // The wait grows with each attempt: one kIceRetransmit after the first, two after the second.
  // Counting before this line keeps it from being zero.
  pair.next_send = now + kIceRetransmit * pair.attempts;
  stun::MessageBuilder b(stun::kBindingRequest, pair.txid);
  b.add_username(remote_.ufrag + ":" + local_.ufrag)
      .add_priority(local_priority(pair.socket))
      .add_ice_controlled(tie_breaker_)
      .add_message_integrity(stun::short_term_key(remote_.pwd))
      .add_fingerprint();
  return {pair.socket, pair.remote, std::move(b).take()};
}

// Gives at most one check per call. Consent checks skip the pacing and put even a Succeeded pair
// back InProgress; it stays validated and so selectable meanwhile.
std::optional<IceTransmit> IceAgent::poll_transmit(Clock::time_point now) {
  if (disconnected_) return std::nullopt;
  // Consent requests on the selected pair; their responses refresh consent.
  if (connected_ && now >= next_consent_) {
    if (const auto sel = selected()) {
      next_consent_ = now + kConsentInterval;
      Pair* p = find_pair(sel->first, sel->second);
      p->attempts = 0;
      return build_check(*p, now);
    }
  }
  if (now < next_pacing_) return std::nullopt;
  Pair* best = nullptr;
  for (auto& p : pairs_) {
    // Fails a pair only once the wait after its last attempt is over, leaving that response time
    // to arrive.
    if (p.state == PairState::InProgress && now >= p.next_send && p.attempts >= kIceMaxAttempts) {
      p.state = PairState::Failed;
    }
    const bool due = (p.state == PairState::Waiting || p.state == PairState::InProgress) && now >= p.next_send;
    if (due && (!best || p.priority > best->priority)) best = &p;
  }
  if (!best) return std::nullopt;
  next_pacing_ = now + kIceCheckPacing;
  return build_check(*best, now);
}

IceAgent::Clock::time_point IceAgent::next_timeout(Clock::time_point now) const {
  auto t = now + kConsentInterval;
  if (connected_) t = std::min(t, std::max(now, std::min(next_consent_, last_valid_ + kConsentTimeout)));
  for (const auto& p : pairs_) {
    if (p.state == PairState::Waiting || p.state == PairState::InProgress) {
      // Includes the pacing, as an earlier wake-up would find nothing to send: a check due in 40
      // ms with pacing open in 50 ms counts as 50.
      t = std::min(t, std::max({now, p.next_send, next_pacing_}));
    }
  }
  return t;
}

IceState IceAgent::state(Clock::time_point now) {
  // Only this call notices the expiry, so it must run regularly; next_timeout includes that
  // moment.
  if (!disconnected_ && connected_ && now - last_valid_ >= kConsentTimeout) disconnected_ = true;
  if (disconnected_) return IceState::Disconnected;
  return connected_ ? IceState::Connected : IceState::Checking;
}

std::optional<std::pair<std::size_t, Endpoint>> IceAgent::selected() const {
  const Pair* best = nullptr;
  for (const auto& p : pairs_) {
    if (!p.validated) continue;
    // Nomination outranks recency, and pair priority plays no part: a nominated pair last valid at
    // 5 s beats an unnominated one at 10 s.
    if (!best || (p.nominated && !best->nominated) ||
        (p.nominated == best->nominated && p.last_valid > best->last_valid)) {
      best = &p;
    }
  }
  if (!best) return std::nullopt;
  return std::make_pair(best->socket, best->remote);
}

}  // namespace tervin::webrtc_p2p
