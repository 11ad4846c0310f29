#include <gtest/gtest.h>

#include "app_update/versions.h"

namespace tervin::app_update {
namespace {

struct LooseCase {
  const char* text;
  bool valid;
  const char* normalized;
};

TEST(LooseVersion, ParseAndNormalizeTable) {
  const LooseCase cases[] = {
      {"1.2.3", true, "1.2.3"},
      {"  v1.2.3\t", true, "1.2.3"},             // trim, v
      {"V2.0", true, "2.0.0"},                   // V, missing patch
      {"vV3", true, "3.0.0"},                    // every leading v/V, missing minor and patch
      {"v1.2", true, "1.2.0"},
      {"1.4.0-beta.2+7", true, "1.4.0-beta.2"},  // build dropped, pre-release kept
      {"1.2.3+build.5", true, "1.2.3"},
      {"1.2.3 - rc.1 ", true, "1.2.3-rc.1"},     // trimmed around the "-"
      {"+1.2.3", false, "+1.2.3"},               // a leading "+" starts the build metadata
      {"1.2.3-", true, "1.2.3-"},                // one empty identifier
      {"1.2.3.9", true, "1.2.3"},                // parts after the third ignored
      {"4294967295.0.0", true, "4294967295.0.0"},
      {"\u30001.0.0\u3000", true, "1.0.0"},      // Unicode white space
      {"", false, ""},
      {"   ", false, ""},
      {"1.2.x", false, "1.2.x"},
      {"v1..3", false, "1..3"},
      {"1.", false, "1."},
      {"+", false, "+"},
      {"1.+.0", false, "1.+.0"},
      {"-1.0.0", false, "-1.0.0"},
      {"4294967296", false, "4294967296"},       // major overflows u32
      {"nightly", false, "nightly"},
      {"  vrelease ", false, "release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_loose_version(c.text).has_value(), c.valid);
    EXPECT_EQ(normalize_version(c.text), c.normalized);
  }
}

TEST(LooseVersion, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"v1.10.0", "1.9.9", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.3.9", "1.2.3", 0},
      {"1.2.3+5", "1.2.3+9", 0},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3-beta.2", "1.2.3-beta.10", -1},  // numeric identifiers compare as numbers
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},   // more identifiers is newer
      {"1.2.3-1", "1.2.3-alpha", -1},         // numbers below words
      {"1.2.3-beta", "1.2.3-alpha", 1},       // words bytewise
      {"1.2.3-Beta", "1.2.3-beta", -1},       // bytewise: upper case first
      {"1.2.3-01", "1.2.3-1", 0},             // the same number
      {"+1.0.0", "1.0.0", -2},
      {"1.2.3-18446744073709551616", "1.2.3-2", 1},  // beyond u64 it is a word
      {"2.0.0", "10.0.0", -1},
      {"0.8.0", "0.8.0", 0},
      {"1.2.x", "1.2.0", -2},
      {"1.2.0", "", -2},
      {"", "", -2},
      {"4294967296", "1.0.0", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
  }
}

TEST(ReleaseVersion, StrictSemverTable) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: nothing
  };
  const Case cases[] = {
      {" v1.2.3+7 ", "1.2.3"},
      {"1.2.3-beta.2", "1.2.3-beta.2"},
      {"vV2.0.0", "2.0.0"},
      {"V1.4.0", "1.4.0"},
      {"1.0.0-rc.1+build.9", "1.0.0-rc.1"},
      {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
      {"1.0.0+0001", "1.0.0"},  // leading zeros are fine in build metadata
      {"1.2", nullptr},
      {"01.2.3", nullptr},
      {"1.02.3", nullptr},
      {"release-1.2.3", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a_b", nullptr},
      {"+1.2.3", nullptr},
      {"1.2.3 beta", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_release_version(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->text(), c.expected);
    }
  }
}

TEST(ReleaseVersion, PrecedenceFollowsSemver) {
  // The ordering example of Semantic Versioning 2.0.0, each strictly newer.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    SCOPED_TRACE(order[i]);
    auto a = parse_release_version(order[i]);
    auto b = parse_release_version(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(semver_compare(*a, *b), 0);
    EXPECT_GT(semver_compare(*b, *a), 0);
  }
  EXPECT_EQ(semver_compare(*parse_release_version("1.2.3+a"), *parse_release_version("1.2.3+b")), 0);
}

}  // namespace
}  // namespace tervin::app_update
