/*
 * Runs one password-authenticated key exchange: generate_msg turns a random scalar and the
 * password into a masked point for the peer, and process_msg removes the peer's mask and hashes
 * the transcript into a 64-byte key. The first call leaves the scalar, the divided password
 * scalar, the password hash and the sent message in members that the second needs. state_ enforces
 * the order, from Init to MsgGenerated to Done. A failing step returns nullopt, and the destructor
 * wipes the stored secrets.
 */
#include "local_adb/spake2.h"

#include <cstring>

#include <openssl/rand.h>
#include <sodium.h>

namespace tervin::local_adb {

namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The two mask points. Neither lies in the prime-order subgroup, which
// libsodium's scalar multiplication refuses, so masks are computed as
// (s/8)·(8·M): the password scalar is a multiple of 8 by construction.
constexpr Point kM = {0x5a, 0xda, 0x7e, 0x4b, 0xf6, 0xdd, 0xd9, 0xad, 0xb6, 0x62, 0x6d, 0x32, 0x13, 0x1c, 0x6b, 0x5c,
                      0x51, 0xa1, 0xe3, 0x47, 0xa3, 0x47, 0x8f, 0x53, 0xcf, 0xcf, 0x44, 0x1b, 0x88, 0xee, 0xd1, 0x2e};
constexpr Point kN = {0x10, 0xe3, 0xdf, 0x0a, 0xe3, 0x7d, 0x8e, 0x7a, 0x99, 0xb5, 0xfe, 0x74, 0xb4, 0x46, 0x72, 0x10,
                      0x3d, 0xbd, 0xdc, 0xbd, 0x06, 0xaf, 0x68, 0x0d, 0x71, 0x32, 0x9a, 0x11, 0x69, 0x3b, 0xc7, 0x78};

// sodium_init returns 0 on the first success and 1 when already initialised, so only a negative
// value is a failure. The static runs it once per process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// 8·P by three doublings (addition accepts points outside the subgroup).
bool times8(const Point& p, Point& out) {
  Point a = p;
  // Goes from P to 2P, 4P and 8P; the curve's cofactor is 8, so the last one has no small-order
  // part left.
  for (int i = 0; i < 3; ++i) {
    Point d;
    if (crypto_core_ed25519_add(d.data(), a.data(), a.data()) != 0) return false;
    a = d;
  }
  out = a;
  return true;
}

Scalar scalar_from_u8(std::uint8_t v) {
  Scalar s{};
  s[0] = v;
  return s;
}

// The eight-byte little-endian length in front keeps neighbouring fields apart, so moving a byte
// from one name to the next changes the hash. A 16-byte name is preceded by 10 00 00 00 00 00 00
// 00.
void hash_with_length(crypto_hash_sha512_state& st, const std::uint8_t* data, std::size_t len) {
  std::uint8_t prefix[8];
  std::uint64_t n = len;
  for (auto& b : prefix) {
    b = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  crypto_hash_sha512_update(&st, prefix, sizeof prefix);
  crypto_hash_sha512_update(&st, data, len);
}

}  // namespace

Spake2::Spake2(Spake2Role role, std::string_view my_name, std::string_view their_name)
    : role_(role), my_name_(my_name), their_name_(their_name) {}

Spake2::~Spake2() {
  sodium_memzero(private_reduced_.data(), private_reduced_.size());
  sodium_memzero(pw_div8_.data(), pw_div8_.size());
  sodium_memzero(password_hash_.data(), password_hash_.size());
}

std::optional<Spake2Msg> Spake2::generate_msg(std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, 64> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
  auto msg = generate_msg(password, random);
  sodium_memzero(random.data(), random.size());
  return msg;
}

std::optional<Spake2Msg> Spake2::generate_msg(std::span<const std::uint8_t> password,
                                              std::span<const std::uint8_t, 64> random) {
  // A failure further down leaves state_ at Init, so the caller can try again on the same object.
  if (state_ != State::Init || !sodium_ready()) return std::nullopt;

  std::array<std::uint8_t, 64> wide;
  std::memcpy(wide.data(), random.data(), wide.size());
  crypto_core_ed25519_scalar_reduce(private_reduced_.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());

  // P = (8x)·B; B has prime order, so 8x may be reduced mod l first.
  const Scalar eight = scalar_from_u8(8);
  Scalar private_scalar;
  crypto_core_ed25519_scalar_mul(private_scalar.data(), private_reduced_.data(), eight.data());
  Point p;
  const bool p_ok = crypto_scalarmult_ed25519_base_noclamp(p.data(), private_scalar.data()) == 0;
  sodium_memzero(private_scalar.data(), private_scalar.size());
  if (!p_ok) return std::nullopt;

  crypto_hash_sha512(password_hash_.data(), password.data(), password.size());
  // The raised password scalar s is ≡ reduce(h) mod l and ≡ 0 mod 8 with
  // s < 8l, so s/8 is the unique value below l with 8·(s/8) ≡ h: h·8⁻¹ mod l.
  Scalar pw_reduced, inv8;
  std::memcpy(wide.data(), password_hash_.data(), wide.size());
  crypto_core_ed25519_scalar_reduce(pw_reduced.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  if (crypto_core_ed25519_scalar_invert(inv8.data(), eight.data()) != 0) return std::nullopt;
  // Example with the group order l, which is 5 mod 8: for h = 3 the raised scalar is l + 3, and
  // the product gives (l + 3)/8, since eight times that is 3 mod l.
  crypto_core_ed25519_scalar_mul(pw_div8_.data(), pw_reduced.data(), inv8.data());
  sodium_memzero(pw_reduced.data(), pw_reduced.size());

  Point mask_base, mask;
  // Each role masks with its own point and process_msg subtracts the other one, so the two ends
  // need opposite roles.
  if (!times8(role_ == Spake2Role::Alice ? kM : kN, mask_base)) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), pw_div8_.data(), mask_base.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_add(my_msg_.data(), p.data(), mask.data()) != 0) return std::nullopt;
  state_ = State::MsgGenerated;
  return my_msg_;
}

std::optional<Spake2Key> Spake2::process_msg(std::span<const std::uint8_t> their_msg) {
  if (state_ != State::MsgGenerated || their_msg.size() != kSpake2MsgSize) return std::nullopt;
  // Set before the message is examined, so a rejected message also uses up the exchange and the
  // next call gets nullopt.
  state_ = State::Done;

  Point q_star;
  std::memcpy(q_star.data(), their_msg.data(), q_star.size());
  Point peer_mask_base, peer_mask, q, q8, shared;
  if (!times8(role_ == Spake2Role::Alice ? kN : kM, peer_mask_base)) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(peer_mask.data(), pw_div8_.data(), peer_mask_base.data()) != 0)
    return std::nullopt;
  // With the same password this leaves the peer's bare public point. A different password gives
  // another point and, in the end, another key rather than an error here.
  if (crypto_core_ed25519_sub(q.data(), q_star.data(), peer_mask.data()) != 0) return std::nullopt;
  // (8x)·Q computed as x·(8Q): 8Q lies in the subgroup libsodium accepts.
  if (!times8(q, q8)) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), private_reduced_.data(), q8.data()) != 0)
    return std::nullopt;

  const auto* my_name = reinterpret_cast<const std::uint8_t*>(my_name_.data());
  const auto* their_name = reinterpret_cast<const std::uint8_t*>(their_name_.data());
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  // Both ends must hash the same sequence, so Alice's name and message go first whichever side is
  // computing.
  if (role_ == Spake2Role::Alice) {
    hash_with_length(st, my_name, my_name_.size());
    hash_with_length(st, their_name, their_name_.size());
    hash_with_length(st, my_msg_.data(), my_msg_.size());
    hash_with_length(st, q_star.data(), q_star.size());
  } else {
    hash_with_length(st, their_name, their_name_.size());
    hash_with_length(st, my_name, my_name_.size());
    hash_with_length(st, q_star.data(), q_star.size());
    hash_with_length(st, my_msg_.data(), my_msg_.size());
  }
  hash_with_length(st, shared.data(), shared.size());
  hash_with_length(st, password_hash_.data(), password_hash_.size());
  Spake2Key key;
  crypto_hash_sha512_final(&st, key.data());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

}  // namespace tervin::local_adb
