/*
 * Answers lookups on the in-memory identity and applies changes to it. Upserts, code changes and
 * settings changes alter memory first and then call save_identity, which merges with the file on
 * disk. Removal does its own file update, because that merge keeps peers found only in the file
 * and would bring the removed one back. What a failed write leaves in memory differs:
 * set_wan_config restores the old settings, the others keep their change.
 */
#include "identity/device_identity.h"

#include "identity/codes.h"
#include "identity/file_io.h"
#include "identity/store.h"

namespace tervin::identity {

DeviceIdentity clone_device_identity(const DeviceIdentity& identity) { return identity; }

std::string endpoint_id_text(const DeviceIdentity& identity) { return identity.endpoint_key.public_key_hex(); }

std::string ServerTlsIdentity::cert_pem() const {
  // Only the first certificate is written, and an empty chain gives empty text.
  return cert_chain.empty() ? std::string() : der_to_pem(cert_chain.front(), "CERTIFICATE");
}

std::string ServerTlsIdentity::key_pem() const { return der_to_pem(key_pkcs8_der, "PRIVATE KEY"); }

ServerTlsIdentity server_tls_identity(const DeviceIdentity& identity) {
  return ServerTlsIdentity{{identity.cert_der}, identity.key_der};
}

std::string format_identity_code(const DeviceIdentity& identity) { return format_device_code(identity.device_code); }

// Scans the table in no fixed order and returns a copy of the first peer that matches, so later
// table changes do not affect the result.
std::optional<TrustedPeer> find_trusted_peer(const DeviceIdentity& identity, std::string_view text) {
  const std::string digits = digits_only(text);
  const bool nine = digits.size() == 9;
  for (const auto& [key, peer] : identity.trusted_peers) {
    if (peer.device_id == text) return peer;
    // Without the empty check, an empty text would match a peer that has no endpoint id.
    if (!peer.endpoint_id.empty() && peer.endpoint_id == text) return peer;
    // Only a stored code of exactly nine bytes matches; "123 456 789" does not.
    if (nine && peer.device_code.size() == 9 && peer.device_code == digits) return peer;
  }
  return std::nullopt;
}

bool inbound_endpoint_matches(const DeviceIdentity& identity, std::string_view device_id,
                              std::string_view endpoint_id) {
  // A peer with no recorded inbound endpoint holds an empty string, which an empty endpoint_id
  // would equal.
  if (endpoint_id.empty() || identity.trusted_peers.empty()) return false;
  auto it = identity.trusted_peers.find(std::string(device_id));
  if (it == identity.trusted_peers.end()) return false;
  return it->second.inbound_endpoint_id == endpoint_id;
}

Result<void> upsert_trusted_peer(DeviceIdentity& identity, TrustedPeer peer) {
  // Zero means not set. The time matters to the save: save_identity keeps the file's record when
  // that one is newer.
  if (peer.last_connected_ms == 0) peer.last_connected_ms = now_unix_ms();
  if (auto it = identity.trusted_peers.find(peer.device_id); it != identity.trusted_peers.end()) {
    const TrustedPeer& old = it->second;
    // Fields learnt on earlier connections survive a record that lacks them;
    // the name and the time always come from the new record.
    for (auto member : {&TrustedPeer::inbound_endpoint_id, &TrustedPeer::cert_fingerprint, &TrustedPeer::endpoint_id,
                        &TrustedPeer::device_code, &TrustedPeer::last_relay_url, &TrustedPeer::last_ticket,
                        &TrustedPeer::last_tailscale_ip, &TrustedPeer::last_lan_ip}) {
      // It follows that an empty field cannot be used to erase a stored value.
      if ((peer.*member).empty()) peer.*member = old.*member;
    }
  }
  // Copied first because peer is moved from in the next statement.
  std::string key = peer.device_id;
  identity.trusted_peers.insert_or_assign(std::move(key), std::move(peer));
  return save_identity(identity);
}

Result<bool> remove_trusted_peer(DeviceIdentity& identity, std::string_view device_id) {
  const bool removed_memory = identity.trusted_peers.erase(std::string(device_id)) > 0;
  if (identity.identity_path.empty()) return removed_memory;
  if (!file_metadata_readable(identity.identity_path)) return removed_memory;
  auto bytes = read_file_bytes(identity.identity_path);
  // From here on an error leaves the peer already gone from memory, while the file may still hold
  // it.
  if (!bytes) return std::move(bytes).error();
  auto parsed = read_device_config(*bytes);
  if (!parsed) return CoreError::tls(parsed.error().message());
  DeviceConfig config = std::move(parsed).value();
  const bool removed_file = config.trusted_peers.erase(std::string(device_id)) > 0;
  // Memory wins for every peer it holds; peers only the file has are kept.
  for (const auto& [key, peer] : identity.trusted_peers) config.trusted_peers.insert_or_assign(key, peer);
  // Memory takes the merged table before the write, so it also gains the peers that only the file
  // had.
  identity.trusted_peers = config.trusted_peers;
  if (auto r = refresh_recovery_copy(identity.identity_path, config); !r) return std::move(r).error();
  return removed_memory || removed_file;
}

// Ignored and unchanged codes return success without touching the file.
Result<void> set_device_code(DeviceIdentity& identity, std::string code) {
  std::string digits = digits_only(code);
  if (digits.size() != 9) return ok();
  if (identity.device_code == digits) return ok();
  identity.device_code = std::move(digits);
  return save_identity(identity);
}

Result<void> set_wan_config(DeviceIdentity& identity, wan::WanConfig config) {
  // Only the settings are rolled back; peers merged in by save_identity stay. Of these settings,
  // the identity file receives just the direct-only switch.
  wan::WanConfig previous = std::move(identity.wan_config);
  identity.wan_config = std::move(config);
  auto r = save_identity(identity);
  if (!r) identity.wan_config = std::move(previous);
  return r;
}

}  // namespace tervin::identity
