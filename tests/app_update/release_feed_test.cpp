/*
 * Checks how a published release becomes the update answer: the channel text is parsed, the newest
 * usable release is picked, a file is chosen for the platform, and the result is filled and
 * written as JSON. Payloads come from two small builders or from literal JSON, and a test makes
 * its own, so none needs another to run first. The tables run one row per loop pass under
 * SCOPED_TRACE, which puts the row's input into a failure message.
 */
#include <gtest/gtest.h>

#include "app_update/release_feed.h"
#include "app_update/update_host.h"

namespace tervin::app_update {
namespace {

// The default address is not empty, so a test about names gets assets that pass the name and
// address requirement. The nullopt is the missing digest.
ReleaseAsset asset(const char* name, const char* url = "https://dl/x", std::uint64_t size = 1) {
  return ReleaseAsset{name, url, std::nullopt, size};
}

ReleasePayload release(const char* tag, bool draft = false, bool pre = false) {
  ReleasePayload r;
  r.tag_name = tag;
  r.draft = draft;
  r.prerelease = pre;
  return r;
}

// Case and outer white space do not matter, but the whole word must match: "betas" gives Stable
// although it starts with "beta". Unknown and empty text falls back to Stable instead of failing.
TEST(UpdateChannel, Aliases) {
  struct Case {
    const char* text;
    UpdateChannel expected;
  };
  const Case cases[] = {
      {"beta", UpdateChannel::Beta},        {"Beta ", UpdateChannel::Beta},
      {" EXPERIMENTAL", UpdateChannel::Beta}, {"pre", UpdateChannel::Beta},
      {"exp", UpdateChannel::Beta},         {"PreRelease", UpdateChannel::Beta},
      {"stable", UpdateChannel::Stable},    {"", UpdateChannel::Stable},
      {"nightly", UpdateChannel::Stable},   {"betas", UpdateChannel::Stable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_update_channel(c.text), c.expected);
  }
}

TEST(PickNewestRelease, SkipsAndKeepsTheFirstOnTiesAndUnparsableTags) {
  // With pre-releases allowed, the draft v9.0.0 and the blank tag drop out and v2.0.0-beta.1 beats
  // 1.5.0. Without them 1.5.0 is on top, because 1.6.0 is a draft too.
  std::vector<ReleasePayload> list = {release("v9.0.0", true), release("  "), release("v2.0.0-beta.1", false, true),
                                      release("1.5.0"), release("1.5.0"), release("1.4.0"), release("1.6.0", true)};
  // Both 1.5.0 entries have the same tag, so only this name shows which of them was returned.
  list[3].name = "first 1.5.0";
  EXPECT_EQ(pick_newest_release(list, true)->tag_name, "v2.0.0-beta.1");
  auto stable = pick_newest_release(list, false);
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->name, "first 1.5.0");  // a tie keeps the earlier one

  // A first usable entry whose tag does not parse is never replaced.
  std::vector<ReleasePayload> nightly = {release("nightly"), release("3.0.0"), release("4.0.0")};
  EXPECT_EQ(pick_newest_release(nightly, true)->tag_name, "nightly");

  std::vector<ReleasePayload> drafts = {release("1.0.0", true), release("2.0.0", true)};
  EXPECT_FALSE(pick_newest_release(drafts, true));
  EXPECT_FALSE(pick_newest_release({}, true));
}

TEST(ChooseReleaseAsset, PassTableRowByRow) {
  struct Case {
    const char* platform;
    const char* arch;
    std::vector<const char*> names;
    const char* expected;  // nullptr: no asset
  };
  // A pass goes through the whole list before the next one starts, so the kind of file outranks
  // its position: for "Win32", app.exe wins although the .MSI and the .zip come first. Position
  // decides within a pass, as for "riscv", where the first image is taken.
  const Case cases[] = {
      // Windows: pass 1 contains "windows" and .exe, then any .exe, .msi, zips; the architecture is not read.
      {"windows", "x86_64", {"app.exe", "App-Windows-x64.EXE"}, "App-Windows-x64.EXE"},
      {"Win32", "arm64", {"App-Setup.MSI", "app-windows.zip", "app.exe"}, "app.exe"},
      {" WIN ", "", {"App-Setup.MSI", "app-windows.zip"}, "App-Setup.MSI"},
      {"windows", "", {"notes.txt", "app-windows.zip", "b-x64.zip"}, "app-windows.zip"},
      {"windows", "", {"b-x64.zip"}, "b-x64.zip"},
      {"windows", "", {"b-x86.zip", "a.dmg"}, nullptr},
      // macOS: the image for the architecture, then universal, then any image.
      {"macos", "arm64", {"app-x64.dmg", "app-universal.dmg"}, "app-universal.dmg"},
      {"darwin", "aarch64", {"app-x64.dmg", "app-aarch64.dmg"}, "app-aarch64.dmg"},
      {"macos", "x86_64", {"app-arm64.dmg", "app-x86_64.dmg"}, "app-x86_64.dmg"},
      {"macos", "AMD64", {"app-arm64.dmg", "app-x64.dmg"}, "app-x64.dmg"},
      {"macos", "riscv", {"app-arm64.dmg", "app-x64.dmg"}, "app-arm64.dmg"},
      {"macos", "arm64", {"app.zip"}, nullptr},
      // iOS
      {"ios", "", {"a.app.zip", "b-ios.app.zip", "c.ipa"}, "c.ipa"},
      {"iPadOS", "", {"a.app.zip", "b-ios.app.zip"}, "b-ios.app.zip"},
      {"ios", "", {"a.app.zip"}, nullptr},
      // Android
      {"android", "aarch64", {"app-arm64.apk"}, "app-arm64.apk"},
      {"android", "x86_64", {"app-arm64.apk"}, "app-arm64.apk"},
      {"android", "x86_64", {"app-arm64.apk", "app-x86_64.apk"}, "app-x86_64.apk"},
      {"android", "arm64", {"app.aab"}, nullptr},
      // Unknown platform
      {"linux", "x86_64", {"app.exe", "app.dmg"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + "/" + c.arch);
    std::vector<ReleaseAsset> assets;
    for (const char* n : c.names) assets.push_back(asset(n));
    auto got = choose_release_asset(assets, c.platform, c.arch);
    // Rows without a fitting file must branch off here, because comparing a std::string with a
    // null char pointer is undefined.
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->name, c.expected);
    }
  }
}

TEST(ChooseReleaseAsset, CandidatesNeedANameAndAUrl) {
  // The first entry has the best name but no address, the second an address but no name. Both are
  // passed over, so a later pass accepts c.exe.
  std::vector<ReleaseAsset> assets = {asset("a-windows.exe", ""), asset("", "https://dl/b"), asset("c.exe")};
  EXPECT_EQ(choose_release_asset(assets, "windows", "")->name, "c.exe");
}

TEST(DigestRule, ExactLowercasePrefixOnly) {
  // The prefix is matched by case, while the digits after it are lowered. Their number is not
  // checked here, so four are enough, and a missing or refused digest gives empty text.
  EXPECT_EQ(digest_sha256_text(std::string("sha256:AB12")), "ab12");
  EXPECT_EQ(digest_sha256_text(std::string("SHA256:ab12")), "");
  EXPECT_EQ(digest_sha256_text(std::string("sha512:ab12")), "");
  EXPECT_EQ(digest_sha256_text(std::nullopt), "");
}

TEST(SelectRelease, FillsTheResult) {
  ReleasePayload r = release("v2.0.0-beta");
  r.name = "  ";
  r.body = "\n notes \n";
  r.published_at = "2026-01-02T03:04:05Z";
  r.assets = {ReleaseAsset{"Tool-Windows.exe", "https://dl/tool.exe", std::string("sha256:ABCDEF"), 1234}};
  // The blank installed version is replaced by 0.8.0, and the blank release name by a title made
  // from the tag.
  auto out = select_release(r, UpdateChannel::Beta, "  ", "windows", "x86_64");
  ASSERT_TRUE(out.result) << out.failure;
  const auto& res = *out.result;
  EXPECT_TRUE(res.ok);
  EXPECT_TRUE(res.has_update);  // 2.0.0-beta is newer than 0.8.0
  EXPECT_TRUE(res.is_prerelease);  // from the hyphen alone
  EXPECT_EQ(res.current_version, "0.8.0");
  EXPECT_EQ(res.latest_version, "2.0.0-beta");
  EXPECT_EQ(res.release_title, "Sorla v2.0.0-beta");
  EXPECT_EQ(res.release_notes, "notes");
  EXPECT_EQ(res.html_url, releases_base());
  EXPECT_EQ(res.asset_name, "Tool-Windows.exe");
  EXPECT_EQ(res.download_url, "https://dl/tool.exe");
  EXPECT_EQ(res.asset_size_bytes, 1234u);
  EXPECT_EQ(res.asset_sha256, "abcdef");
  EXPECT_EQ(res.error, "");

  // Newer without a fitting file: has_update stays true, download fields empty.
  auto none = select_release(r, UpdateChannel::Stable, "1.0.0", "linux", "x86_64");
  // The beta tag counts as an update even though Stable is passed, so select_release does not
  // filter by channel. Whether pre-releases take part is an argument of pick_newest_release.
  ASSERT_TRUE(none.result);
  EXPECT_TRUE(none.result->has_update);
  EXPECT_EQ(none.result->download_url, "");
  EXPECT_EQ(none.result->asset_size_bytes, 0u);

  // Not newer, or not comparable.
  EXPECT_FALSE(select_release(r, UpdateChannel::Beta, "2.0.0", "windows", "").result->has_update);
  // A tag that cannot be ordered still gives a result, only without an update. A blank tag gives
  // no result at all.
  EXPECT_FALSE(select_release(release("nightly"), UpdateChannel::Beta, "1.0.0", "windows", "").result->has_update);
}

TEST(SelectRelease, DraftsAndBlankTagsFail) {
  for (auto r : {release("2.0.0", true), release(" ")}) {
    auto out = select_release(r, UpdateChannel::Stable, "1.0.0", "windows", "x64");
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.failure, "未获取到有效的发布版本信息");
  }
}

TEST(UpdateCheckResultJson, SixteenKeysInOrder) {
  auto r = new_update_check_result("1.0.0", UpdateChannel::Beta, "x\"y");
  // The text already in the buffer must survive, since the writer appends and does not clear.
  std::string out = "prefix:";
  write_update_check_result(r, out);
  // The whole string is compared, so key order and spacing count as well as values. The quote in
  // the error text shows that strings are escaped.
  EXPECT_EQ(out,
            "prefix:{\"ok\":false,\"has_update\":false,\"channel\":\"beta\",\"is_prerelease\":false,"
            "\"current_version\":\"1.0.0\",\"latest_version\":\"\",\"tag_name\":\"\",\"release_title\":\"\","
            "\"release_notes\":\"\",\"published_at\":\"\",\"html_url\":\"" +
                releases_base() +
                "\",\"asset_name\":\"\",\"download_url\":\"\",\"asset_size_bytes\":0,\"asset_sha256\":\"\","
                "\"error\":\"x\\\"y\"}");
}

TEST(ReleaseFeedJson, RecordsDecodeStrictly) {
  auto ok = text::read_json<ReleasePayload>(R"({"tag_name":"v1","extra":{"a":[1]},"draft":false})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->assets.empty());
  // A record may also be an array with its fields by position. In the nested asset, null is the
  // missing digest and 5 lands in size.
  auto arr = text::read_json<ReleasePayload>(R"(["v1","n","b","h","p",false,true,[["a","u",null,5]]])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->prerelease);
  EXPECT_EQ(arr->assets.at(0).size, 5u);
  // A repeated key is refused instead of letting one value win. The lines below refuse null for
  // text, a negative size, and 1.0 as a size even though its value is whole.
  EXPECT_FALSE(text::read_json<ReleasePayload>(R"({"tag_name":"a","tag_name":"b"})"));
  EXPECT_FALSE(text::read_json<ReleasePayload>(R"({"tag_name":null})"));
  EXPECT_FALSE(text::read_json<ReleasePayload>(R"({"assets":[{"size":-1}]})"));
  EXPECT_FALSE(text::read_json<ReleasePayload>(R"({"assets":[{"size":1.0}]})"));
  EXPECT_FALSE(text::read_json<ReleasePayload>(R"({"draft":"no"})"));
}

}  // namespace
}  // namespace tervin::app_update
