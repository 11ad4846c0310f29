// The stored forms of the identity: `DeviceConfig` (identity.json,
// recovery.json) and `TrustedPeer`, with their JSON readers and writers.
// Keys are written in declaration order, every key always, in the pretty form
// of the identity files or the compact form of the identity export.
// These records hold private keys: never log them or their JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/json.h"
#include "wan/network_settings.h"

namespace tervin::identity {

struct TrustedPeer {
  std::string device_id;
  std::string device_name;
  std::string cert_fingerprint;
  std::string endpoint_id;
  std::string device_code;
  std::string last_relay_url;
  std::string last_ticket;
  std::uint64_t last_connected_ms = 0;
  std::string last_tailscale_ip;
  std::string last_lan_ip;
  std::string inbound_endpoint_id;

  bool operator==(const TrustedPeer&) const = default;
};

using TrustedPeerTable = std::unordered_map<std::string, TrustedPeer>;

struct DeviceConfig {
  std::string device_id;
  std::string device_name;
  std::string cert_pem;
  std::string key_pem;
  std::string endpoint_secret_hex;
  std::string device_code;
  wan::WanConfig wan_config = wan::default_network_settings();
  TrustedPeerTable trusted_peers;
};

inline auto json_record(text::RecordTag<TrustedPeer>) {
  using P = TrustedPeer;
  return text::record<P>("TrustedPeer", text::required_field("device_id", &P::device_id),
                         text::required_field("device_name", &P::device_name),
                         text::field("cert_fingerprint", &P::cert_fingerprint),
                         text::field("endpoint_id", &P::endpoint_id), text::field("device_code", &P::device_code),
                         text::field("last_relay_url", &P::last_relay_url),
                         text::field("last_ticket", &P::last_ticket),
                         text::field("last_connected_ms", &P::last_connected_ms),
                         text::field("last_tailscale_ip", &P::last_tailscale_ip),
                         text::field("last_lan_ip", &P::last_lan_ip),
                         text::field("inbound_endpoint_id", &P::inbound_endpoint_id));
}

inline auto json_record(text::RecordTag<DeviceConfig>) {
  using C = DeviceConfig;
  return text::record<C>("DeviceConfig", text::required_field("device_id", &C::device_id),
                         text::required_field("device_name", &C::device_name),
                         text::required_field("cert_pem", &C::cert_pem),
                         text::required_field("key_pem", &C::key_pem),
                         text::field("endpoint_secret_hex", &C::endpoint_secret_hex),
                         text::field("device_code", &C::device_code),
                         text::field("wan_config", &C::wan_config, &wan::default_network_settings),
                         text::field("trusted_peers", &C::trusted_peers));
}

// Reads identity.json bytes. The error tells not-well-formed JSON
// (is_syntax) from JSON that does not fit the record (is_data).
text::JsonResult<DeviceConfig> read_device_config(std::string_view bytes);

// The pretty form of the identity files. Fails only if the writer fails
// (a text that is not UTF-8); the message is the writer's.
Result<std::string> write_device_config(const DeviceConfig& config);

// `"<member>":[{...},...]` with each peer in the compact form.
std::string write_trusted_peers_member(std::string_view member, const std::vector<TrustedPeer>& peers);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms();

}  // namespace tervin::identity
