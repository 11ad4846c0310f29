// The endpoint check behind tervin_check_network_endpoints: does the
// addressing service answer healthy (bit 0, value 1), and can a relay
// connection to the configured relay be established (bit 1, value 2)?
// Never fails: every failure only turns its bit off.
//
// The relay half needs an endpoint of the peer-to-peer layer. That layer sits
// beside this module, so the check reaches it through RelayCheckEndpoint, and
// the layer supplies the factory (set_relay_check_endpoint_factory); with no
// factory installed the relay half reports false.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "wan/network_settings.h"
#include "wan/relay_entry.h"
#include "wire/core_error.h"

namespace tervin::wan {

inline constexpr int kEndpointCheckCoordHealthy = 1;
inline constexpr int kEndpointCheckRelayReachable = 2;

// An endpoint of the peer-to-peer layer whose relay map holds one relay.
class RelayCheckEndpoint {
 public:
  virtual ~RelayCheckEndpoint() = default;
  virtual asio::awaitable<Result<void>> bind() = 0;
  // Completes once the endpoint holds an established relay connection; the
  // caller bounds the wait (cancellation ends it).
  virtual asio::awaitable<void> relay_connected() = 0;
  // Graceful close: drains for a short while, then aborts the rest.
  virtual asio::awaitable<void> close() = 0;
};

struct RelayCheckSettings {
  RelayEntry relay;  // no QUIC discovery port; the token when not empty
  // Set for a built-in IP relay: the built-in origin CA as the only root.
  std::optional<std::vector<std::vector<std::uint8_t>>> trust_roots;
};

using RelayCheckEndpointFactory = std::function<std::unique_ptr<RelayCheckEndpoint>(const RelayCheckSettings&)>;

// Process-wide; the peer-to-peer layer installs its factory once.
void set_relay_check_endpoint_factory(RelayCheckEndpointFactory factory);
RelayCheckEndpointFactory relay_check_endpoint_factory();

struct RelayCheckLimits {
  std::chrono::milliseconds bind{3000};
  std::chrono::milliseconds connected{5000};
};

// The relay URL parsed as one absolute URL (else false without any network
// activity), an endpoint with only that relay bound within 3 s, then up to
// 5 s for the relay connection; the endpoint is closed before returning.
asio::awaitable<bool> relay_connect_check(std::string relay_url, std::string relay_token,
                                          RelayCheckEndpointFactory factory, RelayCheckLimits limits = {});

// Both halves concurrently: 1 × coord healthy + 2 × relay reachable.
asio::awaitable<int> check_endpoints_future(WanConfig config, RelayCheckEndpointFactory factory,
                                            RelayCheckLimits limits = {});

}  // namespace tervin::wan
