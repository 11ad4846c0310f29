#include "vantel/relay_tls.h"

#include "quic/tls.h"
#include "wan/origin_ca.h"
#include "wan/server_trust.h"

namespace tervin::vantel {

EndpointSettings relay_tls_client_config(std::optional<std::vector<wan::RelayEntry>> relay_mode,
                                         const identity::DeviceIdentity& identity, bool relays_disabled,
                                         const std::vector<std::string>& relay_urls,
                                         quic::TransportProfilePtr transport) {
  EndpointSettings s;  // the layer has no discovery services to remove
  quic::install_tls_provider_once();
  s.relays = std::move(relay_mode);
  if (identity.wan_config.allow_insecure_tls) {
    s.relay_tls.mode = RelayTls::Mode::InsecureAny;
  } else {
    bool builtin = !relays_disabled && !relay_urls.empty();
    for (const auto& u : relay_urls) {
      if (!builtin) break;
      builtin = wan::is_builtin_ip_server(u);
    }
    auto roots = builtin ? wan::builtin_origin_ca_roots() : Result<std::vector<std::vector<std::uint8_t>>>(
                                                                std::vector<std::vector<std::uint8_t>>{});
    if (builtin && roots && !roots->empty()) {
      s.relay_tls.mode = RelayTls::Mode::CustomRoots;
      s.relay_tls.roots = std::move(*roots);
    } else {
      s.relay_tls.mode = RelayTls::Mode::System;
    }
  }
  s.secret_key = identity.endpoint_key;
  s.alpns = {std::string(quic::kAlpn)};
  s.transport = std::move(transport);
  return s;
}

}  // namespace tervin::vantel
