#include "text/filters.h"

namespace tervin::text {

// Working on bytes is exact here: every byte of a non-ASCII UTF-8 sequence is
// 0x80 or above, so none of them is ever kept.
std::string keep_alphanumeric(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    if (keep) out += c;
  }
  return out;
}

std::string keep_digits(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace tervin::text
