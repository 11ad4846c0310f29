// SPAKE2 over edwards25519 as the Android pairing exchange speaks it: the
// client is Alice (masks with M), the device Bob (masks with N). Pure code on
// libsodium's group arithmetic; the randomness is an argument so the exchange
// is reproducible from fixed vectors.
//
// Two compatibility rules of the peer are kept: the private scalar is
// reduce(64 random bytes) times 8, and the password scalar reduce(SHA-512(pw))
// is raised by l, 2l and 4l as needed to make it a multiple of 8, so masks
// carry no small-order component. The key is SHA-512 over the length-prefixed
// names, both messages, the shared point and the password hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervin::local_adb {

enum class Spake2Role : std::uint8_t { Alice, Bob };

inline constexpr std::size_t kSpake2MsgSize = 32;
inline constexpr std::size_t kSpake2KeySize = 64;
using Spake2Msg = std::array<std::uint8_t, kSpake2MsgSize>;
using Spake2Key = std::array<std::uint8_t, kSpake2KeySize>;

// The names both sides of the pairing exchange use (their NUL included).
inline constexpr std::string_view kPairClientName{"adb pair client\0", 16};
inline constexpr std::string_view kPairServerName{"adb pair server\0", 16};

class Spake2 {
 public:
  Spake2(Spake2Role role, std::string_view my_name, std::string_view their_name);
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();  // wipes the secrets

  // Our message. `random` is 64 uniformly random bytes (the private scalar
  // source). nullopt when called twice or on a degenerate scalar.
  std::optional<Spake2Msg> generate_msg(std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t, 64> random);
  // The same with fresh random bytes.
  std::optional<Spake2Msg> generate_msg(std::span<const std::uint8_t> password);

  // The shared key from the peer's message; nullopt when the message is not a
  // usable point or generate_msg was not called. One use only.
  std::optional<Spake2Key> process_msg(std::span<const std::uint8_t> their_msg);

 private:
  enum class State : std::uint8_t { Init, MsgGenerated, Done };
  Spake2Role role_;
  std::string my_name_, their_name_;
  State state_ = State::Init;
  std::array<std::uint8_t, 32> private_reduced_{};  // x; the private scalar is 8x
  std::array<std::uint8_t, 32> pw_div8_{};          // password scalar / 8
  std::array<std::uint8_t, 64> password_hash_{};
  Spake2Msg my_msg_{};
};

}  // namespace tervin::local_adb
