#include "wan/stun_observation.h"

#include <algorithm>

#include "wan/address_rules.h"
#include "wan/port_prediction.h"

namespace tervin::wan {

using asio::ip::udp;

std::optional<udp::endpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                         const stun::TransactionId& transaction_id) {
  auto h = stun::read_header(datagram);
  if (!h || h->type != stun::kBindingSuccess || h->cookie != stun::kMagicCookie) return std::nullopt;
  if (datagram.size() < stun::kHeaderSize + h->length || h->transaction_id != transaction_id || h->length < 4) {
    return std::nullopt;
  }
  auto walk = stun::walk_attributes(datagram.subspan(stun::kHeaderSize, h->length));
  std::optional<udp::endpoint> xor_mapped, mapped;
  for (const stun::Attribute& a : walk.attributes) {
    if (a.type == stun::attr::kXorMappedAddress || a.type == stun::attr::kXorMappedAddressOld) {
      if (auto ep = stun::decode_xor_address(a.value, transaction_id)) xor_mapped = ep;
    } else if (a.type == stun::attr::kMappedAddress) {
      if (auto ep = stun::decode_address(a.value)) mapped = ep;
    }
  }
  return xor_mapped ? xor_mapped : mapped;
}

StunObservation collect_stun_mappings(std::span<const StunRecord> records) {
  StunObservation obs;
  if (records.empty()) return obs;
  auto& list = obs.external_addrs;
  auto listed = [&](const udp::endpoint& ep) { return std::find(list.begin(), list.end(), ep) != list.end(); };
  list.push_back(records.front().mapped);
  for (std::size_t i = 1; i < records.size(); ++i) {
    const udp::endpoint& ep = records[i].mapped;
    if (ep != records.front().mapped) obs.symmetric_nat = true;
    if (!listed(ep) && list.size() < kMaxExternalAddrs) list.push_back(ep);
  }
  if (obs.symmetric_nat) {
    std::vector<udp::endpoint> mapped;
    for (const auto& r : records) mapped.push_back(r.mapped);
    PortPrediction p = predict_mapped_ports(mapped);
    for (const auto& ep : p.predicted) {
      if (list.size() >= kMaxExternalAddrs) break;
      if (!listed(ep)) list.push_back(ep);
    }
    if (p.found) obs.nat_mapping_delta = p.delta;
  }
  return obs;
}

void StunProbeRound::add_pending(const udp::endpoint& target, const stun::TransactionId& id) {
  pending_.push_back({target, id});
}

void StunProbeRound::start(Clock::time_point now) { deadline_ = now + kStunWait; }

bool StunProbeRound::on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now) {
  for (const Pending& p : pending_) {
    auto mapped = parse_stun_binding_response(datagram, p.id);
    if (!mapped) continue;
    // The first request that yields an address takes the datagram, usable or not.
    const auto ip = mapped->address();
    if (is_local_scope_addr(ip) || is_unusable_addr(ip)) return false;
    const auto target = p.target.address();
    if (std::any_of(records_.begin(), records_.end(), [&](const StunRecord& r) { return r.target == target; })) {
      return false;
    }
    records_.push_back({target, *mapped});
    if (records_.size() == 1 && !short_deadline_) short_deadline_ = now + kStunShortWait;
    return true;
  }
  return false;
}

StunProbeRound::Clock::time_point StunProbeRound::deadline() const noexcept {
  return short_deadline_ ? std::min(deadline_, *short_deadline_) : deadline_;
}

bool StunProbeRound::finished(Clock::time_point now) const noexcept {
  return records_.size() >= kStunEnoughAnswers || now >= deadline();
}

}  // namespace tervin::wan
