#include "identity/codes.h"

#include <cstdio>

#include "text/utf8.h"

namespace tervin::identity {

std::string derive_device_code(std::span<const std::uint8_t, 32> public_key) {
  constexpr std::string_view kLabel = "tervin-device-code-v1:";
  std::string message(kLabel);
  message.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  Sha256Digest digest = sha256(message);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  v = v % 900000000u + 100000000u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(v));
  return buf;
}

std::string make_numeric_pin() { return make_numeric_pin(system_random()); }

std::string make_numeric_pin(RandomSource& rng) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(uniform_below(rng, 1000000)));
  return buf;
}

std::string make_access_code(RandomSource& rng, std::int32_t start, std::int32_t end) {
  if (end <= start) return {};
  std::string out;
  const auto count = static_cast<std::int64_t>(end) - start;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    out.push_back(kAccessCodeAlphabet[uniform_below(rng, static_cast<std::uint32_t>(kAccessCodeAlphabet.size()))]);
  }
  return out;
}

std::string digits_only(std::string_view text) {
  std::string_view t = text::trim_unicode(text);
  std::string out;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c != ' ' && c != '-') {
      return {};
    }
  }
  return out;
}

std::string format_device_code(std::string_view device_code) {
  std::string d = digits_only(device_code);
  if (d.size() != 9) return std::string(device_code);
  return d.substr(0, 3) + " " + d.substr(3, 3) + " " + d.substr(6, 3);
}

}  // namespace tervin::identity
