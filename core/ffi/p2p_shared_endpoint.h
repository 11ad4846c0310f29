// The shared endpoint slot's view of a bound peer-to-peer endpoint.
#pragma once

#include <memory>
#include <optional>

#include "ffi/runtime_handle.h"
#include "vantel/vantel.h"

namespace tervin::ffi {

class P2pSharedEndpoint : public SharedEndpoint {
 public:
  explicit P2pSharedEndpoint(vantel::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  const vantel::Endpoint& endpoint() const { return endpoint_; }

  bool is_closed() const override;
  asio::awaitable<void> close_gracefully() override;
  void network_changed() override;
  // A fresh probe from a socket of its own (the endpoint keeps its port).
  asio::awaitable<wan::StunObservation> stun_pre_probe() override;

 private:
  vantel::Endpoint endpoint_;
};

std::shared_ptr<SharedEndpoint> make_p2p_shared_endpoint(vantel::Endpoint endpoint);

// The peer-to-peer endpoint behind a slot entry; nullopt when the entry is
// empty or of another kind.
std::optional<vantel::Endpoint> vantel_endpoint_of(const std::shared_ptr<SharedEndpoint>& shared);

}  // namespace tervin::ffi
