// Texts crossing the C ABI: reading NUL-terminated arguments (strict or
// tolerant UTF-8) and allocating the texts that tervin_free_string releases.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervin::ffi {

// nullptr for a text holding a NUL byte (it could not be told apart from its end).
char* new_c_string(std::string_view text);
void free_c_string(char* text) noexcept;

// The argument's bytes when they are valid UTF-8; nullopt for invalid UTF-8.
// The pointer must not be NULL.
std::optional<std::string_view> utf8_arg(const char* text);

// A name or directory that may be absent: NULL, invalid UTF-8 and (after the
// optional trim) empty all give nullopt.
std::optional<std::string> optional_text_arg(const char* text, bool trim);

}  // namespace tervin::ffi
