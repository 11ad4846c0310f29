#include "identity/base64_diag.h"

namespace tervin::identity {
namespace {

int symbol_value(char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (a == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

std::string at(std::string_view what, char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string describe_base64_error(std::string_view text, Base64Alphabet alphabet) {
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (symbol_value(text[i], alphabet) < 0) return at("Invalid symbol", text[i], i);
  }
  if (data_len % 4 == 1) return "Invalid input length.";
  if (alphabet == Base64Alphabet::UrlSafeNoPad) {
    if (pad != 0) return "Invalid padding";
  } else if (text.size() % 4 != 0 || pad > 2 || (pad != 0 && (data_len % 4) + pad != 4)) {
    return "Invalid padding";
  }
  if (data_len % 4 != 0) {
    // 2 symbols carry 8 bits (4 spare), 3 symbols carry 16 bits (2 spare).
    const int spare_mask = data_len % 4 == 2 ? 0x0f : 0x03;
    const char last = text[data_len - 1];
    if ((symbol_value(last, alphabet) & spare_mask) != 0) return at("Invalid last symbol", last, data_len - 1);
  }
  return "Invalid input";
}

}  // namespace tervin::identity
