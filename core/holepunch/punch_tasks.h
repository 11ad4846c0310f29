// The two kinds of task a many-sockets run starts; they share its sockets.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "async/channel.h"
#include "holepunch/punch.h"

namespace tervin::holepunch {

using SharedSocket = std::shared_ptr<asio::ip::udp::socket>;
// (index of the socket in the run's list, the verified probe's sender)
using SocketReport = std::pair<std::size_t, asio::ip::udp::endpoint>;

// Waits for a verified probe, answers it three times (reply, stage 2,
// sequence 1) and reports once. A receive error ends it without a report.
asio::awaitable<void> socket_receiver_task(SharedSocket socket, async::Sender<SocketReport> report, PunchKey key,
                                           std::uint64_t nonce, std::size_t index);
// After 650 ms, `probe` from every socket to every candidate.
asio::awaitable<void> delayed_resend_task(std::vector<SharedSocket> sockets,
                                          std::vector<asio::ip::udp::endpoint> candidates, ProbeBytes probe);

}  // namespace tervin::holepunch
