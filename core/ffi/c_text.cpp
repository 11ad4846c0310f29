#include "ffi/c_text.h"

#include <cstdlib>
#include <cstring>

#include "text/utf8.h"

namespace tervin::ffi {

char* new_c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

void free_c_string(char* text) noexcept {
  if (!text) return;
  text[0] = '\0';
  std::free(text);
}

std::optional<std::string_view> utf8_arg(const char* text) {
  std::string_view v(text);
  if (!text::is_valid_utf8(v)) return std::nullopt;
  return v;
}

std::optional<std::string> optional_text_arg(const char* text, bool trim) {
  if (!text) return std::nullopt;
  auto v = utf8_arg(text);
  if (!v) return std::nullopt;
  std::string_view s = trim ? text::trim_unicode(*v) : *v;
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace tervin::ffi
