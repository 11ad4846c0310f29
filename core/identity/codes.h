// Device codes and access codes: the nine-digit device code derived from the
// endpoint public key, the one rule that reduces a typed code to its digits,
// and the generators of numeric PINs and strong access codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "identity/crypto.h"

namespace tervin::identity {

// The access-code alphabet: capitals without I and O, digits 2-9.
inline constexpr std::string_view kAccessCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Nine digits, 100000000..999999999, from SHA-256("tervin-device-code-v1:" || key).
std::string derive_device_code(std::span<const std::uint8_t, 32> public_key);

// Six decimal digits, uniformly 000000..999999, leading zeros kept.
std::string make_numeric_pin();
std::string make_numeric_pin(RandomSource& rng);

// (end - start) characters of kAccessCodeAlphabet, each uniformly drawn;
// empty when end <= start.
std::string make_access_code(RandomSource& rng, std::int32_t start, std::int32_t end);

// The ASCII digits of a typed code: the text is trimmed of Unicode white
// space; any character other than an ASCII digit, a space or "-" makes the
// result empty; otherwise spaces and hyphens are dropped.
std::string digits_only(std::string_view text);

// The display form: nine digits as "123 456 789"; any other text unchanged.
std::string format_device_code(std::string_view device_code);

}  // namespace tervin::identity
