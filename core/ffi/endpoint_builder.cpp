#include "ffi/host_run.h"

namespace tervin::ffi {

EndpointBuilder default_endpoint_builder() {
  return [](identity::DeviceIdentity, std::uint16_t) -> asio::awaitable<Result<BuiltHostEndpoint>> {
    co_return CoreError(ErrorKind::Wan, "peer-to-peer endpoint builder not available");
  };
}

}  // namespace tervin::ffi
