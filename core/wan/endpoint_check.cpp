#include "wan/endpoint_check.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "wan/coord_health.h"
#include "wan/https_url.h"
#include "wan/origin_ca.h"
#include "wan/server_trust.h"

namespace tervin::wan {

using namespace asio::experimental::awaitable_operators;

namespace {

std::mutex& factory_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
RelayCheckEndpointFactory& factory_slot() {
  static auto* f = new RelayCheckEndpointFactory;
  return *f;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

void set_relay_check_endpoint_factory(RelayCheckEndpointFactory factory) {
  std::lock_guard lk(factory_mutex());
  factory_slot() = std::move(factory);
}

RelayCheckEndpointFactory relay_check_endpoint_factory() {
  std::lock_guard lk(factory_mutex());
  return factory_slot();
}

asio::awaitable<bool> relay_connect_check(std::string relay_url, std::string relay_token,
                                          RelayCheckEndpointFactory factory, RelayCheckLimits limits) {
  if (!parse_https_url(relay_url)) co_return false;
  auto logger = log::get("tervin_core::wan");
  if (!factory) {
    logger->debug("relay connect check: no peer-to-peer layer available");
    co_return false;
  }
  RelayCheckSettings settings;
  settings.relay = detect_cloudflare_front(relay_url, nullptr, relay_token);
  if (is_builtin_ip_server(relay_url)) {
    auto roots = builtin_origin_ca_roots();
    if (!roots) {
      logger->debug("relay connect check: {}", roots.error().display());
      co_return false;
    }
    settings.trust_roots = std::move(roots).value();
  }
  std::unique_ptr<RelayCheckEndpoint> ep = factory(settings);
  if (!ep) co_return false;

  bool reachable = false;
  auto bound = co_await (ep->bind() || sleep_for(limits.bind));
  if (bound.index() != 0) {
    logger->debug("relay connect check: bind timed out");
  } else if (const auto& r = std::get<0>(bound); !r) {
    logger->debug("relay connect check: bind failed: {}", r.error().display());
  } else {
    auto connected = co_await (ep->relay_connected() || sleep_for(limits.connected));
    reachable = connected.index() == 0;
    if (!reachable) logger->debug("relay connect check: no relay connection within the limit");
  }
  co_await ep->close();
  co_return reachable;
}

asio::awaitable<int> check_endpoints_future(WanConfig config, RelayCheckEndpointFactory factory,
                                            RelayCheckLimits limits) {
  auto [coord_ok, relay_ok] =
      co_await (coord_health_check(config.coord_url) &&
                relay_connect_check(config.relay_url, config.relay_auth_token, std::move(factory), limits));
  co_return (coord_ok ? kEndpointCheckCoordHealthy : 0) + (relay_ok ? kEndpointCheckRelayReachable : 0);
}

}  // namespace tervin::wan
