/*
 * Converts identity records to and from JSON text and supplies the millisecond clock that stamps
 * peer records.
 */
#include "identity/config.h"

#include <chrono>

namespace tervin::identity {

text::JsonResult<DeviceConfig> read_device_config(std::string_view bytes) {
  return text::read_json<DeviceConfig>(bytes);
}

Result<std::string> write_device_config(const DeviceConfig& config) {
  try {
    return text::write_json_pretty(config);
  } catch (const std::exception& e) {
    return CoreError::tls(e.what());
  }
}

// Yields a fragment, not a document: the caller supplies the surrounding braces.
std::string write_trusted_peers_member(std::string_view member, const std::vector<TrustedPeer>& peers) {
  text::Json name = std::string(member);
  return text::dump_json_compact(name) + ":" + text::write_json_compact(peers);
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned result.
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Rounds down: 1.9996 s gives 1000 + 999 = 1999.
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace tervin::identity
