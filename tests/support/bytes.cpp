/*
 * Computes SHA-256 digests piecewise through one shared loop, which pulls bytes from a generated
 * pattern or a file, so large inputs never sit in memory whole.
 */
#include "support/bytes.h"

#include <openssl/evp.h>

#include <fstream>

namespace tervin::testing {

namespace {

// `fill` writes at most the given capacity and returns the count; 0 ends the input.
template <typename Fill>
std::string sha256_of(Fill fill) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t n; (n = fill(buf.data(), buf.size())) != 0;) EVP_DigestUpdate(ctx, buf.data(), n);
  std::uint8_t d[32];
  EVP_DigestFinal_ex(ctx, d, nullptr);
  EVP_MD_CTX_free(ctx);
  return text::hex_encode(std::span<const std::uint8_t>(d));
}

}  // namespace

std::string sha256_of_pattern(std::uint64_t size, std::uint64_t seed) { return sha256_of(Pattern(size, seed)); }

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return sha256_of([&in](std::uint8_t* out, std::size_t cap) -> std::size_t {
    if (!in) return 0;
    // A short last read sets the fail state but gcount() still counts its bytes; the next call
    // then returns 0.
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(cap));
    return static_cast<std::size_t>(in.gcount());
  });
}

}  // namespace tervin::testing
