// Socket helpers shared by the punch routines: fire-and-forget sends and a
// receive bounded by an instant that never loses a datagram to the timer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "holepunch/punch.h"

namespace tervin::holepunch::detail {

inline constexpr std::size_t kReceiveBuffer = 256;
using ReceiveBuffer = std::array<std::uint8_t, kReceiveBuffer>;

// Send errors (an unreachable candidate, a full buffer) are the punch's
// normal weather: ignored.
inline void send_ignoring(asio::ip::udp::socket& socket, const ProbeBytes& probe, const asio::ip::udp::endpoint& to) {
  std::error_code ec;
  socket.send_to(asio::buffer(probe), to, 0, ec);
}
inline void send_three_times(asio::ip::udp::socket& socket, const ProbeBytes& probe,
                             const asio::ip::udp::endpoint& to) {
  for (int i = 0; i < 3; ++i) send_ignoring(socket, probe, to);
}

// The next datagram waiting or arriving before `until` (its size; the
// sender in `from`), or nothing once `until` has passed. A datagram already
// waiting wins over a passed instant. Receive errors are skipped and do not
// end the wait early. Throws when the calling task is aborted.
asio::awaitable<std::optional<std::size_t>> receive_until(asio::ip::udp::socket& socket, ReceiveBuffer& buf,
                                                          asio::ip::udp::endpoint& from,
                                                          std::chrono::steady_clock::time_point until);

}  // namespace tervin::holepunch::detail
