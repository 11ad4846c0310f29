// Measurements of an established session from the client side: one
// diagnostic probe (round trip and the host's answer) and the parallel
// throughput test built from probes that ask the host for filler bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "transport/session.h"

namespace tervin::diagnostics {

using namespace std::chrono_literals;

inline constexpr auto kFirstProbeLimit = 950ms;
inline constexpr auto kProbeLimit = 900ms;
inline constexpr auto kThroughputProbeLimit = 2'400ms;
inline constexpr std::uint32_t kLatencyEchoBytes = 64;

struct ProbeOutcome {
  std::chrono::steady_clock::duration rtt{};
  transport::DiagProbeResponse response;
};

struct ThroughputResult {
  std::uint64_t total_bytes = 0;  // filler bytes received by all workers
  std::chrono::steady_clock::duration elapsed{};
};

// One probe; none when the limit passed (counted from when the request was
// queued), the session ended or the request could not be encoded.
asio::awaitable<std::optional<ProbeOutcome>> run_diag_probe(transport::SessionPtr session, std::uint32_t echo_bytes,
                                                            std::chrono::steady_clock::duration limit);

// One probe of `size` filler bytes under the 2.4 s limit; its filler length,
// 0 on failure.
asio::awaitable<std::uint64_t> throughput_worker_task(transport::SessionPtr session, std::uint32_t size);

// `workers` workers on the runtime at once, awaited in spawn order; a worker
// that fails adds nothing.
asio::awaitable<ThroughputResult> parallel_throughput_test(transport::SessionPtr session, std::uint32_t workers,
                                                           std::uint32_t bytes_per_worker);

// The request's send time: wall-clock milliseconds times 1000, 0 before 1970.
std::uint64_t client_send_us(std::chrono::system_clock::time_point now);

}  // namespace tervin::diagnostics
