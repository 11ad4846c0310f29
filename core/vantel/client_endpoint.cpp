#include "vantel/client_endpoint.h"

#include <algorithm>
#include <optional>

#include "identity/ticket.h"
#include "log/log.h"
#include "quic/tls.h"
#include "text/utf8.h"
#include "vantel/host_ticket.h"
#include "vantel/relay_tls.h"
#include "wan/local_network.h"
#include "wan/relay_health.h"
#include "wan/stun_probe.h"

namespace tervin::vantel {
namespace {

using udp = asio::ip::udp;

// The external addresses handed to the builder: the synthesised candidate
// (when there is one) first, then the mapped addresses in their order.
std::vector<udp::endpoint> builder_external_addrs(const wan::StunObservation& obs, std::uint16_t port) {
  identity::StunSummary summary;
  summary.external_addrs = obs.external_addrs;
  summary.bound_v4_port = obs.bound_v4_port;
  summary.symmetric_nat = obs.symmetric_nat;
  auto all = identity::single_addr_for_port(summary, port);
  std::vector<udp::endpoint> out;
  for (const auto& a : all) {
    if (std::find(obs.external_addrs.begin(), obs.external_addrs.end(), a) == obs.external_addrs.end()) {
      out.push_back(a);
    }
  }
  for (const auto& a : all) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.size() > wan::kMaxExternalAddrs) out.resize(wan::kMaxExternalAddrs);
  return out;
}

}  // namespace

quic::TransportProfilePtr client_endpoint_transport_config() {
  auto p = std::make_shared<quic::TransportProfile>(*quic::wan_transport_config());
  p->idle_timeout = std::chrono::seconds(20);
  p->keep_alive_interval = std::chrono::seconds(4);
  p->initial_rtt = std::chrono::milliseconds(40);
  p->initial_mtu = 1200;
  p->min_mtu = 1200;
  p->mtu_discovery = true;
  p->stream_receive_window = 1'048'576;
  p->receive_window = 3'145'728;
  p->send_window = 1'048'576;
  return p;
}

asio::awaitable<Result<BuiltEndpoint>> build_client_endpoint(identity::DeviceIdentity identity, std::uint16_t port,
                                                             bool probing) {
  co_return co_await detail::build_client_endpoint_with(std::move(identity), port, probing,
                                                        detail::default_endpoint_build_probes());
}

namespace detail {

EndpointBuildProbes default_endpoint_build_probes() {
  EndpointBuildProbes p;
  p.stun = [](std::uint16_t port) { return wan::stun_pre_probe(port); };
  p.join = [](std::uint16_t port, std::vector<std::string> urls, bool insecure, std::string token) {
    return wan::endpoint_build_join(port, std::move(urls), insecure, std::move(token));
  };
  return p;
}

asio::awaitable<Result<BuiltEndpoint>> build_client_endpoint_with(identity::DeviceIdentity identity,
                                                                  std::uint16_t port, bool probing,
                                                                  EndpointBuildProbes probes) {
  auto lg = log::get("tervin_core::vantel");
  quic::install_tls_provider_once();
  const quic::TransportProfilePtr transport = client_endpoint_transport_config();
  const wan::WanConfig& wan = identity.wan_config;
  const std::vector<std::string> relay_urls = parse_relay_url_list(wan.relay_url);
  const std::string relay_token(text::trim_unicode(wan.relay_auth_token));

  wan::StunObservation obs;
  std::vector<wan::RelayEntry> probed;
  if (probing) {
    if (wan.direct_only_no_relay || relay_urls.empty()) {
      obs = co_await probes.stun(port);
    } else {
      auto joined = co_await probes.join(port, relay_urls, wan.allow_insecure_tls, relay_token);
      obs = std::move(joined.first);
      probed = std::move(joined.second);
    }
  }

  const bool relays_disabled = !probing || wan.direct_only_no_relay || relay_urls.empty();
  std::optional<std::vector<wan::RelayEntry>> relay_mode;
  if (!relays_disabled) {
    if (probed.empty()) {
      for (const auto& u : relay_urls) probed.push_back(wan::detect_cloudflare_front(u, nullptr, relay_token));
    }
    relay_mode = std::move(probed);
  }
  auto builder = [&] {
    auto s = relay_tls_client_config(relay_mode, identity, relays_disabled, relay_urls, transport);
    if (probes.adjust) probes.adjust(s);
    return s;
  };

  if (const std::uint16_t p = obs.bound_v4_port; p != 0) {
    const std::uint16_t v6 = wan::ipv6_port_bindable(p);
    auto s = builder();
    s.bind_v4 = udp::endpoint(asio::ip::address_v4::any(), p);
    s.bind_v6 = udp::endpoint(asio::ip::address_v6::any(), v6);
    for (const auto& a : builder_external_addrs(obs, port)) s.external_addrs.push_back(a);
    auto ep = Endpoint::bind(std::move(s));
    if (ep) co_return BuiltEndpoint{std::move(*ep), std::move(obs)};
    lg->debug("binding on the probed port {} failed, binding on system-chosen ports: {}", p, ep.error().cause());
  }

  // No bind addresses: the layer's own default, the system choosing the port.
  auto ep = Endpoint::bind(builder());
  if (!ep) co_return CoreError::wan("binding the peer-to-peer endpoint failed: " + ep.error().cause());
  co_return BuiltEndpoint{std::move(*ep), wan::StunObservation{}};
}

}  // namespace detail

}  // namespace tervin::vantel
