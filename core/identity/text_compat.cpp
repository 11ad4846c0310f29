#include "identity/text_compat.h"

#include <cstdint>

namespace tervin::identity {
namespace {

bool is_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point starting at i; returns its length, 0 when invalid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  return n;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode_at(text, start, cp);
    if (n == 0 || !is_ws(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80) --p;
    char32_t cp = 0;
    std::size_t n = decode_at(text, p, cp);
    if (n == 0 || p + n != end || !is_ws(cp)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

}  // namespace tervin::identity
