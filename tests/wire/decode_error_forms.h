// The closed set of decoder failure texts: "failed to decode Protobuf message: ",
// any number of "Message.field: " levels, then one of the descriptions below.
// Shared by the tests and the fuzz target.
#pragma once

#include <cctype>
#include <string_view>

namespace tervin::wire::testing {

inline bool is_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

inline bool is_decode_description(std::string_view d) {
  static constexpr std::string_view kFixed[] = {
      "invalid varint",          "invalid tag value: 0",    "buffer underflow",
      "delimited length exceeded", "recursion limit reached", "invalid string value: data is not UTF-8 encoded",
      "unexpected end group tag", "invalid wire type value: 6", "invalid wire type value: 7",
      "decoded envelope exceeds memory budget", "repeated field exceeds 16384 entries",
  };
  for (auto f : kFixed) {
    if (d == f) return true;
  }
  if (d.starts_with("invalid key value: ")) return is_decimal(d.substr(19));
  static constexpr std::string_view kNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  if (d.starts_with("invalid wire type: ")) {
    d.remove_prefix(19);
    for (auto got : kNames) {
      for (auto want : kNames) {
        if (got == want) continue;
        if (d.size() == got.size() + 11 + want.size() + 1 && d.starts_with(got) &&
            d.substr(got.size(), 11) == " (expected " && d.substr(got.size() + 11, want.size()) == want &&
            d.back() == ')')
          return true;
      }
    }
  }
  return false;
}

inline bool is_decode_error_form(std::string_view s) {
  constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  for (;;) {
    if (is_decode_description(s)) return true;
    // One "Message.field: " level.
    std::size_t i = 0;
    if (i >= s.size() || !std::isupper(static_cast<unsigned char>(s[i]))) return false;
    while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size() || s[i] != '.') return false;
    const std::size_t field_start = ++i;
    while (i < s.size() && (std::islower(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                            std::isdigit(static_cast<unsigned char>(s[i]))))
      ++i;
    if (i == field_start || s.substr(i, 2) != ": ") return false;
    s.remove_prefix(i + 2);
  }
}

}  // namespace tervin::wire::testing
