// What a network-change notice does to the identity's shared peer-to-peer
// endpoint.
#include <chrono>

#include "async/task.h"
#include "ffi/runtime_handle.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::ffi {

namespace {

constexpr std::uint64_t kDebounceMs = 400;

asio::awaitable<void> network_change_reprobe_task(std::shared_ptr<SharedEndpoint> endpoint,
                                                  std::shared_ptr<SharedHostCell> cell) {
  endpoint->network_changed();
  wan::StunObservation fresh = co_await endpoint->stun_pre_probe();
  // A probe that saw nothing keeps what the endpoint knew.
  if (!fresh.external_addrs.empty()) {
    auto guard = cell->endpoint_slot.lock();
    if (!guard.poisoned() && guard->has_value()) (*guard)->pre_probe = std::move(fresh);
  }
  cell->change_notifier.notify_waiters();
}

asio::awaitable<void> network_change_shutdown_task(std::shared_ptr<SharedHostCell> cell) {
  co_await shutdown_host_endpoint(std::move(cell));
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool accept_network_change(std::atomic<std::uint64_t>& last_ms, std::uint64_t now_ms) {
  const std::uint64_t last = last_ms.load();
  const std::uint64_t passed = now_ms > last ? now_ms - last : 0;
  if (passed < kDebounceMs) return false;
  last_ms.store(now_ms);
  return true;
}

NetworkChangeAction notify_network_change(std::shared_ptr<SharedHostCell> cell, std::uint64_t now_ms) {
  if (!accept_network_change(cell->last_network_change_ms, now_ms)) return NetworkChangeAction::Dropped;
  if (cell->host_registrations.load() != 0 || cell->client_uses.load() != 0) {
    std::shared_ptr<SharedEndpoint> endpoint;
    {
      auto guard = cell->endpoint_slot.lock();
      if (!guard.poisoned() && guard->has_value() && (*guard)->endpoint && !(*guard)->endpoint->is_closed()) {
        endpoint = (*guard)->endpoint;
      }
    }
    if (!endpoint) return NetworkChangeAction::Nothing;
    async::spawn(network_change_reprobe_task(std::move(endpoint), std::move(cell))).detach();
    return NetworkChangeAction::Reprobe;
  }
  async::spawn(network_change_shutdown_task(std::move(cell))).detach();
  return NetworkChangeAction::Shutdown;
}

}  // namespace tervin::ffi
