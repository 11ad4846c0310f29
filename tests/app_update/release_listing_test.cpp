/*
 * Checks the way from request and listing text to the sorted update candidates. Both texts are
 * decoded strictly; then a release becomes a candidate only if its version, channel, draft flag,
 * file name and download address all fit, and the candidates are ordered newest first. Further
 * tables cover store links, the minimum supported version and listed digests. The builders make
 * input that passes the rules by default, so a test changes just the part it is about. They share
 * one base address and one installed version, 1.0.0.
 */
#include <gtest/gtest.h>

#include "app_update/release_listing.h"

namespace tervin::app_update {
namespace {

// The closing slash is required, because the tag is appended directly. The explicit port lets the
// address table show that leaving it out is refused.
constexpr std::string_view kBase = "https://updates.test:8443/releases/";

// Builds the address as base, tag, slash and name, the exact form asset_url_is_canonical accepts.
// Assets made here are therefore not turned down for their address unless a test replaces it or
// uses a name with a refused character.
Asset listed(const std::string& tag, const std::string& name) {
  Asset a;
  a.name = name;
  a.browser_download_url = std::string(kBase) + tag + "/" + name;
  a.size = 10;
  return a;
}

// Assets keep the order of the names, which matters because the first fitting one wins.
PublishedRelease rel(const std::string& tag, std::vector<std::string> names, bool pre = false, bool draft = false) {
  PublishedRelease r;
  r.tag_name = tag;
  r.prerelease = pre;
  r.draft = draft;
  for (const auto& n : names) r.assets.push_back(listed(tag, n));
  return r;
}

// The version repeats kInstalled, which is passed to the candidate functions separately, so change
// both together. Fields not set here, such as debug, keep their defaults.
Request req(UpdatePlatform p, std::string arch, UpdateChannel ch = UpdateChannel::Stable) {
  Request r;
  r.platform = p;
  r.arch = std::move(arch);
  r.channel = ch;
  r.version = "1.0.0";
  return r;
}

// Parsed during static initialization, before any test runs. The literal must stay a full
// three-part version, because dereferencing an empty optional is undefined.
const SemVer kInstalled = *parse_release_version("1.0.0");

TEST(AppUpdateRequest, ReadsObjectsArraysAndRefusesTheRest) {
  auto full = read_app_update_request(
      R"( {"platform":"android","arch":"arm64","channel":"beta","version":"1.0.0","build":7,
          "system_version":"14","android_signer":"AB","debug":true,"manual":true,"other":1} )");
  // The error is read only if the assertion fails, since gtest evaluates the streamed message in
  // the failure branch.
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->platform, UpdatePlatform::Android);
  EXPECT_EQ(full->channel, UpdateChannel::Beta);
  EXPECT_EQ(full->build, 7u);
  EXPECT_TRUE(full->debug && full->manual);

  // In the array form fields go by position, and those after the version may be left out. The
  // channel is written here as an object with a null value, a second accepted form of an enum.
  auto arr = read_app_update_request(R"(["ios_simulator","x64",{"stable":null},"2.0.0"])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->platform, UpdatePlatform::IosSimulator);
  EXPECT_EQ(arr->build, 0u);
  EXPECT_FALSE(arr->manual);

  // Most rows spoil one thing in an otherwise complete request. The large build number is 2^64,
  // one more than 64 bits can hold. The short array lacks the required version, and the long one
  // has ten items for nine fields.
  const char* bad[] = {
      R"({"platform":"windows","arch":"x64","channel":"stable"})",                         // missing version
      R"({"platform":"Windows","arch":"x64","channel":"stable","version":"1"})",            // enum case
      R"({"platform":"windows","arch":"x64","channel":"nightly","version":"1"})",
      R"({"platform":"windows","arch":"x64","channel":"stable","version":"1","build":-1})",
      R"({"platform":"windows","arch":"x64","channel":"stable","version":"1","build":1.5})",
      R"({"platform":"windows","arch":"x64","channel":"stable","version":"1","build":18446744073709551616})",
      R"({"platform":"windows","arch":"x64","channel":"stable","version":"1","version":"2"})",
      R"({"platform":"windows","arch":"x64","channel":"stable","version":"1"} x)",
      R"({"platform":"windows","arch":5,"channel":"stable","version":"1"})",
      R"(["windows","x64","stable"])",
      R"(["windows","x64","stable","1",0,"","",false,false,"extra"])",
      "",
      "null",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(read_app_update_request(b));
  }
  // Only this part of the message is fixed; the rest of the wording may change.
  EXPECT_NE(read_app_update_request("[]").error().message().find("struct Request"), std::string::npos);
}

TEST(ReleaseListing, DecodeRules) {
  auto ok = read_release_listing(R"([{"tag_name":"v1.0.0","name":null,"draft":false,"prerelease":false,
      "assets":[{"name":"a","browser_download_url":"u","size":1,"digest":null,"android":null,"x":1}],
      "minimum_supported_versions":{"stable":{"windows":"1.0.0"}},"ios_install_url":null}])");
  ASSERT_TRUE(ok) << ok.error().message();
  // A null name becomes an empty optional, not empty text. Null is refused for
  // minimum_supported_versions, as a row below shows.
  EXPECT_FALSE(ok->at(0).name.has_value());
  // A flawed entry makes the whole read fail instead of giving an empty list. An android block may
  // be null, but if it is present it must be complete.
  const char* bad[] = {
      R"([{"tag_name":"v1","draft":false,"assets":[]}])",                                       // prerelease missing
      R"([{"tag_name":"v1","draft":false,"prerelease":false,"assets":[{"name":"a","size":1}]}])",  // url missing
      R"([{"tag_name":"v1","tag_name":"v2","draft":false,"prerelease":false,"assets":[]}])",
      R"([{"tag_name":"v1","draft":false,"prerelease":false,"assets":[],"minimum_supported_versions":null}])",
      R"([{"tag_name":"v1","draft":false,"prerelease":false,"assets":[{"name":"a","browser_download_url":"u",
          "size":1,"android":{"version_code":1}}]}])",
      R"({"tag_name":"v1"})",
      "<html>404</html>",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(read_release_listing(b));
  }
}

TEST(AssetRules, PerPlatformTable) {
  struct Case {
    UpdatePlatform platform;
    const char* arch;
    bool debug;
    std::vector<std::string> names;
    const char* expected;  // nullptr: no candidate
  };
  // File names are matched without regard to case, but the requested architecture is exact:
  // "x86_64" finds no Windows file where "x64" does. On macOS an x64 request also accepts a name
  // with x86_64, and a universal image fits both architectures. The debug flag selects the Android
  // package whatever the order.
  const Case cases[] = {
      {UpdatePlatform::Windows, "x64", false, {"Quenlor-Windows-x64.EXE"}, "Quenlor-Windows-x64.EXE"},
      {UpdatePlatform::Windows, "x64", false, {"sorla-setup-x64.msi"}, "sorla-setup-x64.msi"},
      {UpdatePlatform::Windows, "x64", false, {"quenlor-windows-x64.zip"}, nullptr},
      {UpdatePlatform::Windows, "x86_64", false, {"Quenlor-Windows-x64.EXE", "sorla-setup-x64.msi"}, nullptr},
      {UpdatePlatform::Windows, "x64", false, {"other-windows-x64.exe"}, nullptr},       // prefix
      {UpdatePlatform::Windows, "x64", false, {"quenlor-windows-arm64.exe"}, nullptr},   // no x64
      {UpdatePlatform::Android, "arm64", false, {"quenlor-android-arm64-debug.apk", "quenlor-android-arm64.apk"},
       "quenlor-android-arm64.apk"},
      {UpdatePlatform::Android, "arm64", true, {"quenlor-android-arm64.apk", "quenlor-android-arm64-debug.apk"},
       "quenlor-android-arm64-debug.apk"},
      {UpdatePlatform::Android, "ARM64", false, {"quenlor-android-arm64.apk"}, nullptr},  // arch exact
      {UpdatePlatform::Macos, "x64", false, {"quenlor-macos-universal.dmg"}, "quenlor-macos-universal.dmg"},
      {UpdatePlatform::Macos, "arm64", false, {"quenlor-macos-universal.dmg"}, "quenlor-macos-universal.dmg"},
      {UpdatePlatform::Macos, "x64", false, {"quenlor-macos-x86_64.zip"}, "quenlor-macos-x86_64.zip"},
      {UpdatePlatform::Macos, "arm64", false, {"quenlor-macos-x86_64.zip"}, nullptr},
      {UpdatePlatform::Macos, "arm64", false, {"quenlor-macOS-arm64.pkg"}, nullptr},
      {UpdatePlatform::Ios, "arm64", false, {"sorla-ios-install.json.txt", "sorla-ios-install.json"},
       "sorla-ios-install.json"},
      {UpdatePlatform::Ios, "arm64", false, {"sorla-ios-install.json.txt"}, nullptr},
      {UpdatePlatform::IosSimulator, "arm64", false, {"quenlor-ios-simulator.app.zip"}, "quenlor-ios-simulator.app.zip"},
      // The first fitting asset wins.
      {UpdatePlatform::Windows, "x64", false, {"sorla-windows-x64.exe", "quenlor-windows-x64.msi"},
       "sorla-windows-x64.exe"},
  };
  for (const auto& c : cases) {
    // front() needs at least one name in the row, so a case without files cannot be written as an
    // empty list.
    SCOPED_TRACE(c.names.front() + "/" + c.arch);
    Request r = req(c.platform, c.arch);
    r.debug = c.debug;
    // The tag is newer than the installed version and neither flag is set, so only the asset rules
    // can turn a row down. The release stays in a local while the candidate's asset is read.
    auto release = rel("v2.0.0", c.names);
    auto cand = release_candidate(kInstalled, r, release, kBase);
    if (c.expected == nullptr) {
      EXPECT_FALSE(cand.has_value());
    } else {
      ASSERT_TRUE(cand.has_value());
      EXPECT_EQ(cand->asset->name, c.expected);
      EXPECT_EQ(cand->version.text(), "2.0.0");
    }
  }
}

TEST(AssetRules, CanonicalUrlsOnly) {
  // Only the tag of this release matters, since the asset is passed separately.
  const auto r = rel("v2.0.0", {});
  struct Case {
    std::string name;
    std::string url;
    bool canonical;
  };
  // The address must equal base, tag, slash and name as plain text, so an upper-case scheme or an
  // added query fails. In the rows with a space, a slash or an accented letter the address does
  // match the name, and the characters of the name cause the refusal.
  const Case cases[] = {
      {"quenlor-windows-x64.exe", std::string(kBase) + "v2.0.0/quenlor-windows-x64.exe", true},
      {"a_b-C.9", std::string(kBase) + "v2.0.0/a_b-C.9", true},
      {"", std::string(kBase) + "v2.0.0/", true},  // an empty name passes the character step
      {"quenlor windows.exe", std::string(kBase) + "v2.0.0/quenlor windows.exe", false},
      {"quenlor-windows-x64.exe", "https://evil.test:8443/releases/v2.0.0/quenlor-windows-x64.exe", false},
      {"quenlor-windows-x64.exe", "https://updates.test/releases/v2.0.0/quenlor-windows-x64.exe", false},  // port
      {"quenlor-windows-x64.exe", "http://updates.test:8443/releases/v2.0.0/quenlor-windows-x64.exe", false},
      {"quenlor-windows-x64.exe", std::string(kBase) + "v1.0.0/quenlor-windows-x64.exe", false},
      {"quenlor-windows-x64.exe", std::string(kBase) + "v2.0.0/quenlor-windows-x64.msi", false},
      {"quenlor-windows-x64.exe", std::string(kBase) + "v2.0.0/quenlor-windows-x64.exe?x=1", false},
      {"quenlor-windows-x64.exe", "HTTPS://updates.test:8443/releases/v2.0.0/quenlor-windows-x64.exe", false},
      {"../x.exe", std::string(kBase) + "v2.0.0/../x.exe", false},
      {"q/x.exe", std::string(kBase) + "v2.0.0/q/x.exe", false},
      {"qé.exe", std::string(kBase) + "v2.0.0/qé.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Asset a;
    a.name = c.name;
    a.browser_download_url = c.url;
    EXPECT_EQ(asset_url_is_canonical(r, a, kBase), c.canonical);
  }
  // A fitting name on another host is never chosen, even when it is first.
  auto release = rel("v2.0.0", {"quenlor-windows-x64.exe", "sorla-windows-x64.exe"});
  // The name still fits and only the address is wrong. The search moves on to the next asset
  // instead of giving up the release.
  release.assets[0].browser_download_url = "https://evil.test/releases/v2.0.0/quenlor-windows-x64.exe";
  auto cand = release_candidate(kInstalled, req(UpdatePlatform::Windows, "x64"), release, kBase);
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->asset->name, "sorla-windows-x64.exe");
}

TEST(ReleaseCandidates, VersionChannelAndDraftRulesAndOrder) {
  const auto w = req(UpdatePlatform::Windows, "x64");
  auto beta = w;
  beta.channel = UpdateChannel::Beta;
  // This name fits the platform and architecture, so the checks below depend on the tag and the
  // flags alone.
  const std::vector<std::string> exe = {"quenlor-windows-x64.exe"};
  EXPECT_FALSE(release_candidate(kInstalled, w, rel("v1.0.0", exe), kBase));          // equal
  EXPECT_FALSE(release_candidate(kInstalled, w, rel("v0.9.0", exe), kBase));
  EXPECT_FALSE(release_candidate(kInstalled, w, rel("v1.2", exe), kBase));            // not a version
  EXPECT_FALSE(release_candidate(kInstalled, w, rel("v2.0.0", exe, false, true), kBase));  // draft
  EXPECT_FALSE(release_candidate(kInstalled, w, rel("v2.0.0", exe, true), kBase));    // pre-release flag
  // The flag is not set here, so the rc part of the tag is enough to keep the release off Stable.
  EXPECT_FALSE(release_candidate(kInstalled, w, rel("v2.0.0-rc.1", exe), kBase));     // pre-release part
  EXPECT_TRUE(release_candidate(kInstalled, beta, rel("v2.0.0-rc.1", exe, true), kBase));

  // All five are newer than 1.0.0 and allowed on Beta, so none is dropped. The final v3.0.0 must
  // move ahead of its release candidate, which is listed first.
  std::vector<PublishedRelease> list = {rel("v1.5.0", exe), rel("v3.0.0-rc.1", exe, true), rel("v3.0.0", exe),
                                        rel("1.5.0", exe), rel("v2.0.0", exe)};
  list[3].name = "second 1.5.0";
  auto sorted = sorted_candidates(kInstalled, beta, list, kBase);
  // Must stop the test on a wrong size, because indexing past the end of a vector is undefined.
  ASSERT_EQ(sorted.size(), 5u);
  EXPECT_EQ(sorted[0].release->tag_name, "v3.0.0");
  EXPECT_EQ(sorted[1].release->tag_name, "v3.0.0-rc.1");
  EXPECT_EQ(sorted[2].release->tag_name, "v2.0.0");
  EXPECT_EQ(sorted[3].release->tag_name, "v1.5.0");  // equal versions keep listing order
  EXPECT_EQ(sorted[4].release->tag_name, "1.5.0");
}

TEST(AppStoreLinks, Table) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The host is compared as a whole and without regard to case, so a longer host that merely
  // starts with the right one fails. The path must have something after "join/", and on the other
  // host it must lead to an app, not to a developer.
  const Case cases[] = {
      {"https://testflight.apple.com/join/AbCd", true},
      {"https://TestFlight.Apple.com/join/x?y#z", true},
      {"https://testflight.apple.com:444/join/x", true},  // the port is not examined
      {"https://apps.apple.com/us/app/quenlor/id123", true},
      {"https://testflight.apple.com/join/", false},
      {"https://testflight.apple.com/joinx", false},
      {"http://testflight.apple.com/join/x", false},
      {"https://apps.apple.com/us/developer/id1", false},
      {"https://apps.apple.com.evil.test/app/x", false},
      {"https://evil.test/app/x", false},
      {"testflight.apple.com/join/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_app_store_link(c.url), c.ok);
  }
}

TEST(MinimumSupportedVersion, Table) {
  struct Case {
    const char* entry;
    UpdateChannel channel;
    std::optional<std::string> minimum;
    std::optional<std::string> failure;
  };
  const std::string cannot = "minimum supported version cannot be installed from this release";
  // The installed version is 1.0.0 and the candidate 1.5.0. An entry of 1.2.0 lies between them
  // and is reported, 1.0.0 is already met and gives nothing, and 1.6.0 fails because this release
  // would not reach it. A pre-release minimum is accepted only on Beta.
  const Case cases[] = {
      {"1.2.0", UpdateChannel::Stable, "1.2.0", std::nullopt},
      {"v1.2.0+9", UpdateChannel::Stable, "1.2.0", std::nullopt},
      {"1.0.0", UpdateChannel::Stable, std::nullopt, std::nullopt},
      {"1.6.0", UpdateChannel::Stable, std::nullopt, cannot},
      {"1.2.0-rc.1", UpdateChannel::Stable, std::nullopt, cannot},
      {"1.2.0-rc.1", UpdateChannel::Beta, "1.2.0-rc.1", std::nullopt},
      {"1.2", UpdateChannel::Stable, std::nullopt, "invalid minimum supported version"},
  };
  const auto installed = *parse_release_version("1.0.0");
  const auto candidate = *parse_release_version("1.5.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = req(UpdatePlatform::Windows, "x64", c.channel);
    PublishedRelease release;
    // The outer key is the channel and the inner one the platform; operator[] creates both levels.
    release.minimum_supported_versions[c.channel == UpdateChannel::Stable ? "stable" : "beta"]["windows"] = c.entry;
    auto got = check_minimum_supported_version(r, release, installed, candidate);
    EXPECT_EQ(got.minimum, c.minimum);
    EXPECT_EQ(got.failure, c.failure);
  }
  // Keys match exactly; other platforms, other channels and the simulator give nothing.
  PublishedRelease release;
  // "bad" is not a version, so reading any of these entries would give a failure. An empty answer
  // therefore proves that the entry was not used.
  release.minimum_supported_versions["stable"]["Windows"] = "bad";
  release.minimum_supported_versions["beta"]["windows"] = "bad";
  release.minimum_supported_versions["stable"]["ios"] = "bad";
  auto none = check_minimum_supported_version(req(UpdatePlatform::Windows, "x64"), release, installed, candidate);
  EXPECT_FALSE(none.minimum || none.failure);
  // Even an entry under the simulator's own name is ignored.
  release.minimum_supported_versions["stable"]["ios_simulator"] = "bad";
  none = check_minimum_supported_version(req(UpdatePlatform::IosSimulator, "x64"), release, installed, candidate);
  EXPECT_FALSE(none.minimum || none.failure);
  // The same map now fails for iOS, which shows that the entry is read once the platform matches.
  none = check_minimum_supported_version(req(UpdatePlatform::Ios, "x64"), release, installed, candidate);
  EXPECT_EQ(none.failure, "invalid minimum supported version");
}

// The length is 7 for the prefix plus 64 hex digits. Dropping or adding a digit gives 70 or 72,
// and the row ending in "g" has the right length but a character that is not hex. Refused text
// gives an empty optional, unlike digest_sha256_text, which gives empty text.
TEST(ListingDigest, SeventyOneCharactersOnly) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'F');
  EXPECT_EQ(listing_sha256("sha256:" + hex), hex);
  EXPECT_EQ(listing_sha256("sha256:" + upper), upper);  // the listed case is kept
  EXPECT_FALSE(listing_sha256("SHA256:" + hex));
  EXPECT_FALSE(listing_sha256("sha256:" + hex.substr(1)));
  EXPECT_FALSE(listing_sha256("sha256:" + hex + "a"));
  EXPECT_FALSE(listing_sha256("sha256:" + hex.substr(1) + "g"));
  EXPECT_FALSE(listing_sha256("sha512:" + hex));
  EXPECT_FALSE(listing_sha256(std::nullopt));
}

}  // namespace
}  // namespace tervin::app_update
