// Test data in bytes: hexadecimal vectors, a deterministic byte pattern and
// SHA-256 digests of a pattern or a file, for checking what a transfer wrote.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/encoding.h"

namespace tervin::testing {

// Test vectors: hexadecimal digits of either case, two a byte; anything else
// (spaces, line breaks) is skipped.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

template <typename C>
std::string to_hex(const C& bytes) {
  std::string s;
  for (auto b : bytes) s.push_back(static_cast<char>(b));
  return text::hex_encode(s);
}

// `size` deterministic bytes: a xorshift stream seeded with `seed`, handed
// out by calls of (buffer, capacity) until it is used up (then 0).
struct Pattern {
  std::uint64_t left;
  std::uint64_t x;
  Pattern(std::uint64_t size, std::uint64_t seed) : left(size), x(seed | 1) {}
  std::size_t operator()(std::uint8_t* out, std::size_t cap) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[i] = static_cast<std::uint8_t>(x);
    }
    left -= n;
    return n;
  }
};

// Lowercase hexadecimal SHA-256 digests.
std::string sha256_of_pattern(std::uint64_t size, std::uint64_t seed);
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace tervin::testing
