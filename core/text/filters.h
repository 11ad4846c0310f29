// Filters that clean user- or peer-supplied texts before they become names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervin::text {

// Keeps ASCII letters, digits, "_" and "-" in order, at most `limit` of them;
// every other character (non-ASCII letters and digits too) is dropped and does
// not count against the limit.
std::string keep_alphanumeric(std::string_view text, std::size_t limit);

// Keeps exactly the ASCII digits 0-9 in order; digits of other scripts go.
std::string keep_digits(std::string_view text);

}  // namespace tervin::text
