// Text helpers shared by the media library and the agent-hook program: UTF-16
// (what Windows hands out) to UTF-8, and the byte-wise JSON string escape used
// for every string both write into JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervin::win_media {

// UTF-16 code units to UTF-8. On Windows this is WideCharToMultiByte(CP_UTF8);
// elsewhere a portable equivalent. An unpaired surrogate becomes U+FFFD, as
// Windows converts it. Empty input (or a failed conversion) gives "".
std::string utf16_to_utf8(const char16_t* units, std::size_t count);
inline std::string utf16_to_utf8(std::u16string_view text) {
  return utf16_to_utf8(text.data(), text.size());
}

// Escapes a byte string for use between JSON double quotes. Works byte by
// byte: control characters are escaped, '"' and '\' get a backslash, every
// other byte (0x7F and all of 0x80..0xFF included) is copied, so UTF-8 passes
// through unchanged.
std::string escape_json_string(std::string_view bytes);

}  // namespace tervin::win_media
