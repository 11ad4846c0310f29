#include "diagnostics/probe.h"

namespace tervin::diagnostics {

asio::awaitable<std::optional<ProbeOutcome>> run_diag_probe(transport::SessionPtr, std::uint32_t,
                                                            std::chrono::steady_clock::duration) {
  co_return std::nullopt;
}
asio::awaitable<std::uint64_t> throughput_worker_task(transport::SessionPtr, std::uint32_t) { co_return 0; }
asio::awaitable<ThroughputResult> parallel_throughput_test(transport::SessionPtr, std::uint32_t, std::uint32_t) {
  co_return ThroughputResult{};
}
std::uint64_t client_send_us(std::chrono::system_clock::time_point) { return 0; }

}  // namespace tervin::diagnostics
