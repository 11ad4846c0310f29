// A shared endpoint that only records that it was closed, for the tests of
// when the runtime lets its endpoint go.
#pragma once

#include <atomic>
#include <future>

#include "ffi/runtime_handle.h"

namespace tervin::ffi::testing {

class FakeEndpoint : public SharedEndpoint {
 public:
  bool is_closed() const override { return closed.load(); }
  asio::awaitable<void> close_gracefully() override {
    closed = true;
    done.set_value();
    co_return;
  }
  std::atomic<bool> closed{false};
  std::promise<void> done;
};

}  // namespace tervin::ffi::testing
