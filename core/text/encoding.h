// Byte encodings used in identity files, tickets and proofs: base64 (the
// standard padded alphabet, and the URL-safe alphabet without padding) and
// hexadecimal. Decoders are strict: they refuse characters outside the
// alphabet, white space, wrong padding and non-zero unused trailing bits, so a
// text decodes to bytes in exactly one way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervin::text {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode_nopad(std::string_view bytes);
std::optional<std::string> base64url_decode_nopad(std::string_view text);

// Lowercase digits.
std::string hex_encode(std::string_view bytes);
inline std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Accepts either case; an odd length or a non-digit gives nullopt.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace tervin::text
