// Loading, creating, repairing and saving the identity files of a
// configuration directory: identity.json, its peer-less copy recovery.json,
// and damaged.json, the last identity.json that was no longer JSON. Every
// write replaces a file whole (write_file_atomically); other processes on the
// same directory are tolerated by re-reading before each write.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "identity/config.h"
#include "identity/crypto.h"
#include "identity/device_identity.h"
#include "wire/core_error.h"

namespace tervin::identity {

inline constexpr std::string_view kIdentityFile = "identity.json";
inline constexpr std::string_view kRecoveryFile = "recovery.json";
inline constexpr std::string_view kDamagedFile = "damaged.json";

// The identity of `dir` (default: text::config_dir()), created on first use.
// `device_name` names a new identity only; a stored name is kept.
Result<DeviceIdentity> load_or_create_identity(const std::optional<std::filesystem::path>& dir,
                                               const std::optional<std::string>& device_name);

// Writes the identity back, merging the trusted peers of the file (the newer
// last_connected_ms wins). A missing file is not recreated.
Result<void> save_identity(DeviceIdentity& identity);

// identity.json, then recovery.json (whose failure is only logged).
Result<void> refresh_recovery_copy(const std::filesystem::path& identity_path, const DeviceConfig& config);
// recovery.json beside identity_path: the record without trusted peers.
Result<void> write_recovery_copy(const std::filesystem::path& identity_path, const DeviceConfig& config);

// The bytes of a one-block PEM text; Tls "invalid PEM base64: ..." on bad base64.
Result<Bytes> pem_to_der(std::string_view pem);

// A 32-byte hexadecimal secret (either case, trimmed) as an endpoint key.
std::optional<EndpointKey> parse_endpoint_secret(std::string_view text);

// Test seam: called with "load:reread" (before L7's second read) and
// "repair:reread" (before the repair's second read), the points where another
// process may have replaced identity.json. An empty function removes it.
void set_store_hook_for_testing(std::function<void(std::string_view stage)> hook);

// Test seam: replaces the writer of the identity files (normally
// text::write_file_atomically). An empty function restores it.
using FileWriter = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
void set_file_writer_for_testing(FileWriter writer);

}  // namespace tervin::identity
