/*
 * Creates, loads, repairs and saves the identity files in one directory. load_or_create_identity
 * prepares the directory and network override, then either generates a new identity or loads the
 * stored one, filling gaps and restoring a file that is no longer JSON. Changes to an existing
 * identity are read, merged and written back, with identity.json written before its peerless
 * recovery copy. Every write passes through write_whole, and the hook and writer used by tests are
 * process-wide state.
 */
#include "identity/store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "identity/base64_diag.h"
#include "identity/codes.h"
#include "identity/file_io.h"
#include "log/log.h"
#include "platform/platform.h"
#include "text/app_dirs.h"
#include "text/files.h"
#include "text/encoding.h"
#include "text/utf8.h"

namespace tervin::identity {
namespace {

namespace fs = std::filesystem;

// Empty by default, in which case run_hook does nothing.
std::function<void(std::string_view)>& store_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void run_hook(std::string_view stage) {
  if (store_hook()) store_hook()(stage);
}

std::shared_ptr<spdlog::logger> logger() { return log::get("tervin_core::identity"); }

FileWriter& file_writer() {
  static FileWriter& writer = *new FileWriter();  // outlives exit: workers may still write
  return writer;
}

// An installed test writer replaces the atomic write completely and receives the same path and
// bytes.
Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  if (file_writer()) return file_writer()(path, bytes);
  auto r = text::write_file_atomically(path, bytes);
  if (!r) return std::move(r).error();
  return ok();
}

fs::path sibling(const fs::path& identity_path, std::string_view name) {
  return identity_path.parent_path() / std::string(name);
}

// A given name wins over the environment, and HOTSNAME is tried before COMPUTERNAME. A variable
// that is not UTF-8 is skipped, since the JSON writer would fail on it.
std::string device_name_for_new_identity(const std::optional<std::string>& given) {
  if (given) return *given;
  for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && text::is_valid_utf8(v)) return v;
  }
  return "Quenlor-PC";
}

// The settings record kept in the identity files: the defaults with the
// user's direct-only switch. The built-in relay token is a deployment secret
// and stays out of these files (the loaded settings take it from the build).
wan::WanConfig stored_wan_config(bool direct_only) {
  // load_identity compares the file's settings with this record, so a change in the defaults makes
  // existing files be rewritten at their next load.
  wan::WanConfig c = wan::default_network_settings();
  c.relay_auth_token.clear();
  c.direct_only_no_relay = direct_only;
  return c;
}

Result<DeviceIdentity> create_identity(const fs::path& identity_path, const std::optional<std::string>& name,
                                       const wan::NetworkOverride& override_settings) {
  DeviceIdentity id;
  id.device_id = new_uuid_v4();
  id.device_name = device_name_for_new_identity(name);
  // The device id must exist first: it goes into the certificate's CN and one DNS name.
  auto cert = make_device_certificate(id.device_id);
  if (!cert) return std::move(cert).error();
  id.cert_der = cert->cert_der;
  id.key_der = cert->key_der;
  id.cert_fingerprint = sha256_hex(id.cert_der);
  id.endpoint_key = new_endpoint_key();
  // Derived from the public key, so the endpoint key has to be made before it.
  id.device_code = derive_device_code(id.endpoint_key.public_key());

  DeviceConfig config;
  config.device_id = id.device_id;
  config.device_name = id.device_name;
  config.cert_pem = cert->cert_pem;
  config.key_pem = cert->key_pem;
  config.endpoint_secret_hex = id.endpoint_key.secret_hex();
  config.device_code = id.device_code;
  config.wan_config = stored_wan_config(false);
  // Both files are written before the identity is handed out; if identity.json cannot be written,
  // the caller gets an error and no identity.
  if (auto r = refresh_recovery_copy(identity_path, config); !r) return std::move(r).error();

  // The settings in force come from the override, unlike the record just stored, and a new
  // identity starts with direct-only off.
  id.wan_config = wan::apply_network_override(override_settings, false);
  id.identity_path = identity_path;
  return id;
}

// Replaces an identity.json that is no longer JSON by its recovery copy.
// On success `config` and `last_seen` hold the restored record and bytes.
Result<void> repair_from_copy(const fs::path& identity_path, const std::string& damaged_bytes, DeviceConfig& config,
                              std::string& last_seen) {
  // The copy is read and checked in full before anything on disk is changed.
  auto copy_bytes = read_file_bytes(sibling(identity_path, kRecoveryFile));
  if (!copy_bytes) return std::move(copy_bytes).error();
  auto copy = read_device_config(*copy_bytes);
  if (!copy) return CoreError::tls("invalid recovery copy: " + copy.error().message());

  // load_identity would fill in a missing endpoint secret or code with new values. A restore must
  // bring back the same device, so here such a copy is refused.
  auto incomplete = [] { return CoreError::tls("incomplete identity recovery copy"); };
  if (copy->device_id.empty()) return incomplete();
  if (!parse_endpoint_secret(copy->endpoint_secret_hex)) return incomplete();
  if (digits_only(copy->device_code).size() != 9) return incomplete();
  auto cert = pem_to_der(copy->cert_pem);
  if (!cert) return std::move(cert).error();
  if (cert->empty()) return incomplete();
  auto key = pem_to_der(copy->key_pem);
  if (!key) return std::move(key).error();
  if (key->empty()) return incomplete();

  copy->trusted_peers.clear();
  auto serialized = write_device_config(*copy);
  if (!serialized) return std::move(serialized).error();

  run_hook("repair:reread");
  // Another process may have replaced the file since it was read. If the bytes differ, its version
  // is left alone.
  auto now = read_file_bytes(identity_path);
  if (!now) return std::move(now).error();
  if (*now != damaged_bytes) return CoreError::tls("identity changed during recovery");

  // The damaged bytes are set aside before identity.json is replaced; if this write fails, the
  // original is still in place.
  if (auto r = write_whole(sibling(identity_path, kDamagedFile), damaged_bytes); !r) return r;
  if (auto r = write_whole(identity_path, *serialized); !r) return r;
  logger()->warn("Restored damaged identity.json; peers must pair again");

  config = std::move(copy).value();
  // These are now the bytes of identity.json, so the later comparison in load_identity sees its
  // own version.
  last_seen = std::move(serialized).value();
  return ok();
}

Result<DeviceIdentity> load_identity(const fs::path& identity_path, const wan::NetworkOverride& override_settings) {
  auto bytes = read_file_bytes(identity_path);
  if (!bytes) return std::move(bytes).error();
  std::string last_seen = std::move(bytes).value();

  DeviceConfig config;
  auto parsed = read_device_config(last_seen);
  if (parsed) {
    config = std::move(parsed).value();
  } else if (parsed.error().is_data()) {
    // Well-formed JSON that does not fit the record is reported and not repaired, so the file
    // stays as it is.
    return CoreError::tls("invalid identity.json: " + parsed.error().message());
  } else {
    // last_seen is an output of the repair, so the damaged bytes are passed as a separate string.
    const std::string damaged = last_seen;
    if (auto r = repair_from_copy(identity_path, damaged, config, last_seen); !r) return std::move(r).error();
  }

  DeviceIdentity id;
  auto cert = pem_to_der(config.cert_pem);
  if (!cert) return std::move(cert).error();
  auto key = pem_to_der(config.key_pem);
  if (!key) return std::move(key).error();
  id.cert_der = std::move(cert).value();
  id.key_der = std::move(key).value();
  id.cert_fingerprint = sha256_hex(id.cert_der);

  // Collects the need for a rewrite, so that several filled gaps cost one write.
  bool changed = false;
  // A readable secret is used and an empty one is replaced by a new key. Text that cannot be
  // parsed is an error, since a new key would silently change the device's endpoint id.
  if (auto k = parse_endpoint_secret(config.endpoint_secret_hex)) {
    id.endpoint_key = *k;
  } else if (config.endpoint_secret_hex.empty()) {
    id.endpoint_key = new_endpoint_key();
    config.endpoint_secret_hex = id.endpoint_key.secret_hex();
    changed = true;
  } else {
    return CoreError::tls("invalid identity endpoint key");
  }

  // A stored code keeps its own spelling in the file; memory holds the digits.
  if (std::string digits = digits_only(config.device_code); digits.size() == 9) {
    id.device_code = std::move(digits);
  } else {
    // Uses the endpoint key settled above, so this step cannot move before it.
    id.device_code = derive_device_code(id.endpoint_key.public_key());
    config.device_code = id.device_code;
    changed = true;
  }

  // The file only carries the direct-only preference; the servers in force
  // come from the saved override.
  if (wan::WanConfig expected = stored_wan_config(config.wan_config.direct_only_no_relay);
      !(config.wan_config == expected)) {
    // Servers written into the file by hand are dropped here: a record with another relay_url and
    // direct-only on becomes the defaults with direct-only on.
    config.wan_config = std::move(expected);
    changed = true;
  }

  bool recovery_done = false;
  if (changed) {
    run_hook("load:reread");
    auto again = read_file_bytes(identity_path);
    if (!again) return std::move(again).error();
    // Another writer replaced the file since we read it: leave its version.
    if (*again == last_seen) {
      // Writes both files, which is why recovery_done then skips the step below.
      if (auto r = refresh_recovery_copy(identity_path, config); !r) return std::move(r).error();
      recovery_done = true;
    }
  }
  // Creates the copy for a directory that has none; an existing copy is not refreshed here. A
  // failure is only logged, because the identity itself has loaded.
  if (!recovery_done && !file_metadata_readable(sibling(identity_path, kRecoveryFile))) {
    if (auto r = write_recovery_copy(identity_path, config); !r) {
      logger()->warn("Could not initialize identity recovery copy; error={}", r.error().display());
    }
  }

  id.device_id = config.device_id;
  id.device_name = config.device_name;
  id.wan_config = wan::apply_network_override(override_settings, config.wan_config.direct_only_no_relay);
  id.identity_path = identity_path;
  id.trusted_peers = std::move(config.trusted_peers);
  return id;
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) {
  std::string out;
  if (const std::error_code ec = platform::read_whole_file(path, out)) return text::io_error(ec);
  return out;
}

bool file_metadata_readable(const fs::path& path) {
  struct stat st{};
  // stat needs no read permission on the file itself, so true does not promise that
  // read_file_bytes will succeed.
  return ::stat(path.c_str(), &st) == 0;
}

// Drops the lines that start with five dashes and decodes the rest as one base64 text. Labels are
// not checked, so the input should hold a single block.
Result<Bytes> pem_to_der(std::string_view pem) {
  std::string joined;
  std::size_t pos = 0;
  // The bound includes pem.size() so that text ending in a newline ends cleanly: for "AB\n" the
  // second pass starts at 3, sees an empty line and breaks.
  while (pos <= pem.size()) {
    std::size_t nl = pem.find('\n', pos);
    std::string_view line = pem.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (line.substr(0, 5) != "-----") joined += text::trim_unicode(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto decoded = text::base64_decode(joined);
  if (!decoded) return CoreError::tls("invalid PEM base64: " + describe_base64_error(joined, Base64Alphabet::Standard));
  return Bytes(decoded->begin(), decoded->end());
}

std::optional<EndpointKey> parse_endpoint_secret(std::string_view text) {
  std::string_view t = text::trim_unicode(text);
  // The secret is 64 hex digits for 32 bytes, after surrounding white space is trimmed.
  if (t.size() % 2 != 0) return std::nullopt;
  auto bytes = text::hex_decode(t);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  auto key = EndpointKey::from_secret(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(bytes->data()), 32));
  // The key holds its own copy by now, so the decoded secret is overwritten on success and failure
  // alike.
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!key) return std::nullopt;
  return std::move(key).value();
}

Result<void> write_recovery_copy(const fs::path& identity_path, const DeviceConfig& config) {
  // Peers are removed from a copy, so the caller's record keeps them. An identity restored from
  // this file therefore has to pair again.
  DeviceConfig copy = config;
  copy.trusted_peers.clear();
  auto bytes = write_device_config(copy);
  if (!bytes) return std::move(bytes).error();
  return write_whole(sibling(identity_path, kRecoveryFile), *bytes);
}

// Writes identity.json itself first, then the recovery copy. A failure of the first is returned
// and leaves the old copy untouched; a failure of the second is only logged, so success speaks for
// identity.json alone.
Result<void> refresh_recovery_copy(const fs::path& identity_path, const DeviceConfig& config) {
  auto bytes = write_device_config(config);
  if (!bytes) return std::move(bytes).error();
  if (auto r = write_whole(identity_path, *bytes); !r) return r;
  if (auto r = write_recovery_copy(identity_path, config); !r) {
    logger()->warn("Could not refresh identity recovery copy; error={}", r.error().display());
  }
  return ok();
}

Result<void> save_identity(DeviceIdentity& identity) {
  if (identity.identity_path.empty()) return ok();
  // A deleted identity file is not brought back by a save.
  if (!file_metadata_readable(identity.identity_path)) return ok();
  // Starts from the file's current record, so its device id, name, certificate and key survive the
  // save. An unreadable or invalid file ends the save before anything is written.
  auto bytes = read_file_bytes(identity.identity_path);
  if (!bytes) return std::move(bytes).error();
  auto parsed = read_device_config(*bytes);
  if (!parsed) return CoreError::tls(parsed.error().message());

  DeviceConfig config = std::move(parsed).value();
  config.endpoint_secret_hex = identity.endpoint_key.secret_hex();
  config.device_code = identity.device_code;
  config.wan_config = stored_wan_config(identity.wan_config.direct_only_no_relay);
  for (const auto& [key, peer] : identity.trusted_peers) {
    auto it = config.trusted_peers.find(key);
    // The newer record wins and a tie goes to memory: with 2000 in the file and 1500 in memory the
    // file's peer stays, with 1500 in both memory's replaces it.
    if (it != config.trusted_peers.end() && it->second.last_connected_ms > peer.last_connected_ms) continue;
    config.trusted_peers.insert_or_assign(key, peer);
  }
  // Done before the write, so memory has the merged peers even when saving fails.
  identity.trusted_peers = config.trusted_peers;
  return refresh_recovery_copy(identity.identity_path, config);
}

// The hook receives "repair:reread" or "load:reread" just before the file is read again, which
// lets a test change it at that moment. An empty function turns it off.
void set_store_hook_for_testing(std::function<void(std::string_view stage)> hook) {
  store_hook() = std::move(hook);
}

// Passing an empty writer restores the atomic file write.
void set_file_writer_for_testing(FileWriter writer) { file_writer() = std::move(writer); }

// device_name is used only when a new identity is created; an existing one keeps its stored name.
Result<DeviceIdentity> load_or_create_identity(const std::optional<fs::path>& dir,
                                               const std::optional<std::string>& device_name) {
  const fs::path base = dir ? *dir : text::config_dir();
  // The directory holds private keys: new folders are private to the user.
  if (std::error_code ec = platform::create_private_directories(base)) return text::io_error(ec);

  const fs::path identity_path = base / std::string(kIdentityFile);

  wan::NetworkOverride override_settings;
  if (auto loaded = wan::load_network_override(base)) {
    override_settings = std::move(loaded).value();
  } else {
    // An unreadable override does not stop the start: the built-in servers take its place.
    logger()->warn("Falling back to default Quenlor network settings; error={}", loaded.error().display());
    const wan::WanConfig builtin = wan::default_network_settings();
    override_settings.coord_url = builtin.coord_url;
    override_settings.relay_url = builtin.relay_url;
    override_settings.relay_auth_token.clear();
  }

  std::error_code ec;
  const bool exists = fs::exists(identity_path, ec);
  // Must come before the test of exists, which is also false on an error; otherwise a failed
  // lookup would lead to a new identity written over the old one.
  if (ec) return text::io_error(ec);
  if (!exists) return create_identity(identity_path, device_name, override_settings);
  return load_identity(identity_path, override_settings);
}

}  // namespace tervin::identity
