// Runs natively (portable conversion) and under wine (WideCharToMultiByte):
// both must give the same bytes.
#include "text_utils.h"

#include <gtest/gtest.h>

namespace tervin::win_media {
namespace {

TEST(Utf16ToUtf8, ConvertsLikeWindows) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  // A surrogate pair gives one four-byte sequence, while a lone surrogate gives the three bytes of
  // U+FFFD and leaves its neighbour alone: a, 0xD83D, b keeps both letters. The embedded zero
  // shows that length, not a terminator, ends the input.
  const Case cases[] = {
      {u"", ""},
      {u"custom", "custom"},
      {u"\u00fc\u00e9", "\xC3\xBC\xC3\xA9"},
      {u"\u76ee\u5f55", "\xE7\x9B\xAE\xE5\xBD\x95"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, u'\0') + u"a", std::string(1, '\0') + "a"},
      // Unpaired surrogates become U+FFFD, wherever they stand.
      {std::u16string{0xD83D}, "\xEF\xBF\xBD"},
      {std::u16string{0xDE00, u'x'}, "\xEF\xBF\xBDx"},
      {std::u16string{u'a', 0xD83D, u'b'}, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.in), c.out) << "input of " << c.in.size() << " units";
  }
  // A null pointer gives an empty result even when the length claims five units.
  EXPECT_EQ(utf16_to_utf8(nullptr, 5), "");
}

TEST(EscapeJsonString, EscapesControlsQuotesAndBackslashesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // 0x7F and bytes from 0x80 up pass through unchanged, even \xFF\x80, which is not valid UTF-8:
  // the function escapes but does not validate.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"C:\\dir\\f", "C:\\\\dir\\\\f"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x1b[0m", "\\u001b[0m"},
      {"/ \x7f", "/ \x7f"},
      {"\xE7\x9B\xAE \xFF\x80", "\xE7\x9B\xAE \xFF\x80"},
      {"{\"k\":\"v\"}", "{\\\"k\\\":\\\"v\\\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_string(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tervin::win_media
