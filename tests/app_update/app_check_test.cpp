/*
 * Runs the exported update check against a local scripted server and compares the JSON it answers
 * with. Most tests build a release listing from asset() and rel(), publish it with
 * serve_listing(), and send a request through check(), which goes through the C export as a real
 * caller would. The platform tests list several releases, so that a result shows which ones were
 * passed over and why a later one was chosen. The timeout test instead starts the coroutine
 * directly through run_private(), so that it can pass shorter limits.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app_update/app_check.h"
#include "text/encoding.h"
#include "text/json.h"
#include "tervin_core.h"
#include "update_server.h"

namespace tervin::app_update {
namespace {

using namespace std::chrono_literals;
using text::Json;

// 64 hexadecimal digits, the length of a SHA-256 digest. The lower-case and upper-case variants
// show whether letter case is accepted and kept.
const std::string kHex(64, 'c');
const std::string kUpperHex(64, 'D');

class AppCheck : public testing::UpdateServerTest {
 protected:
  std::string url(const std::string& tag, const std::string& name) const { return base() + tag + "/" + name; }

  Json asset(const std::string& tag, const std::string& name, std::optional<std::string> digest = std::nullopt,
             std::uint64_t size = 100) const {
    Json a = {{"name", name}, {"browser_download_url", url(tag, name)}, {"size", size}};
    // A missing digest is written as an explicit null, so the key is present in each asset.
    a["digest"] = digest ? Json(*digest) : Json(nullptr);
    return a;
  }

  static Json rel(const std::string& tag, Json assets, bool pre = false) {
    return Json{{"tag_name", tag}, {"draft", false}, {"prerelease", pre}, {"assets", std::move(assets)}};
  }

  void serve_listing(const Json& releases, int status = 200) { serve("/releases/releases.json", releases.dump(), status); }

  // The export's answer, or "NULL".
  static std::string check(const std::string& request) {
    char* out = tervin_check_app_update_json(request.c_str());
    if (!out) return "NULL";
    std::string s = out;
    // The export hands over ownership of its string, so the text is copied first and the original
    // is returned through the library's own free function.
    tervin_free_string(out);
    return s;
  }

  static std::string request(const std::string& platform, const std::string& arch, const std::string& extra = "",
                             const std::string& channel = "stable", const std::string& version = "1.0.0") {
    // The parts are spliced in without escaping, so they must already be valid inside a JSON
    // string. extra follows the last member and therefore has to begin with a comma.
    return R"({"platform":")" + platform + R"(","arch":")" + arch + R"(","channel":")" + channel +
           R"(","version":")" + version + "\"" + extra + "}";
  }

  static Json result(const std::string& text) {
    auto j = text::parse_json(text);
    // Records a failure but lets the test go on with a null value.
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
  }
};

TEST_F(AppCheck, WindowsSkipsAReleaseWithoutAWellFormedDigest) {
  Json list = Json::array({
      rel("v3.0.0", Json::array({asset("v3.0.0", "quenlor-windows-x64.exe", "sha256:" + kHex.substr(1))})),
      rel("v2.1.0", Json::array({asset("v2.1.0", "Quenlor-Windows-x64.msi", "sha256:" + kUpperHex, 4242)})),
      rel("v1.0.0", Json::array({asset("v1.0.0", "quenlor-windows-x64.exe", "sha256:" + kHex)})),
  });
  list[1].erase("name");
  serve_listing(list);
  // v3.0.0 is passed over because its digest has 63 digits. In the result the version loses its v,
  // the title is built from the tag because the listing gives no release name, and both the asset
  // name and the upper-case digest keep their spelling.
  EXPECT_EQ(check(request("windows", "x64")),
            R"({"release":{"version":"2.1.0","tag_name":"v2.1.0","title":"Sorla v2.1.0","notes":"","html_url":")" +
                base() + R"(#v2.1.0","download_url":")" + url("v2.1.0", "Quenlor-Windows-x64.msi") +
                R"(","asset_name":"Quenlor-Windows-x64.msi","asset_size":4242,"sha256":")" + kUpperHex +
                R"(","prerelease":false,"sparkle_feed_url":null,"minimum_version":null},"error":null})");

  auto reqs = server().requests();
  // Counted before the second check below, which fetches the listing again.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/releases/releases.json");
  ASSERT_TRUE(reqs[0].header("cache-control") && reqs[0].header("user-agent"));
  EXPECT_EQ(*reqs[0].header("cache-control"), "no-cache");
  EXPECT_EQ(*reqs[0].header("user-agent"), "Sorla/updates");

  // Nothing newer: both null.
  EXPECT_EQ(check(request("windows", "x64", "", "stable", " v3.0.0+77 ")), R"({"release":null,"error":null})");
}

TEST_F(AppCheck, AndroidNeedsDigestBuildAndSigner) {
  auto apk = [&](const std::string& tag, std::uint64_t code, const std::string& signer) {
    Json a = asset(tag, "quenlor-android-arm64.apk", "sha256:" + kHex);
    a["android"] = {{"version_code", code}, {"signer_sha256", signer}};
    return rel(tag, Json::array({a}));
  };
  serve_listing(Json::array({apk("v4.0.0", 50, "AA:BB"), apk("v3.0.0", 51, "ZZ"), apk("v2.0.0", 51, "aa:bb")}));
  // v4 has the build number already installed, v3 another signer: v2 is offered.
  auto r = result(check(request("android", "arm64", R"(,"build":50,"android_signer":"Aa:Bb")")));
  // A build must be higher than the installed one, not equal to it: 51 passes against 50. Signers
  // are compared without regard to case, so Aa:Bb matches aa:bb.
  EXPECT_EQ(r["release"]["tag_name"], "v2.0.0");
  // Without a signer only an empty listed signer can match.
  EXPECT_EQ(check(request("android", "arm64")), R"({"release":null,"error":null})");
}

TEST_F(AppCheck, IosStoreLinksAndTheSimulator) {
  Json a = rel("v3.0.0", Json::array({asset("v3.0.0", "sorla-ios-install.json")}));
  // A plain http link, so the newer v3.0.0 is passed over although it carries the install asset.
  a["ios_install_url"] = "http://apps.apple.com/app/x";
  a["minimum_supported_versions"] = {{"stable", {{"ios", "1.5.0"}}}};
  Json b = rel("v2.0.0", Json::array({asset("v2.0.0", "sorla-ios-install.json"),
                                      asset("v2.0.0", "quenlor-ios-simulator.app.zip")}));
  b["ios_install_url"] = "https://testflight.apple.com/join/AbC";
  b["minimum_supported_versions"] = {{"stable", {{"ios", "1.5.0"}}}};
  serve_listing(Json::array({a, b}));
  auto r = result(check(request("ios", "arm64")));
  EXPECT_EQ(r["release"]["tag_name"], "v2.0.0");
  // The address comes from the release's store link, while the asset name still comes from the
  // listed JSON file.
  EXPECT_EQ(r["release"]["download_url"], "https://testflight.apple.com/join/AbC");
  EXPECT_EQ(r["release"]["asset_name"], "sorla-ios-install.json");
  EXPECT_EQ(r["release"]["minimum_version"], "1.5.0");

  // The same listing serves the simulator, which takes the zip asset instead of the store link and
  // reports no minimum version, although one is listed for ios.
  auto sim = result(check(request("ios_simulator", "arm64")));
  EXPECT_EQ(sim["release"]["asset_name"], "quenlor-ios-simulator.app.zip");
  EXPECT_TRUE(sim["release"]["minimum_version"].is_null());
  EXPECT_TRUE(sim["release"]["sparkle_feed_url"].is_null());
}

TEST_F(AppCheck, MacosThroughTheAppcast) {
  // 64 bytes is the length of an Ed25519 signature, the kind that Sparkle carries in edSignature.
  const std::string sig = text::base64_encode(std::string(64, '\x11'));
  auto appcast = [&](const std::string& tag, const std::string& file) {
    return "<rss xmlns:sparkle='s'><channel><item><sparkle:shortVersionString>" + tag.substr(1) +
           "</sparkle:shortVersionString><sparkle:version>10</sparkle:version><enclosure url='" + url(tag, file) +
           "' sparkle:edSignature='" + sig + "'/></item></channel></rss>";
  };
  // v3 has no appcast asset, v2's feed names the other architecture, v1.5's fits.
  Json list = Json::array({
      rel("v3.0.0", Json::array({asset("v3.0.0", "quenlor-macos-universal.dmg")})),
      rel("v2.0.0", Json::array({asset("v2.0.0", "quenlor-macos-universal.dmg"), asset("v2.0.0", "quenlor-macos-x64.zip"),
                                 asset("v2.0.0", "quenlor-macos-arm64.zip"), asset("v2.0.0", "appcast.xml")})),
      rel("v1.5.0", Json::array({asset("v1.5.0", "quenlor-macos-universal.dmg", "sha256:" + kHex),
                                 asset("v1.5.0", "quenlor-macos-arm64.zip"), asset("v1.5.0", "appcast.xml")})),
  });
  serve_listing(list);
  serve("/releases/v2.0.0/appcast.xml", appcast("v2.0.0", "quenlor-macos-x64.zip"));
  serve("/releases/v1.5.0/appcast.xml", appcast("v1.5.0", "quenlor-macos-arm64.zip"), 404);  // status not examined
  auto r = result(check(request("macos", "arm64", R"(,"system_version":"14.1")")));
  ASSERT_TRUE(r["release"].is_object()) << r.dump();
  EXPECT_EQ(r["release"]["tag_name"], "v1.5.0");
  // Name and digest come from the disk image, but the download address is the zip named in the
  // feed's enclosure, so the two fields refer to different files.
  EXPECT_EQ(r["release"]["asset_name"], "quenlor-macos-universal.dmg");
  EXPECT_EQ(r["release"]["sha256"], kHex);
  EXPECT_EQ(r["release"]["download_url"], url("v1.5.0", "quenlor-macos-arm64.zip"));
  EXPECT_EQ(r["release"]["sparkle_feed_url"], url("v1.5.0", "appcast.xml"));
  // Shows that the v2.0.0 feed was really read and rejected for its content, not skipped unread.
  EXPECT_EQ(server().request_count("/releases/v2.0.0/appcast.xml"), 1u);

  // An invalid appcast ends the whole check with the reader's text.
  serve("/releases/v2.0.0/appcast.xml", "<rss><channel><item>");
  auto bad = result(check(request("macos", "arm64")));
  // v1.5.0 would still fit, but the v2.0.0 feed is read before it and its error is final.
  EXPECT_TRUE(bad["release"].is_null());
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("XML error: ")) << bad.dump();
}

TEST_F(AppCheck, FailuresEndTheCheck) {
  struct Case {
    const char* what;
    std::string listing;
    int status;
    std::string request;
    std::string error_prefix;
  };
  Json bad_min = rel("v3.0.0", Json::array({asset("v3.0.0", "quenlor-windows-x64.exe", "sha256:" + kHex)}));
  // Two components do not make a version here; three are needed.
  bad_min["minimum_supported_versions"] = {{"stable", {{"windows", "1.2"}}}};
  Json too_new = bad_min;
  too_new["minimum_supported_versions"] = {{"stable", {{"windows", "3.1.0"}}}};
  // A release that could be offered. Listing it after the faulty one shows that the error ends the
  // check instead of moving on to the next entry.
  Json older = rel("v2.0.0", Json::array({asset("v2.0.0", "quenlor-windows-x64.exe", "sha256:" + kHex)}));
  const std::string win = request("windows", "x64");
  const Case cases[] = {
      {"installed version", "[]", 200, request("windows", "x64", "", "stable", "1.4"), "invalid installed version"},
      {"404 page", "<html>Not Found</html>", 404, win, "error decoding response body: "},
      {"redirect", "", 302, win, "error decoding response body: "},
      {"duplicate key", R"([{"tag_name":"v1","tag_name":"v2","draft":false,"prerelease":false,"assets":[]}])", 200, win,
       "error decoding response body: "},
      {"object for the list", bad_min.dump(), 200, win, "error decoding response body: "},
      {"minimum not a version", Json::array({bad_min, older}).dump(), 200, win, "invalid minimum supported version"},
      {"minimum above the release", Json::array({too_new, older}).dump(), 200, win,
       "minimum supported version cannot be installed from this release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScriptedReply reply;
    reply.status = c.status;
    reply.body = c.listing;
    // The target has to be a real address on the test server, so that the request count after the
    // loop can prove that the redirect was not followed.
    if (c.status == 302) reply.headers = {{"Location", base() + "moved.json"}};
    server().script("/releases/releases.json", reply);
    auto r = result(check(c.request));
    EXPECT_TRUE(r["release"].is_null());
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_prefix)) << r["error"];
  }
  EXPECT_EQ(server().request_count("/releases/moved.json"), 0u);

  testing::ScriptedReply reset;
  // The connection breaks before any response arrives, so the error concerns sending, not
  // decoding.
  reset.action = testing::ScriptedReply::Action::Reset;
  server().script("/releases/releases.json", reset);
  auto sent = result(check(win));
  EXPECT_TRUE(sent["error"].get<std::string>().starts_with("error sending request for url")) << sent.dump();
}

TEST_F(AppCheck, ExportRefusesUnreadableRequests) {
  // Covers empty, cut-off and null text, an unknown platform, a second value after the first, and
  // a byte that is not valid UTF-8. These give a null pointer, not a JSON answer with an error
  // member.
  const char* bad[] = {"", "{", "null", R"({"platform":"linux","arch":"x64","channel":"stable","version":"1.0.0"})",
                       R"({"platform":"windows","arch":"x64","channel":"stable","version":"1.0.0"} {})",
                       "{\"platform\":\"windows\",\"arch\":\"x\xff\",\"channel\":\"stable\",\"version\":\"1.0.0\"}"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(tervin_check_app_update_json(b), nullptr);
  }
  EXPECT_EQ(tervin_check_app_update_json(nullptr), nullptr);
  EXPECT_EQ(server().requests().size(), 0u);  // nothing was fetched for them
  serve_listing(Json::array());
  // A request may also be an array holding the fields in order, with the channel written as a
  // one-key object whose value is null. Surrounding blanks are accepted.
  EXPECT_EQ(check(R"( ["windows","x64",{"beta":null},"1.0.0",0,"","",false,true] )"), R"({"release":null,"error":null})");
}

// Runs the check on an io_context of its own. run() returns once no work is left, so the handler
// has stored the result by the time out is returned.
AppUpdateResult run_private(Request req, AppCheckLimits limits) {
  asio::io_context io(1);
  AppUpdateResult out;
  asio::co_spawn(io, update_fetch_timeout(std::move(req), limits), [&](std::exception_ptr, AppUpdateResult r) {
    out = std::move(r);
  });
  io.run();
  return out;
}

TEST_F(AppCheck, TimeLimitAbandonsTheRequest) {
  Json list = Json::array({rel("v2.0.0", Json::array({asset("v2.0.0", "quenlor-windows-x64.exe", "sha256:" + kHex)}))});
  // The 600 ms delay lies between the two limits passed below, so the same reply is too late for
  // an automatic check and in time for a manual one.
  serve("/releases/releases.json", list.dump(), 200, 600ms);
  Request req = *read_app_update_request(request("windows", "x64"));
  const AppCheckLimits limits{150ms, 3000ms};
  // update_time_limit gives the regular limit for the kind of request; the shorter limits passed
  // to run_private do not affect it.
  EXPECT_EQ(update_time_limit(req), 5000ms);
  auto r = run_private(req, limits);
  EXPECT_FALSE(r.release);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_EQ(write_app_update_result(r), R"({"release":null,"error":"timeout"})");
  EXPECT_TRUE(server().wait_for_abandoned(1, 3s));  // the client left

  req.manual = true;
  EXPECT_EQ(update_time_limit(req), 15000ms);
  r = run_private(req, limits);  // the manual limit outlasts the delay
  ASSERT_TRUE(r.release) << r.error.value_or("");
  EXPECT_EQ(r.release->tag_name, "v2.0.0");
}

TEST_F(AppCheck, RealFiveSecondLimit) {
  // The delay is twice the five-second limit, so a timely reply cannot be mistaken for the
  // timeout.
  serve("/releases/releases.json", "[]", 200, 10s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check(request("windows", "x64", R"(,"manual":false)")), R"({"release":null,"error":"timeout"})");
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 5s);
  // Leaves 1.5 seconds of slack for a slow machine while staying well below the server's
  // ten-second delay.
  EXPECT_LT(elapsed, 6500ms);
}

}  // namespace
}  // namespace tervin::app_update
