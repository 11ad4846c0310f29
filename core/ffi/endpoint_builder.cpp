#include "ffi/host_run.h"
#include "vantel/client_endpoint.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::ffi {

namespace {

asio::awaitable<Result<BuiltHostEndpoint>> build_probed(identity::DeviceIdentity identity, std::uint16_t port) {
  auto building = vantel::build_client_endpoint(std::move(identity), port, true);
  auto built = co_await std::move(building);
  if (!built) co_return std::move(built).error();
  co_return BuiltHostEndpoint{std::move(built->endpoint), std::move(built->observation)};
}

}  // namespace

EndpointBuilder default_endpoint_builder() { return build_probed; }

}  // namespace tervin::ffi
