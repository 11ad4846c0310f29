// The channel-binding proof of the handshake: a device signs
// "tervin-bind:" + 32 bytes exported from this connection's TLS session
// (label "tervin-auth-v1", empty context) + its own device id with its Ed25519
// endpoint key, so the proof is worthless on any other connection.
// Proof text: 64 lowercase hex digits of the public key, ':', 128 hex digits of
// the signature. Pure over the exported bytes; the connection glue is in
// handshake.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::transport {

inline constexpr std::string_view kAuthExporterLabel = "tervin-auth-v1";
inline constexpr std::size_t kAuthExporterLen = 32;

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using ExportedKey = std::array<std::uint8_t, kAuthExporterLen>;

std::vector<std::uint8_t> auth_bind_message(const ExportedKey& exported, std::string_view device_id);

// The proof text; the public key text alone when nothing could be exported.
std::string make_auth_proof_text(const Ed25519Seed& seed, const std::optional<ExportedKey>& exported,
                                 std::string_view device_id);

// The verified key in canonical form (64 lowercase hex digits), or none.
std::optional<std::string> verify_auth_proof_text(std::string_view proof, std::string_view claimed_device_id,
                                                  const std::optional<ExportedKey>& exported);

// A key text as read back: 64 lowercase hex digits, or unpadded base-32 of
// 32 bytes (either case).
std::optional<Ed25519PublicKey> parse_public_key_text(std::string_view text);

std::optional<Ed25519PublicKey> ed25519_public_of(const Ed25519Seed& seed);
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tervin::transport
