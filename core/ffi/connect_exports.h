// The connection options of the connect exports and the target text helper
// the connect flows share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "text/json.h"
#include "text/settings_enums.h"

namespace tervin::ffi {

struct ConnectionOptions {
  text::LinkMode mode = text::LinkMode::Automatic;
  std::string peer_hint;
  std::string device_code;
  std::string lan_address;
  std::uint16_t lan_port = 0;
  bool lan_discovered = false;
  std::string cert_fingerprint;
};

inline auto json_record(text::RecordTag<ConnectionOptions>) {
  using R = ConnectionOptions;
  return text::record<R>("ConnectionOptions", text::field("mode", &R::mode), text::field("peer_hint", &R::peer_hint),
                         text::field("device_code", &R::device_code), text::field("lan_address", &R::lan_address),
                         text::field("lan_port", &R::lan_port), text::field("lan_discovered", &R::lan_discovered),
                         text::field("cert_fingerprint", &R::cert_fingerprint));
}

// An object or an array in field order; nullopt rejects the text.
std::optional<ConnectionOptions> parse_connection_options(std::string_view json);
// The options of an export that forces one link mode: nullopt when the text
// is absent, rejected, or leaves the mode automatic.
std::optional<ConnectionOptions> parse_forced_mode_options(const char* json);

// The target and access code of a connect or diagnose export, trimmed.
struct TargetArgs {
  std::string target;
  std::string access_code;
};
// 0 with `out` filled, else the export's code: -1 a null argument, -2 a
// target or -3 an access code that is not UTF-8, -4 a blank target.
std::int32_t read_target_args(const char* target, const char* access_code, TargetArgs& out);

// Host and port of a target text: "[v6]:port", "host:port", a bare IPv6
// address or a host alone (the last two with the default port).
std::pair<std::string, std::uint16_t> parse_target_addr(std::string_view text, std::uint16_t default_port);

}  // namespace tervin::ffi
