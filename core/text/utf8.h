// UTF-8 helpers: strict validation (no overlong forms, no surrogates, nothing
// above U+10FFFF), lossy conversion that replaces each invalid sequence by
// U+FFFD, and trimming of the full Unicode White_Space set (not ASCII isspace).
#pragma once

#include <string>
#include <string_view>

namespace tervin::text {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Each maximal invalid subpart becomes one U+FFFD, as WHATWG decoders do.
std::string utf8_lossy(std::string_view bytes);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c) noexcept;

// Trims White_Space characters at both ends (or one). Bytes that are not valid
// UTF-8 are never trimmed.
std::string_view trim_unicode(std::string_view text) noexcept;
std::string_view trim_unicode_start(std::string_view text) noexcept;
std::string_view trim_unicode_end(std::string_view text) noexcept;

// True when the text is empty or only White_Space.
inline bool is_blank(std::string_view text) noexcept { return trim_unicode(text).empty(); }

}  // namespace tervin::text
