#include "wan/network_settings.h"

#include <mutex>

#include "log/log.h"
#include "platform/platform.h"
#include "text/files.h"
#include "text/utf8.h"
#include "wan/https_url.h"

namespace tervin::wan {

// Generated at configure time from shared/network/endpoints and the relay
// token setting (see network_settings.cmake).
std::string_view builtin_endpoints_json();
std::string_view builtin_relay_token_setting();

namespace {

struct Builtin {
  Endpoints endpoints;
  std::optional<std::string> error;
  std::string text;
};

const Builtin& builtin() {
  // Never destroyed: runtime worker threads may still read it during exit.
  static const Builtin& b = *[] {
    auto* out_ptr = new Builtin();
    Builtin& out = *out_ptr;
    out.text = std::string(builtin_endpoints_json());
    auto r = read_endpoints(out.text);
    if (!r) {
      out.error = r.error().message();
      // The error text names keys and positions only, never the token.
      log::get("tervin_core::wan")->error("invalid Quenlor network configuration: {}", *out.error);
      return out_ptr;
    }
    out.endpoints = std::move(r).value();
    if (const auto token = builtin_relay_token_setting(); !token.empty()) out.endpoints.relay_auth_token = token;
    return out_ptr;
  }();
  return b;
}

}  // namespace

const Endpoints& builtin_endpoints() { return builtin().endpoints; }
std::optional<std::string> builtin_endpoints_error() { return builtin().error; }
std::string_view builtin_endpoints_text() { return builtin().text; }

std::string default_coord_url() { return builtin_endpoints().coord_url; }
std::string default_relay_url() { return builtin_endpoints().relay_url; }

WanConfig default_network_settings() {
  const auto& e = builtin_endpoints();
  WanConfig c;
  c.coord_url = e.coord_url;
  c.relay_url = e.relay_url;
  c.relay_auth_token = e.relay_auth_token;
  return c;
}

std::optional<std::string> validate_server_url(std::string_view text) {
  const auto url = parse_https_url(text::trim_unicode(text));
  if (!url) return std::nullopt;
  if (!url->username.empty() || url->password || url->query || url->fragment) return std::nullopt;
  if (url->port && *url->port == 0) return std::nullopt;
  std::string out = url->serialize();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<NetworkOverride> validate_network_override(NetworkOverride o) {
  auto coord = validate_server_url(o.coord_url);
  if (!coord) return std::nullopt;
  auto relay = validate_server_url(o.relay_url);
  if (!relay) return std::nullopt;
  o.coord_url = std::move(*coord);
  o.relay_url = std::move(*relay);
  o.relay_auth_token = std::string(text::trim_unicode(o.relay_auth_token));
  if (o.relay_auth_token.size() > 512) return std::nullopt;
  for (const char c : o.relay_auth_token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::nullopt;
  }
  return o;
}

Result<NetworkOverride> load_network_override(const fs::path& dir) {
  auto bytes = text::read_file_if_exists(dir / kNetworkOverrideFile);
  if (!bytes) return std::move(bytes).error();
  if (!bytes->has_value()) {
    return NetworkOverride{default_coord_url(), default_relay_url(), std::string()};
  }
  auto parsed = read_network_override(**bytes);
  if (!parsed) return CoreError::wan("invalid saved network settings");
  auto valid = validate_network_override(std::move(parsed).value());
  if (!valid) return CoreError::wan("invalid saved network settings");
  return std::move(*valid);
}

Result<void> save_network_override(const NetworkOverride& o, const fs::path& dir) {
  if (const auto ec = platform::create_private_directories(dir)) return text::io_error(ec);
  return text::write_file_atomically(dir / kNetworkOverrideFile, network_override_file_text(o));
}

WanConfig apply_network_override(const NetworkOverride& o, bool direct_only_no_relay) {
  return apply_network_override(o, direct_only_no_relay, builtin_endpoints());
}

WanConfig apply_network_override(const NetworkOverride& o, bool direct_only_no_relay, const Endpoints& builtin) {
  WanConfig c;
  c.coord_url = o.coord_url;
  c.relay_url = o.relay_url;
  // The built-in token goes only to the built-in relay.
  if (!o.relay_auth_token.empty()) {
    c.relay_auth_token = o.relay_auth_token;
  } else if (o.relay_url == builtin.relay_url) {
    c.relay_auth_token = builtin.relay_auth_token;
  }
  c.direct_only_no_relay = direct_only_no_relay;
  return c;
}

text::JsonResult<Endpoints> read_endpoints(std::string_view json) { return text::read_json<Endpoints>(json); }
text::JsonResult<WanConfig> read_wan_config(std::string_view json) { return text::read_json<WanConfig>(json); }
text::JsonResult<NetworkOverride> read_network_override(std::string_view json) {
  return text::read_json<NetworkOverride>(json);
}
text::JsonResult<WanPreferences> read_wan_preferences(std::string_view json) {
  return text::read_json<WanPreferences>(json);
}

std::string write_wan_config_json(const WanConfig& config) { return text::write_json_compact(config); }
std::string write_network_override_json(const NetworkOverride& o) { return text::write_json_compact(o); }

std::string network_override_file_text(const NetworkOverride& o) {
  return network_override_file_text(o, builtin_endpoints());
}

std::string network_override_file_text(const NetworkOverride& o, const Endpoints& builtin) {
  text::Json obj = text::Json::object();
  if (o.coord_url != builtin.coord_url) obj["coord_url"] = o.coord_url;
  if (o.relay_url != builtin.relay_url) obj["relay_url"] = o.relay_url;
  if (!o.relay_auth_token.empty()) obj["relay_auth_token"] = o.relay_auth_token;
  return text::dump_json_pretty(obj);
}

EndpointSettingsKey normalize_wan_preferences(const WanConfig& c) {
  EndpointSettingsKey k;
  k.relay_url = std::string(text::trim_unicode(c.relay_url));
  k.relay_auth_token = std::string(text::trim_unicode(c.relay_auth_token));
  k.enable_public_fallback = c.enable_public_fallback;
  k.allow_insecure_tls = c.allow_insecure_tls;
  k.direct_only_no_relay = c.direct_only_no_relay;
  return k;
}

WanConfig without_relay_token(WanConfig config) {
  config.relay_auth_token.clear();
  return config;
}

std::string redact_builtin_hosts(std::string_view text) { return redact_builtin_hosts(text, builtin_endpoints()); }

std::string redact_builtin_hosts(std::string_view text, const Endpoints& builtin) {
  std::string out(text);
  for (const std::string* server : {&builtin.coord_url, &builtin.relay_url}) {
    const auto url = parse_https_url(*server);
    if (!url || url->host.empty()) continue;
    const std::string& host = url->host;
    std::string next;
    std::size_t pos = 0;
    for (;;) {
      const auto hit = out.find(host, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += "[Quenlor]";
      pos = hit + host.size();
    }
    if (pos == 0) continue;
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace tervin::wan
