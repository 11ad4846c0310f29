#include "diagnostics/probe.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <vector>

#include "async/channel.h"
#include "async/task.h"
#include "wire/codec.h"

namespace tervin::diagnostics {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Removes the probe's entry however the probe ends, cancellation included;
// a delivered answer has removed it already.
struct PendingEntry {
  std::shared_ptr<transport::ProbeTable> table;
  std::uint64_t id;
  PendingEntry(std::shared_ptr<transport::ProbeTable> t, std::uint64_t i) : table(std::move(t)), id(i) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    std::lock_guard lk(table->mu);
    table->pending.erase(id);
  }
};

}  // namespace

std::uint64_t client_send_us(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms) * 1000;
}

asio::awaitable<std::optional<ProbeOutcome>> run_diag_probe(transport::SessionPtr session, std::uint32_t echo_bytes,
                                                            Clock::duration limit) {
  auto s = std::move(session);
  const auto table = s->probe_table;
  const std::uint64_t id = table->next_id.fetch_add(1);

  auto [reply_tx, reply_rx] = async::make_channel<transport::DiagProbeResponse>(1);
  {
    std::lock_guard lk(table->mu);
    table->pending[id] = [tx = std::move(reply_tx)](transport::DiagProbeResponse resp) {
      (void)tx.try_send(std::move(resp));
    };
  }
  const PendingEntry entry{table, id};

  transport::ControlEnvelope env;
  env.set_seq(id);
  auto* req = env.mutable_diag_probe_req();
  req->set_probe_id(id);
  req->set_client_send_us(client_send_us(std::chrono::system_clock::now()));
  req->set_echo_bytes(echo_bytes);
  auto frame = wire::encode_length_prefixed(env);
  if (!frame) co_return std::nullopt;

  const auto sent_at = Clock::now();
  // Behind the control frames already queued; a full queue is waited out
  // before the limit starts.
  transport::OutgoingFrame item{std::move(*frame), transport::kRouteDirectOrMain};
  const bool queued = co_await s->outgoing_frames.send(std::move(item));
  if (!queued) co_return std::nullopt;

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::error_code ec;
  auto got = co_await (reply_rx.recv() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (got.index() == 0) {
    auto& reply = std::get<0>(got);
    if (reply) co_return ProbeOutcome{Clock::now() - sent_at, std::move(*reply)};
  }
  co_return std::nullopt;
}

asio::awaitable<std::uint64_t> throughput_worker_task(transport::SessionPtr session, std::uint32_t size) {
  auto s = std::move(session);
  auto outcome = co_await run_diag_probe(std::move(s), size, kThroughputProbeLimit);
  co_return outcome ? outcome->response.downlink_payload().size() : 0;
}

asio::awaitable<ThroughputResult> parallel_throughput_test(transport::SessionPtr session, std::uint32_t workers,
                                                           std::uint32_t bytes_per_worker) {
  auto s = std::move(session);
  const auto started = Clock::now();
  std::vector<async::Task<std::uint64_t>> tasks;
  tasks.reserve(workers);
  for (std::uint32_t i = 0; i < workers; ++i) tasks.push_back(async::spawn(throughput_worker_task(s, bytes_per_worker)));
  ThroughputResult result;
  for (auto& task : tasks) {
    try {
      result.total_bytes += co_await task.join();
    } catch (const std::exception&) {
      // A worker that failed counts nothing.
    }
  }
  result.elapsed = Clock::now() - started;
  co_return result;
}

}  // namespace tervin::diagnostics
