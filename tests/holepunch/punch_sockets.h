// Loopback UDP sockets for the punch tests: bound sockets on the runtime,
// and what a test-side socket has received, read without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "holepunch/punch.h"
#include "support/runtime.h"

namespace tervin::holepunch::test {

using asio::ip::udp;

inline PunchKey test_key(std::uint8_t fill = 0x3c) {
  PunchKey k;
  k.fill(fill);
  return k;
}

inline udp::socket loopback_socket(const char* ip = "127.0.0.1") {
  udp::socket s(async::runtime());
  s.open(udp::v4());
  s.bind(udp::endpoint(asio::ip::make_address(ip), 0));
  return s;
}

struct Datagram {
  std::vector<std::uint8_t> bytes;
  udp::endpoint from;
};

// Everything waiting, after a short settle so datagrams in flight are in.
inline std::vector<Datagram> received(udp::socket& s, std::chrono::milliseconds settle = std::chrono::milliseconds(30)) {
  std::this_thread::sleep_for(settle);
  s.non_blocking(true);
  std::vector<Datagram> out;
  for (;;) {
    std::uint8_t buf[2048];
    udp::endpoint from;
    std::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    out.push_back({std::vector<std::uint8_t>(buf, buf + n), from});
  }
  return out;
}

// The probes among `got` that verify under `key` and `nonce`, in order.
inline std::vector<ProbeFields> verified(const std::vector<Datagram>& got, std::uint64_t nonce,
                                         const PunchKey& key = test_key()) {
  std::vector<ProbeFields> out;
  for (const auto& d : got)
    if (auto f = verify_punch_probe(d.bytes, key, nonce)) out.push_back(*f);
  return out;
}

using HitTask = async::Task<std::optional<PunchHit>>;

// Both tasks' results, the first awaited first.
inline std::pair<std::optional<PunchHit>, std::optional<PunchHit>> join_both(HitTask& a, HitTask& b) {
  return tervin::testing::run(
      [](HitTask& x, HitTask& y) -> asio::awaitable<std::pair<std::optional<PunchHit>, std::optional<PunchHit>>> {
        auto first = co_await x.join();
        auto second = co_await y.join();
        co_return std::pair{std::move(first), std::move(second)};
      }(a, b));
}

inline void send(udp::socket& from, const ProbeBytes& p, const udp::endpoint& to) { from.send_to(asio::buffer(p), to); }

}  // namespace tervin::holepunch::test
