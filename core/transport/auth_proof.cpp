#include "transport/auth_proof.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "text/encoding.h"

namespace tervin::transport {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

int hex_value(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view s, bool lower_only) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(s[2 * i], lower_only);
    const int lo = hex_value(s[2 * i + 1], lower_only);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base32_unpadded(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
    buffer &= (1u << bits) - 1;
  }
  // Leftover bits must be zero padding of the last character.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return text::hex_encode(bytes); }

std::vector<std::uint8_t> auth_bind_message(const ExportedKey& exported, std::string_view device_id) {
  static constexpr std::string_view kPrefix = "tervin-bind:";
  std::vector<std::uint8_t> msg(kPrefix.size() + exported.size() + device_id.size());
  std::memcpy(msg.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(msg.data() + kPrefix.size(), exported.data(), exported.size());
  if (!device_id.empty()) std::memcpy(msg.data() + kPrefix.size() + exported.size(), device_id.data(), device_id.size());
  return msg;
}

std::optional<Ed25519PublicKey> ed25519_public_of(const Ed25519Seed& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  Ed25519PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::string make_auth_proof_text(const Ed25519Seed& seed, const std::optional<ExportedKey>& exported,
                                 std::string_view device_id) {
  const auto pub = ed25519_public_of(seed);
  if (!pub) return {};
  std::string key_text = hex_lower(*pub);
  if (!exported) return key_text;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return key_text;
  const auto msg = auth_bind_message(*exported, device_id);
  std::array<std::uint8_t, 64> sig{};
  std::size_t sig_len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, msg.data(), msg.size()) != 1 || sig_len != sig.size())
    return key_text;
  return key_text + ":" + hex_lower(sig);
}

std::optional<Ed25519PublicKey> parse_public_key_text(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> raw =
      text.size() == 64 ? decode_hex(text, /*lower_only=*/true) : decode_base32_unpadded(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  Ed25519PublicKey pub{};
  std::copy(raw->begin(), raw->end(), pub.begin());
  // OpenSSL refuses encodings that are not points of the curve at verify time.
  return pub;
}

std::optional<std::string> verify_auth_proof_text(std::string_view proof, std::string_view claimed_device_id,
                                                  const std::optional<ExportedKey>& exported) {
  const std::size_t colon = proof.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto pub = parse_public_key_text(proof.substr(0, colon));
  if (!pub) return std::nullopt;
  const auto sig = decode_hex(proof.substr(colon + 1), /*lower_only=*/false);
  if (!sig || sig->size() != 64) return std::nullopt;
  if (!exported) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return std::nullopt;
  const auto msg = auth_bind_message(*exported, claimed_device_id);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), msg.data(), msg.size()) != 1)
    return std::nullopt;
  return hex_lower(*pub);
}

}  // namespace tervin::transport
