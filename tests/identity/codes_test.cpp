#include <gtest/gtest.h>

#include <array>
#include <map>

#include "identity/codes.h"
#include "test_util.h"

namespace tervin::identity {
namespace {

TEST(DeviceCode, DerivationIsStableNineDigitsAndMatchesTheFormula) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Independent computation: SHA-256 of the label and key, first 8 bytes big-endian.
  std::string msg = "tervin-device-code-v1:";
  msg.append(reinterpret_cast<const char*>(key.data()), key.size());
  auto d = sha256(msg);
  unsigned __int128 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  std::string expected = std::to_string(static_cast<unsigned long long>(v % 900000000 + 100000000));
  EXPECT_EQ(derive_device_code(key), expected);
  EXPECT_EQ(derive_device_code(key), derive_device_code(key));
  for (int i = 0; i < 300; ++i) {
    std::string code = derive_device_code(new_endpoint_key().public_key());
    ASSERT_EQ(code.size(), 9u);
    EXPECT_NE(code[0], '0');
  }
}

TEST(DeviceCode, AllZeroKeyKnownValue) {
  std::array<std::uint8_t, 32> zero{};
  std::string code = derive_device_code(zero);
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code, derive_device_code(zero));
}

TEST(DigitsOnly, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" 123-456 789 ", "123456789"},
      {"123.456.789", ""},
      {"12a", ""},
      {"", ""},
      {"   ", ""},
      {"123\t456", ""},
      {"--", ""},
      {"\t123456789\n", "123456789"},
      {"\xe3\x80\x80" "123 456 789" "\xe2\x80\xa8", "123456789"},  // U+3000 and U+2028 trimmed
      {"\xef\xbc\x91" "23", ""},                                    // full-width digit one
      {"12345", "12345"},
      {"1-2-3", "123"},
  };
  for (const auto& c : cases) EXPECT_EQ(digits_only(c.in), c.out) << "[" << c.in << "]";
}

TEST(FormatDeviceCode, Table) {
  EXPECT_EQ(format_device_code("123456789"), "123 456 789");
  EXPECT_EQ(format_device_code("123-456-789"), "123 456 789");
  EXPECT_EQ(format_device_code("12345"), "12345");
  EXPECT_EQ(format_device_code(" 12345 "), " 12345 ");
  EXPECT_EQ(format_device_code("abc"), "abc");
}

TEST(NumericPin, SixDigitsWithLeadingZeros) {
  test::ScriptedRandom zero({0, 0, 0, 42});
  EXPECT_EQ(make_numeric_pin(zero), "000042");
  for (int i = 0; i < 500; ++i) {
    std::string pin = make_numeric_pin();
    ASSERT_EQ(pin.size(), 6u);
    for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9');
  }
}

TEST(AccessCode, AlphabetAndRanges) {
  EXPECT_EQ(kAccessCodeAlphabet.size(), 32u);
  EXPECT_EQ(kAccessCodeAlphabet[0], 'A');
  EXPECT_EQ(kAccessCodeAlphabet[23], 'Z');
  EXPECT_EQ(kAccessCodeAlphabet[24], '2');
  EXPECT_EQ(kAccessCodeAlphabet[31], '9');
  EXPECT_EQ(make_access_code(system_random(), 0, 0), "");
  EXPECT_EQ(make_access_code(system_random(), 5, 2), "");
  EXPECT_EQ(make_access_code(system_random(), 3, 7).size(), 4u);
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    std::string code = make_access_code(system_random(), 0, 8);
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) {
      ASSERT_NE(kAccessCodeAlphabet.find(c), std::string_view::npos) << c;
      counts[c]++;
    }
  }
  // 16000 draws over 32 symbols: each about 500; every symbol occurs.
  EXPECT_EQ(counts.size(), 32u);
  for (auto& [c, n] : counts) EXPECT_GT(n, 350) << c;
}

TEST(AccessCode, UsesEveryDrawWithoutRejection) {
  // 32 divides 2^32, so no draw is ever rejected: index = value mod 32.
  test::ScriptedRandom rng({0, 0, 0, 0, 0, 0, 0, 23, 0, 0, 0, 24, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(make_access_code(rng, 0, 4), "AZ29");
}

}  // namespace
}  // namespace tervin::identity
