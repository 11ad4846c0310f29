// TEMPORARY stand-in for the network settings module until it lands.
#pragma once

#include <filesystem>
#include <string>

#include "text/files.h"
#include "text/json.h"
#include "wire/core_error.h"

namespace tervin::wan {

struct WanConfig {
  std::string coord_url;
  std::string relay_url;
  std::string relay_auth_token;
  bool enable_public_fallback = false;
  bool allow_insecure_tls = false;
  bool direct_only_no_relay = false;
  bool operator==(const WanConfig&) const = default;
};

inline std::string stub_coord() { return "https://coord.example.invalid"; }
inline std::string stub_relay() { return "https://relay.example.invalid"; }

inline WanConfig default_network_settings() { return WanConfig{stub_coord(), stub_relay(), "", false, false, false}; }

inline auto json_record(text::RecordTag<WanConfig>) {
  using W = WanConfig;
  return text::record<W>("WanConfig", text::field("coord_url", &W::coord_url, &stub_coord),
                         text::field("relay_url", &W::relay_url, &stub_relay),
                         text::field("relay_auth_token", &W::relay_auth_token),
                         text::field("enable_public_fallback", &W::enable_public_fallback),
                         text::field("allow_insecure_tls", &W::allow_insecure_tls),
                         text::field("direct_only_no_relay", &W::direct_only_no_relay));
}

struct NetworkOverride {
  std::string coord_url;
  std::string relay_url;
  std::string relay_auth_token;
};

inline auto json_record(text::RecordTag<NetworkOverride>) {
  using N = NetworkOverride;
  return text::record<N>("NetworkOverride", text::field("coord_url", &N::coord_url),
                         text::field("relay_url", &N::relay_url), text::field("relay_auth_token", &N::relay_auth_token));
}

inline Result<NetworkOverride> load_network_override(const std::filesystem::path& dir) {
  auto bytes = text::read_file_if_exists(dir / "network-override.json");
  if (!bytes) return std::move(bytes).error();
  if (!bytes->has_value()) return NetworkOverride{stub_coord(), stub_relay(), ""};
  auto r = text::read_json<NetworkOverride>(**bytes);
  if (!r) return CoreError::wan("invalid saved network settings");
  return std::move(r).value();
}

inline WanConfig apply_network_override(const NetworkOverride& o, bool direct_only) {
  WanConfig w;
  w.coord_url = o.coord_url;
  w.relay_url = o.relay_url;
  w.relay_auth_token = o.relay_auth_token;
  w.direct_only_no_relay = direct_only;
  return w;
}

}  // namespace tervin::wan
