#include "ffi/p2p_shared_endpoint.h"

#include "wan/stun_probe.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::ffi {

bool P2pSharedEndpoint::is_closed() const { return !endpoint_.valid() || endpoint_.is_closed(); }

asio::awaitable<void> P2pSharedEndpoint::close_gracefully() {
  if (endpoint_.valid()) co_await endpoint_.close();
}

void P2pSharedEndpoint::network_changed() {
  if (!is_closed()) endpoint_.network_change();
}

asio::awaitable<wan::StunObservation> P2pSharedEndpoint::stun_pre_probe() {
  if (is_closed()) co_return wan::StunObservation{};
  co_return co_await wan::stun_pre_probe(0);
}

std::shared_ptr<SharedEndpoint> make_p2p_shared_endpoint(vantel::Endpoint endpoint) {
  return std::make_shared<P2pSharedEndpoint>(std::move(endpoint));
}

std::optional<vantel::Endpoint> vantel_endpoint_of(const std::shared_ptr<SharedEndpoint>& shared) {
  auto* p = dynamic_cast<P2pSharedEndpoint*>(shared.get());
  if (!p) return std::nullopt;
  return p->endpoint();
}

}  // namespace tervin::ffi
