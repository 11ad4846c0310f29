// A hold on the identity's shared peer-to-peer endpoint: while any is alive
// the endpoint is neither closed nor replaced.
#pragma once

#include <memory>
#include <utility>

#include "ffi/runtime_handle.h"

namespace tervin::connect {

class ClientEndpointLease {
 public:
  explicit ClientEndpointLease(std::shared_ptr<ffi::SharedHostCell> cell) : cell_(std::move(cell)) {
    if (cell_) cell_->client_uses.fetch_add(1);
  }
  ClientEndpointLease(const ClientEndpointLease&) = delete;
  ClientEndpointLease& operator=(const ClientEndpointLease&) = delete;
  ~ClientEndpointLease() {
    if (cell_) cell_->client_uses.fetch_sub(1);
  }
  // The session takes the count over (its pumps subtract it when it ends).
  std::shared_ptr<ffi::SharedHostCell> hand_to_session() { return std::exchange(cell_, nullptr); }

 private:
  std::shared_ptr<ffi::SharedHostCell> cell_;
};

using LeasePtr = std::shared_ptr<ClientEndpointLease>;

}  // namespace tervin::connect
