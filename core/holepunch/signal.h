// The hole punch's signalling: HolePunchSignal messages on the session's main
// control stream. Sending goes through the session's signalling channel
// (main connection only); receiving is the control reader's hand-off to the
// side's receiver, which never waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "async/channel.h"
#include "tervin_v1.pb.h"
#include "wire/shared_bytes.h"

namespace tervin::holepunch {

using Signal = tervin::v1::HolePunchSignal;

inline constexpr std::size_t kPunchEventCapacity = 32;
inline constexpr std::chrono::milliseconds kAnswerWait{2000};

// Frames the signal (seq 0) and queues it on the signalling channel, waiting
// for room; a signal that cannot be framed or queued is dropped.
asio::awaitable<void> send_hole_punch_signal(Signal signal, async::Sender<wire::SharedBytes> signalling);

// The first PunchReady of this nonce and stage within `limit` of the call;
// anything else received meanwhile is dropped. Nothing at the limit or when
// the receiver closes.
asio::awaitable<std::optional<Signal>> recv_punch_answer(std::chrono::milliseconds limit,
                                                         async::Receiver<Signal>& receiver, std::uint64_t nonce,
                                                         std::uint32_t stage);

// Socket address texts of one family, in order; texts that do not parse and
// addresses of the other family are left out.
std::vector<asio::ip::udp::endpoint> parse_candidates(const google::protobuf::RepeatedPtrField<std::string>& texts,
                                                      bool ipv6);

// A fresh attempt's nonce: random, odd.
std::uint64_t new_session_nonce();

}  // namespace tervin::holepunch
