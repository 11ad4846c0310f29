#include "text/utf8.h"

#include <cstdint>

namespace tervin::text {

namespace {

// Length of the valid sequence starting at bytes[i], or 0 when the bytes
// there do not start one. `*valid_prefix` receives the length of the longest
// prefix that could still have become valid (the maximal subpart).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* out, std::size_t* valid_prefix) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *valid_prefix = 1;
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    cp = (cp << 6) | (t & 0x3F);
    *valid_prefix = k + 1;
  }
  *out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(bytes, i, &cp, &prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(bytes, i, &cp, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(text, i, &cp, &prefix);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_unicode_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(text, start, &cp, &prefix);
    if (n == 0 || start + n != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) noexcept {
  return trim_unicode_end(trim_unicode_start(text));
}

}  // namespace tervin::text
