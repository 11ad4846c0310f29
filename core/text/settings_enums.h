// The three enumerations that travel in settings JSON from the desktop
// application. Each reads from its exact text or from {"text": null}; case
// matters and nothing is trimmed.
#pragma once

#include <cstdint>

#include "text/json.h"

namespace tervin::text {

enum class LinkMode : std::uint8_t { Automatic = 0, Quenlor = 1, Tailscale = 2 };
enum class UpdateChannel : std::uint8_t { Stable = 0, Beta = 1 };
enum class UpdatePlatform : std::uint8_t { Macos = 0, Windows = 1, Android = 2, Ios = 3, IosSimulator = 4 };

constexpr auto json_enum(EnumTag<LinkMode>) {
  return enumeration<LinkMode>("LinkMode", {{LinkMode::Automatic, "automatic"},
                                            {LinkMode::Quenlor, "quenlor"},
                                            {LinkMode::Tailscale, "tailscale"}});
}

constexpr auto json_enum(EnumTag<UpdateChannel>) {
  return enumeration<UpdateChannel>("UpdateChannel", {{UpdateChannel::Stable, "stable"}, {UpdateChannel::Beta, "beta"}});
}

constexpr auto json_enum(EnumTag<UpdatePlatform>) {
  return enumeration<UpdatePlatform>("UpdatePlatform", {{UpdatePlatform::Macos, "macos"},
                                                        {UpdatePlatform::Windows, "windows"},
                                                        {UpdatePlatform::Android, "android"},
                                                        {UpdatePlatform::Ios, "ios"},
                                                        {UpdatePlatform::IosSimulator, "ios_simulator"}});
}

// Readers of one JSON value, for records that hold these members.
inline JsonResult<LinkMode> read_link_mode(const Json& v) { return from_json_value<LinkMode>(v); }
inline JsonResult<UpdateChannel> read_update_channel(const Json& v) { return from_json_value<UpdateChannel>(v); }
inline JsonResult<UpdatePlatform> read_update_platform(const Json& v) { return from_json_value<UpdatePlatform>(v); }

}  // namespace tervin::text
