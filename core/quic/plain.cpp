/*
 * Opens a QUIC connection to one target and builds the TLS configurations for sockets that are
 * already punched. The peer's address decides the transport profile, and the TLS provider is
 * installed before a configuration is made. The client paths hand the expected fingerprint to a
 * verifier that goes into their configuration. A step that fails returns its error at once, so
 * later steps run only with a valid configuration, endpoint and connection.
 */
#include "quic/plain.h"

#include "wan/address_rules.h"

namespace tervin::quic {

TransportProfilePtr client_profile_for(const asio::ip::address& target) {
  return wan::is_local_scope_addr(target) ? lan_transport_config() : wan_transport_config();
}

TransportProfilePtr punched_profile_for(const asio::ip::address& peer) {
  return (wan::is_tailscale_addr(peer) || wan::is_local_scope_addr(peer)) ? lan_transport_config()
                                                                          : wan_transport_config();
}

asio::awaitable<Result<ClientConnection>> bind_quic_client(std::optional<std::string> expected_fingerprint,
                                                           asio::ip::udp::endpoint target) {
  install_tls_provider_once();
  auto verifier = std::make_shared<PinnedOrTofuVerifier>(std::move(expected_fingerprint));
  auto cfg = make_client_config(verifier, client_profile_for(target.address()));
  if (!cfg) co_return std::move(cfg).error();
  // The wildcard has to be of the target's address family, since an IPv4 socket cannot send to an
  // IPv6 address. Port 0 lets the system pick a free port.
  asio::ip::udp::endpoint local = target.address().is_v6()
                                      ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                      : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  EndpointOptions options;
  options.default_client = *cfg;
  auto ep = Endpoint::bind(local, options);
  if (!ep) co_return std::move(ep).error();
  auto conn = co_await ep->connect(target, kServerName);
  if (!conn) co_return std::move(conn).error();
  ClientConnection out{std::move(*conn), std::nullopt};
  // Read through out.connection because conn was moved from on the line above.
  out.fingerprint = cert_fingerprint_hex(out.connection);
  co_return out;
}

Result<ClientConfigPtr> direct_punch_client_tls(std::optional<std::string> expected_fingerprint,
                                                const asio::ip::address& peer_ip) {
  install_tls_provider_once();
  auto verifier = std::make_shared<PinnedOrTofuVerifier>(std::move(expected_fingerprint));
  return make_client_config(verifier, punched_profile_for(peer_ip), "direct punch client tls failed: ");
}

Result<ServerConfigPtr> direct_punch_server_tls(const ServerIdentity& identity, const asio::ip::address& peer_ip) {
  install_tls_provider_once();
  return make_server_config(identity, punched_profile_for(peer_ip),
                            {"direct punch server tls failed: ", "direct punch quic server failed: "});
}

}  // namespace tervin::quic
