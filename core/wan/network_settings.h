// The three server settings (addressing service, relay, relay access token)
// and the records that carry them: the built-in Endpoints supplied with the
// build, the user's NetworkOverride in "network-override.json", and the
// effective WanConfig that every server-facing part reads.
//
// The built-in relay token is a secret of the deployment: it is never logged,
// shown or written into exported JSON, and apply_network_override hands it out
// only for the built-in relay URL.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "text/json.h"
#include "wire/core_error.h"

namespace tervin::wan {

namespace fs = std::filesystem;

inline constexpr std::string_view kNetworkOverrideFile = "network-override.json";

struct Endpoints {
  std::string coord_url;
  std::string relay_url;
  std::string relay_auth_token;
};

struct WanConfig {
  std::string coord_url;
  std::string relay_url;
  std::string relay_auth_token;
  bool enable_public_fallback = false;
  bool allow_insecure_tls = false;
  bool direct_only_no_relay = false;
  bool operator==(const WanConfig&) const = default;
};

struct NetworkOverride {
  std::string coord_url;
  std::string relay_url;
  std::string relay_auth_token;
  bool operator==(const NetworkOverride&) const = default;
};

struct WanPreferences {
  bool direct_only_no_relay = false;
};

// The part of the settings a bound peer-to-peer endpoint depends on: an
// endpoint built under one key is reused only while the key stays equal. The
// addressing-service URL is not part of it.
struct EndpointSettingsKey {
  std::string relay_url;         // trimmed
  std::string relay_auth_token;  // trimmed
  bool enable_public_fallback = false;
  bool allow_insecure_tls = false;
  bool direct_only_no_relay = false;
  bool operator==(const EndpointSettingsKey&) const = default;
};

EndpointSettingsKey normalize_wan_preferences(const WanConfig& config);

// The built-in endpoints, parsed once on first use from the text compiled in.
// A text that does not read leaves all three empty (and is logged); the build
// and the test suite refuse such a text, so a shipped library never sees it.
const Endpoints& builtin_endpoints();
// The reader's error for the compiled-in text, nullopt when it read.
std::optional<std::string> builtin_endpoints_error();
// The compiled-in text itself (the token as the build supplied it).
std::string_view builtin_endpoints_text();

std::string default_coord_url();
std::string default_relay_url();
// Built-in URLs and token, every switch off.
WanConfig default_network_settings();

// Trimmed, parsed and re-serialised without trailing slashes; nullopt unless
// https with a host, no user name, no password, no query, no fragment and no
// explicit port 0.
std::optional<std::string> validate_server_url(std::string_view text);
// Both URLs through validate_server_url; the token trimmed, at most 512 bytes,
// each byte in 33..126 (empty allowed).
std::optional<NetworkOverride> validate_network_override(NetworkOverride override_value);

// Reads network-override.json in `dir`: missing gives the default override;
// unreadable gives Io; not a valid override gives Wan "invalid saved network
// settings". Never writes.
Result<NetworkOverride> load_network_override(const fs::path& dir);
// Creates `dir` (owner-only) and replaces network-override.json atomically
// with the keys that differ from the defaults.
Result<void> save_network_override(const NetworkOverride& override_value, const fs::path& dir);

// The settings in force for an override and the user's direct-only switch.
WanConfig apply_network_override(const NetworkOverride& override_value, bool direct_only_no_relay);
WanConfig apply_network_override(const NetworkOverride& override_value, bool direct_only_no_relay,
                                 const Endpoints& builtin);

text::JsonResult<Endpoints> read_endpoints(std::string_view json);
text::JsonResult<WanConfig> read_wan_config(std::string_view json);
text::JsonResult<NetworkOverride> read_network_override(std::string_view json);
text::JsonResult<WanPreferences> read_wan_preferences(std::string_view json);

// Compact, all six keys in order (the token included; callers that export the
// record blank it first, see without_relay_token).
std::string write_wan_config_json(const WanConfig& config);
// Compact, all three keys in order.
std::string write_network_override_json(const NetworkOverride& override_value);
// The pretty file form: only keys that differ from the defaults, "{}" for none.
std::string network_override_file_text(const NetworkOverride& override_value);
std::string network_override_file_text(const NetworkOverride& override_value, const Endpoints& builtin);

// A copy with an empty relay token, for JSON handed to the desktop application.
WanConfig without_relay_token(WanConfig config);

// Replaces the host of the built-in addressing service, then that of the
// built-in relay, by "[Quenlor]" wherever it occurs in the text.
std::string redact_builtin_hosts(std::string_view text);
std::string redact_builtin_hosts(std::string_view text, const Endpoints& builtin);

inline auto json_record(text::RecordTag<Endpoints>) {
  return text::record<Endpoints>("Endpoints", text::required_field("coord_url", &Endpoints::coord_url),
                                 text::required_field("relay_url", &Endpoints::relay_url),
                                 text::required_field("relay_auth_token", &Endpoints::relay_auth_token));
}

inline auto json_record(text::RecordTag<WanConfig>) {
  return text::record<WanConfig>(
      "WanConfig", text::field("coord_url", &WanConfig::coord_url, default_coord_url),
      text::field("relay_url", &WanConfig::relay_url, default_relay_url),
      text::field("relay_auth_token", &WanConfig::relay_auth_token),
      text::field("enable_public_fallback", &WanConfig::enable_public_fallback),
      text::field("allow_insecure_tls", &WanConfig::allow_insecure_tls),
      text::field("direct_only_no_relay", &WanConfig::direct_only_no_relay));
}

inline auto json_record(text::RecordTag<NetworkOverride>) {
  return text::record<NetworkOverride>(
      "NetworkOverride", text::field("coord_url", &NetworkOverride::coord_url, default_coord_url),
      text::field("relay_url", &NetworkOverride::relay_url, default_relay_url),
      text::field("relay_auth_token", &NetworkOverride::relay_auth_token));
}

inline auto json_record(text::RecordTag<WanPreferences>) {
  return text::record<WanPreferences>("WanPreferences",
                                      text::field("direct_only_no_relay", &WanPreferences::direct_only_no_relay));
}

}  // namespace tervin::wan
