// What the STUN pre-probe decides, as pure values: the observation it
// reports, the lenient reading of Binding responses, which answers count and
// when the wait ends (StunProbeRound, on the caller's clock), and the list of
// mapped addresses with the port prediction. No sockets, no clocks of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "wan/stun.h"

namespace tervin::wan {

inline constexpr std::size_t kMaxExternalAddrs = 8;
inline constexpr std::chrono::milliseconds kStunWait{580};       // after the last request went out
inline constexpr std::chrono::milliseconds kStunShortWait{110};  // after the first usable answer
inline constexpr std::chrono::milliseconds kStunDnsLimit{320};
inline constexpr std::size_t kStunEnoughAnswers = 3;
inline constexpr std::size_t kStunReceiveBuffer = 256;

struct StunObservation {
  std::uint16_t bound_v4_port = 0;
  std::vector<asio::ip::udp::endpoint> external_addrs;  // at most 8
  bool symmetric_nat = false;
  std::optional<std::int32_t> nat_mapping_delta;
  bool operator==(const StunObservation&) const = default;
};

// One usable answer: the server's IP and the mapped address it reported.
struct StunRecord {
  asio::ip::address target;
  asio::ip::udp::endpoint mapped;
};

// The mapped address of a Binding Success Response to `transaction_id`, with
// the lenient rules of the probe: the datagram may be longer than the
// message, the walk stops at the first attribute that overruns the message,
// the last XOR-MAPPED-ADDRESS (either code point) wins over the last
// MAPPED-ADDRESS. Integrity and fingerprint are not asked for.
std::optional<asio::ip::udp::endpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                                   const stun::TransactionId& transaction_id);

// external_addrs, symmetric_nat and the port prediction over the records in
// the order they were recorded.
StunObservation collect_stun_mappings(std::span<const StunRecord> records);

// The receive side of one probe: pending requests, the records, and the
// deadline (580 ms after the last send, cut to 110 ms after the first
// record, done at three records).
class StunProbeRound {
 public:
  using Clock = std::chrono::steady_clock;

  void add_pending(const asio::ip::udp::endpoint& target, const stun::TransactionId& id);
  bool has_pending() const noexcept { return !pending_.empty(); }
  // All requests are out.
  void start(Clock::time_point now);
  // Offers one received datagram (its source plays no part); true when it
  // made a new record.
  bool on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now);
  Clock::time_point deadline() const noexcept;
  bool finished(Clock::time_point now) const noexcept;
  const std::vector<StunRecord>& records() const noexcept { return records_; }

 private:
  struct Pending {
    asio::ip::udp::endpoint target;
    stun::TransactionId id;
  };
  std::vector<Pending> pending_;
  std::vector<StunRecord> records_;
  Clock::time_point deadline_{};
  std::optional<Clock::time_point> short_deadline_;
};

}  // namespace tervin::wan
