#include "transport/auth_proof.h"
#include "transport/diag_payload.h"
#include "transport/handshake_text.h"

#include <gtest/gtest.h>

using namespace tervin::transport;

namespace {

Ed25519Seed seed_of(std::uint8_t v) {
  Ed25519Seed s{};
  s.fill(v);
  return s;
}
ExportedKey exported_of(std::uint8_t v) {
  ExportedKey k{};
  k.fill(v);
  return k;
}

std::string base32(const Ed25519PublicKey& k, bool lower) {
  const char* alpha = lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (auto b : k) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alpha[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alpha[(buf << (5 - bits)) & 31]);
  return out;
}

}  // namespace

TEST(AuthProof, VerifiesOnlyOnTheSameConnectionAndDevice) {
  const auto seed = seed_of(7);
  const auto pub = *ed25519_public_of(seed);
  const auto conn_a = exported_of(1);
  const auto conn_b = exported_of(2);
  const std::string proof = make_auth_proof_text(seed, conn_a, "dev-1");
  ASSERT_EQ(proof.size(), 64u + 1 + 128);
  EXPECT_EQ(proof.substr(0, 64), hex_lower(pub));

  EXPECT_EQ(verify_auth_proof_text(proof, "dev-1", conn_a), hex_lower(pub));
  EXPECT_FALSE(verify_auth_proof_text(proof, "dev-1", conn_b)) << "replayed on another connection";
  EXPECT_FALSE(verify_auth_proof_text(proof, "dev-2", conn_a)) << "claimed by another device id";
  EXPECT_FALSE(verify_auth_proof_text(proof, "dev-1", std::nullopt)) << "no exporter";

  // A proof from another key that claims this key's text.
  const std::string foreign = make_auth_proof_text(seed_of(8), conn_a, "dev-1");
  EXPECT_FALSE(verify_auth_proof_text(hex_lower(pub) + foreign.substr(64), "dev-1", conn_a));
}

TEST(AuthProof, MalformedProofsDoNotVerify) {
  const auto seed = seed_of(9);
  const auto conn = exported_of(3);
  const std::string proof = make_auth_proof_text(seed, conn, "d");
  const std::string key = proof.substr(0, 64);
  const std::string sig = proof.substr(65);
  std::string upper_key = key;
  for (auto& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_sig = sig;
  for (auto& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string proof;
    bool ok;
  } cases[] = {
      {proof, true},
      {key + ":" + upper_sig, true},
      {key, false},
      {make_auth_proof_text(seed, std::nullopt, "d"), false},
      {upper_key + ":" + sig, false},
      {key + ":" + sig.substr(1), false},
      {key + ":" + sig.substr(2), false},
      {key + ":" + sig + "00", false},
      {key + ":" + sig.substr(0, 126) + "zz", false},
      {":" + sig, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_auth_proof_text(c.proof, "d", conn).has_value(), c.ok) << c.proof;

  // Base-32 key texts are read too, either case, and reported canonically.
  const auto pub = *ed25519_public_of(seed);
  for (bool lower : {false, true}) {
    auto v = verify_auth_proof_text(base32(pub, lower) + ":" + sig, "d", conn);
    ASSERT_TRUE(v) << lower;
    EXPECT_EQ(*v, key);
  }
}

TEST(HandshakeText, TunnelReadyAndRefusals) {
  EXPECT_EQ(tunnel_ready_text(0, 37), "网络隧道已打通（局域网直连 · 37ms），正在校验访问密码与设备身份...");
  EXPECT_EQ(tunnel_ready_text(3, 0), "网络隧道已打通（加密中继），正在校验访问密码与设备身份...");
  EXPECT_EQ(tunnel_ready_text(1, 5), "网络隧道已打通（Tailscale 直连 · 5ms），正在校验访问密码与设备身份...");
  EXPECT_EQ(tunnel_ready_text(2, 0), "网络隧道已打通（P2P 直连），正在校验访问密码与设备身份...");
  EXPECT_EQ(auth_failure_text_for_code(1), "设备代码不存在或访问密码错误");
  EXPECT_EQ(auth_failure_text_for_code(2), "尝试次数过多，请稍后再试");
  EXPECT_FALSE(auth_failure_text_for_code(0));
}

TEST(DiagPayload, XorshiftFiller) {
  const auto p = random_payload();
  ASSERT_EQ(p.size(), 524'288u);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  std::uint64_t first = 0;
  for (int k = 7; k >= 0; --k) first = (first << 8) | p[k];
  EXPECT_EQ(first, x);
  EXPECT_EQ(random_payload().data(), p.data());
}

#include "identity/device_identity.h"
#include "transport/handshake.h"

TEST(HandshakeIdentity, FromDeviceIdentity) {
  tervin::identity::DeviceIdentity id;
  id.device_id = "dev-9";
  id.device_name = "Nine";
  std::array<std::uint8_t, 32> secret{};
  secret.fill(5);
  id.endpoint_key = *tervin::identity::EndpointKey::from_secret(secret);
  tervin::identity::TrustedPeer peer;
  peer.device_id = "peer-1";
  peer.inbound_endpoint_id = std::string(64, 'a');
  id.trusted_peers["peer-1"] = peer;

  const HandshakeIdentity h = handshake_identity(id);
  EXPECT_EQ(h.device_id, "dev-9");
  EXPECT_EQ(hex_lower(*ed25519_public_of(h.endpoint_secret)), tervin::identity::endpoint_id_text(id));
  EXPECT_TRUE(h.trusted_fingerprint_matches("peer-1", std::string(64, 'a')));
  EXPECT_FALSE(h.trusted_fingerprint_matches("peer-1", std::string(64, 'b')));
  EXPECT_FALSE(h.trusted_fingerprint_matches("peer-2", std::string(64, 'a')));
  EXPECT_FALSE(h.trusted_fingerprint_matches("peer-1", ""));
}
