#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/encoding.h"
#include "text/filters.h"
#include "text/utf8.h"

namespace tervin::text {
namespace {

TEST(Utf8, StrictValidationAndLossyTable) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true, "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},           // U+10FFFF
      {"a\xC0\xAF" "b", false, "a" + R + R + "b"},            // overlong
      {"\xED\xA0\x80", false, R + R + R},                     // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},             // above U+10FFFF
      {"\xE4\xBD", false, R},                                 // cut short: one maximal subpart
      {"\xE4\xBD" "x", false, R + "x"},
      {"\x80", false, R},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, TrimsTheUnicodeWhiteSpaceSet) {
  EXPECT_EQ(trim_unicode(" \t\n\v\f\r x y \r\n"), "x y");
  // NBSP, ideographic space, line separator, NEL, em space, narrow NBSP.
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85" "ab\xE2\x80\x83\xE2\x80\xAF"), "ab");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
  EXPECT_EQ(trim_unicode("\xEF\xBB\xBF"), "\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode("\xFF "), "\xFF");
  EXPECT_TRUE(is_blank("   "));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(Encoding, Base64AndHexTable) {
  struct Case {
    std::string bytes, std64, url64;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.std64);
    EXPECT_EQ(base64url_encode_nopad(c.bytes), c.url64);
    EXPECT_EQ(base64_decode(c.std64), c.bytes);
    EXPECT_EQ(base64url_decode_nopad(c.url64), c.bytes);
  }
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Z===", "Zm9v\n", "-__-", "Zm9=v"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"Zg==", "Zh", "Z", "+//+", "Zm9v ", "Zm9v="}) {
    EXPECT_EQ(base64url_decode_nopad(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

TEST(Filters, KeepAlphanumericAndDigits) {
  EXPECT_EQ(keep_alphanumeric("a/b c_d-\xC3\xA9" "9", 64), "abc_d-9");
  EXPECT_EQ(keep_alphanumeric(std::string(100, 'q'), 64), std::string(64, 'q'));
  EXPECT_EQ(keep_alphanumeric("../..", 64), "");
  EXPECT_EQ(keep_alphanumeric("..ab..cd", 3), "abc");
  EXPECT_EQ(keep_digits("\xEF\xBC\x91\xEF\xBC\x92" "3"), "3");  // full-width digits dropped
  EXPECT_EQ(keep_digits("12-34 56"), "123456");
}

}  // namespace
}  // namespace tervin::text
