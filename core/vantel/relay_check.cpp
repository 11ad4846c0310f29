/*
 * Gives the relay check an endpoint of this layer to run on. The factory turns one check's
 * settings into EndpointSettings, and the adapter it returns holds them until bind() creates the
 * Endpoint. The other two calls return at once while there is no valid endpoint, so the wait means
 * something only after a successful bind().
 */
#include "vantel/relay_check.h"

#include <mutex>

#include "identity/crypto.h"

namespace tervin::vantel {
namespace {

class LayerRelayCheckEndpoint final : public wan::RelayCheckEndpoint {
 public:
  explicit LayerRelayCheckEndpoint(EndpointSettings s) : settings_(std::move(s)) {}

  asio::awaitable<Result<void>> bind() override {
    auto ep = Endpoint::bind(settings_);
    if (!ep) co_return std::move(ep).error();
    ep_ = std::move(*ep);
    co_return ok();
  }
  asio::awaitable<void> relay_connected() override {
    if (ep_.valid()) co_await ep_.relay_connected_wait();
  }
  asio::awaitable<void> close() override {
    if (ep_.valid()) co_await ep_.close();
  }

 private:
  EndpointSettings settings_;
  Endpoint ep_;
};

}  // namespace

wan::RelayCheckEndpointFactory relay_check_factory(RelayTls fallback) {
  return [fallback = std::move(fallback)](const wan::RelayCheckSettings& c) -> std::unique_ptr<wan::RelayCheckEndpoint> {
    EndpointSettings s;
    s.relays = std::vector<wan::RelayEntry>{c.relay};
    if (c.trust_roots) {
      s.relay_tls.mode = RelayTls::Mode::CustomRoots;
      s.relay_tls.roots = *c.trust_roots;
    } else {
      s.relay_tls = fallback;
    }
    s.secret_key = identity::new_endpoint_key();
    s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    s.port_mapping = false;  // a check of a few seconds leaves nothing on the router
    return std::make_unique<LayerRelayCheckEndpoint>(std::move(s));
  };
}

void install_relay_check_endpoint_factory() {
  static std::mutex mu;
  // The lock makes test and set one step for concurrent callers of this function, so a second
  // caller finds the factory the first one put in.
  std::lock_guard lk(mu);
  if (!wan::relay_check_endpoint_factory()) wan::set_relay_check_endpoint_factory(relay_check_factory());
}

}  // namespace tervin::vantel
