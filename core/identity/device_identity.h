// The in-memory identity: who this device is (id, name, certificate, keys,
// device code), the network settings in force and the trust store of paired
// peers. One authoritative instance lives in the runtime's settings cell; the
// caller holds that cell's lock for every call here, including the file
// writes the changing operations make. Tasks work on clones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/config.h"
#include "identity/crypto.h"
#include "wan/network_settings.h"
#include "wire/core_error.h"

namespace tervin::identity {

struct DeviceIdentity {
  std::string device_id;
  std::string device_name;
  Bytes cert_der;
  Bytes key_der;  // PKCS#8
  std::string cert_fingerprint;
  EndpointKey endpoint_key;
  std::string device_code;
  wan::WanConfig wan_config;
  std::filesystem::path identity_path;  // empty: not backed by a file, saves write nothing
  TrustedPeerTable trusted_peers;
};

// An independent deep copy.
DeviceIdentity clone_device_identity(const DeviceIdentity& identity);

// The endpoint id: 64 lowercase hexadecimal digits of the endpoint public key.
std::string endpoint_id_text(const DeviceIdentity& identity);

// What the TLS layer serves: one DER certificate and its PKCS#8 DER key,
// with the PEM forms for libraries that load text.
struct ServerTlsIdentity {
  std::vector<Bytes> cert_chain;
  Bytes key_pkcs8_der;
  std::string cert_pem() const;
  std::string key_pem() const;
};
ServerTlsIdentity server_tls_identity(const DeviceIdentity& identity);

// The display form of the identity's device code ("123 456 789").
std::string format_identity_code(const DeviceIdentity& identity);

// A peer by device id, endpoint id or (for a nine-digit text) device code.
std::optional<TrustedPeer> find_trusted_peer(const DeviceIdentity& identity, std::string_view text);

// True when the peer stored under device_id last came in on endpoint_id.
bool inbound_endpoint_matches(const DeviceIdentity& identity, std::string_view device_id,
                              std::string_view endpoint_id);

// Inserts or replaces the peer (keeping stored values for empty fields),
// then saves. A failed save keeps the change in memory.
Result<void> upsert_trusted_peer(DeviceIdentity& identity, TrustedPeer peer);

// Removes the peer from memory and from identity.json; true when either held it.
Result<bool> remove_trusted_peer(DeviceIdentity& identity, std::string_view device_id);

// Stores a new nine-digit code and saves when it changed; other texts are ignored.
Result<void> set_device_code(DeviceIdentity& identity, std::string code);

// Replaces the settings and saves; the previous settings return when the save fails.
Result<void> set_wan_config(DeviceIdentity& identity, wan::WanConfig config);

}  // namespace tervin::identity
