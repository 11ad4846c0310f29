/*
 * Runs the release check against local TLS servers with scripted replies, first by calling
 * run_core_release_check directly and then through the exported C functions, whose results arrive
 * as JSON in a callback. The update host is shared by the whole process and read when a check
 * starts, so a test that wants another server has to switch the host before it starts the check.
 * Time limits are tested with short values, and once with the real constants.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_update/core_check.h"
#include "app_update/update_host.h"
#include "text/json.h"
#include "tervin_core.h"
#include "update_server.h"

namespace tervin::app_update {
namespace {

using namespace std::chrono_literals;
using testing::run_on_runtime;

// The first value limits the whole check, the second the connection set-up including the TLS
// handshake. Tests that do not measure time use this pair, so a hanging check ends after two
// seconds.
constexpr CoreCheckLimits kFast{2000ms, 1000ms};

// One release as the feed describes it. The blanks around the notes, the capitals and "sha256:" in
// the digest and the unknown "extra" key are there to be trimmed, normalized and ignored. The only
// asset is a Windows one, so a check for macOS finds the release but no file.
std::string release_json(const std::string& tag, bool draft = false, bool pre = false) {
  text::Json j = {{"tag_name", tag},
                  {"name", "Release " + tag},
                  {"body", " notes "},
                  {"html_url", "https://example.invalid/r/" + tag},
                  {"published_at", "2026-12-01T00:00:00Z"},
                  {"draft", draft},
                  {"prerelease", pre},
                  {"extra", {{"ignored", true}}},
                  {"assets",
                   {{{"name", "Quenlor-Windows-x64.exe"},
                     {"browser_download_url", "https://example.invalid/dl/" + tag + ".exe"},
                     {"digest", "sha256:ABCDEF"},
                     {"size", 4096}}}}};
  return j.dump();
}

// Blocks until the check has finished. Only version and channel are set; the other inputs keep
// their defaults, with which the Windows x64 asset is picked.
UpdateCheckResult check(const std::string& version, UpdateChannel channel, CoreCheckLimits limits = kFast) {
  CoreCheckInputs in;
  in.version = version;
  in.channel = channel;
  return run_on_runtime(run_core_release_check(std::move(in), limits));
}

class CoreCheck : public testing::UpdateServerTest {};

TEST_F(CoreCheck, StableFeedWithRecordedHeaders) {
  serve("/releases/latest.json", release_json("v1.2.0"));
  // A version of blanks counts as none given, so the library's own 0.8.0 is reported and compared
  // with 1.2.0.
  auto r = check("  ", UpdateChannel::Stable);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.has_update);
  EXPECT_EQ(r.channel, "stable");
  EXPECT_EQ(r.current_version, "0.8.0");
  EXPECT_EQ(r.latest_version, "1.2.0");
  EXPECT_EQ(r.release_title, "Release v1.2.0");
  EXPECT_EQ(r.release_notes, "notes");
  EXPECT_EQ(r.asset_name, "Quenlor-Windows-x64.exe");
  EXPECT_EQ(r.asset_size_bytes, 4096u);
  // The feed says "sha256:ABCDEF"; the result drops the prefix and lowers the case.
  EXPECT_EQ(r.asset_sha256, "abcdef");

  auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/releases/latest.json");
  // Fatal, because the next two lines dereference the headers.
  ASSERT_TRUE(reqs[0].header("user-agent") && reqs[0].header("accept"));
  EXPECT_EQ(*reqs[0].header("user-agent"), "Sorla/0.8.0");
  EXPECT_EQ(*reqs[0].header("accept"), "application/json");

  // The user agent never carries the given version.
  check("3.1.4", UpdateChannel::Stable);
  EXPECT_EQ(*server().requests().at(1).header("user-agent"), "Sorla/0.8.0");
}

// v3.0.0 is the highest version but a draft, so it is passed over. Of the rest, beta.10 beats
// beta.2 because the numbers are compared as numbers; as text "10" would sort before "2". The
// winner is third in the list, so position does not decide.
TEST_F(CoreCheck, BetaListPicksTheNewest) {
  text::Json list = text::Json::array();
  for (auto [tag, draft, pre] : {std::tuple{"v3.0.0", true, false}, {"v2.0.0-beta.2", false, true},
                                 {"v2.0.0-beta.10", false, true}, {"v1.9.0", false, false}}) {
    list.push_back(text::Json::parse(release_json(tag, draft, pre)));
  }
  serve("/releases/releases.json", list.dump());
  auto r = check("2.0.0-beta.2", UpdateChannel::Beta);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channel, "beta");
  EXPECT_EQ(r.tag_name, "v2.0.0-beta.10");
  EXPECT_TRUE(r.has_update);
  EXPECT_TRUE(r.is_prerelease);
  EXPECT_EQ(server().requests().at(0).target, "/releases/releases.json");
}

// The error texts are what a caller gets to show, so they are compared literally. They differ by
// channel: a stable check and a beta check name different things in the same kind of failure. A
// failed check still fills in the current version, and html_url falls back to the base address.
TEST_F(CoreCheck, FailureTexts) {
  auto bad_cert = std::make_unique<testing::CoordTestServer>(testing::pki().untrusted_leaf);
  struct Case {
    const char* what;
    UpdateChannel channel;
    int status;
    std::string body;
    std::string expected;  // the whole text, or a prefix when it ends with "…"
  };
  // A list whose only entry is a draft: it parses well, yet leaves no release to pick.
  text::Json drafts = text::Json::array({text::Json::parse(release_json("v9.0.0", true))});
  const Case cases[] = {
      {"redirect", UpdateChannel::Stable, 302, "", "更新接口返回 HTTP 302 Found"},
      {"not found", UpdateChannel::Stable, 404, "<html>404</html>", "更新接口返回 HTTP 404 Not Found"},
      {"unavailable", UpdateChannel::Beta, 503, "[]", "更新接口返回 HTTP 503 Service Unavailable"},
      {"not json", UpdateChannel::Stable, 200, "<html>", "解析版本信息失败: error decoding response body: …"},
      {"duplicate key", UpdateChannel::Stable, 200, R"({"tag_name":"v1","tag_name":"v2"})",
       "解析版本信息失败: error decoding response body: …"},
      {"object for a list", UpdateChannel::Beta, 200, release_json("v1.0.0"), "解析版本列表失败: error decoding response body: …"},
      {"no valid beta", UpdateChannel::Beta, 200, drafts.dump(), "未获取到有效的测试版发布信息"},
      {"draft", UpdateChannel::Stable, 200, release_json("v9.0.0", true), "WAN / P2P error: 未获取到有效的发布版本信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScriptedReply reply;
    reply.status = c.status;
    reply.body = c.body;
    // The target lies on the same server, so a followed redirect would show up in the request
    // count checked after the loop.
    if (c.status == 302) reply.headers = {{"Location", base() + "elsewhere.json"}};
    server().clear_scripts();
    server().script(c.channel == UpdateChannel::Beta ? "/releases/releases.json" : "/releases/latest.json", reply);
    auto r = check("1.0.0", c.channel);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.has_update);
    EXPECT_EQ(r.current_version, "1.0.0");
    EXPECT_EQ(r.html_url, base());
    if (c.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, hence its size is computed and not taken as one.
      // The size check after it demands that some detail follows the prefix.
      const std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(r.error.starts_with(prefix)) << r.error;
      EXPECT_GT(r.error.size(), prefix.size());
    } else {
      EXPECT_EQ(r.error, c.expected);
    }
  }
  EXPECT_EQ(server().request_count("/releases/elsewhere.json"), 0u);  // the redirect is not followed

  // Request failures: a closed connection, a certificate nobody vouches for.
  testing::ScriptedReply close;
  close.action = testing::ScriptedReply::Action::Close;
  server().clear_scripts();
  // One script at "/releases/" serves both checks below, whose feeds lie under that path.
  server().script("/releases/", close);
  EXPECT_TRUE(check("1.0.0", UpdateChannel::Stable).error.starts_with("请求更新接口失败: error sending request for url"));
  EXPECT_TRUE(check("1.0.0", UpdateChannel::Beta).error.starts_with("请求更新列表失败: error sending request for url"));
  set_update_host_for_testing("127.0.0.1:" + std::to_string(bad_cert->port()));
  auto tls = check("1.0.0", UpdateChannel::Stable);
  EXPECT_TRUE(tls.error.starts_with("请求更新接口失败: ")) << tls.error;
  // The prefix is the same as for a closed connection, so only the cause inside the text tells a
  // refused certificate apart.
  EXPECT_NE(tls.error.find("tls handshake failed"), std::string::npos) << tls.error;

  // An update host that makes no valid URL: the client cannot be set up.
  set_update_host_for_testing("bad host/x");
  EXPECT_EQ(check("1.0.0", UpdateChannel::Stable).error,
            "HTTP 客户端初始化失败: builder error: invalid update server address (bad host/x)");
}

TEST_F(CoreCheck, LimitsEndTheCheck) {
  // Scaled limits: a stalled TLS set-up hits the connect limit, a stalled
  // reply the total limit, a body cut off after the head reads as a body error.
  const CoreCheckLimits limits{600ms, 300ms};
  testing::CoordTestServer stalled(testing::pki().roots_leaf);
  stalled.stall_handshakes(5s);
  set_update_host_for_testing("127.0.0.1:" + std::to_string(stalled.port()));
  auto t0 = std::chrono::steady_clock::now();
  // The total limit is moved far up to 3000ms, so an end between 300ms and 2000ms can only come
  // from the connect limit. The server would stall for 5s, longer than both.
  auto r = check("1.0.0", UpdateChannel::Stable, {3000ms, 300ms});
  auto connect_elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.error.starts_with("请求更新接口失败: ")) << r.error;
  EXPECT_NE(r.error.find("operation timed out"), std::string::npos) << r.error;
  EXPECT_GE(connect_elapsed, 300ms);
  EXPECT_LT(connect_elapsed, 2000ms);  // the connect limit ended it, not the total one

  set_update_host_for_testing(host_);
  serve("/releases/latest.json", release_json("v2.0.0"), 200, 3s);
  t0 = std::chrono::steady_clock::now();
  r = check("1.0.0", UpdateChannel::Stable, limits);
  // With the connection made, the 300ms connect limit no longer applies: the check has to last the
  // full 600ms, though the reply is held for 3s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_TRUE(r.error.starts_with("请求更新接口失败: ")) << r.error;
  EXPECT_NE(r.error.find("operation timed out"), std::string::npos) << r.error;

  testing::ScriptedReply cut;
  cut.action = testing::ScriptedReply::Action::StallAfterHead;
  cut.body = release_json("v2.0.0");
  cut.delay = 3s;
  server().script("/releases/latest.json", cut);
  r = check("1.0.0", UpdateChannel::Stable, limits);
  // The total limit ends this check too, but the status had already arrived. The failure therefore
  // counts as one of reading the body and gets the parse text, not the request text.
  EXPECT_TRUE(r.error.starts_with("解析版本信息失败: error decoding response body")) << r.error;
}

TEST_F(CoreCheck, RealLimitsAreFourAndSixSeconds) {
  EXPECT_EQ(core_check_client_settings({}).total_timeout, 6000ms);
  EXPECT_EQ(core_check_client_settings({}).connect_timeout, 4000ms);
  EXPECT_EQ(core_check_client_settings({}).user_agent, "Sorla/0.8.0");
  // Both limits at once, on the real constants: one server stalls the TLS
  // set-up, the other holds its reply.
  testing::CoordTestServer stalled(testing::pki().roots_leaf);
  // Both servers hold back for 10s, longer than either limit, so neither can end a check by
  // answering.
  stalled.stall_handshakes(10s);
  serve("/releases/latest.json", release_json("v2.0.0"), 200, 10s);
  const std::string stalled_host = "127.0.0.1:" + std::to_string(stalled.port());

  // Measures one whole check, run on a thread of its own, and returns after it has ended. The
  // caller passes the duration to fill in, so two calls at once do not share a result.
  auto timed = [](std::chrono::steady_clock::duration& out) {
    auto t0 = std::chrono::steady_clock::now();
    CoreCheckInputs in;
    auto fut = std::async(std::launch::async, [in] { return run_on_runtime(run_core_release_check(in)); });
    auto r = fut.get();
    out = std::chrono::steady_clock::now() - t0;
    return r;
  };
  std::chrono::steady_clock::duration connect_elapsed{}, total_elapsed{};
  // The host is read when each check starts: switch it once the first check
  // has reached the stalled server.
  set_update_host_for_testing(stalled_host);
  auto connect_check = std::async(std::launch::async, [&] { return timed(connect_elapsed); });
  // Waits at most 400 times 5ms, about 2s, which is well inside the 4s connect limit of the check
  // being watched.
  for (int i = 0; i < 400 && stalled.connections() == 0; ++i) std::this_thread::sleep_for(5ms);
  // If this fails, the test returns while the first check may still run. The future of std::async
  // waits in its destructor, and it is declared after the durations and the stalled server, so
  // these outlive the thread that uses them.
  ASSERT_EQ(stalled.connections(), 1u);
  set_update_host_for_testing(host_);
  // Runs on this thread while the first check is still waiting, so the test takes about as long as
  // the longer limit and not the sum of both.
  auto total = timed(total_elapsed);
  // Has to come before connect_elapsed is read: get() makes the other thread's write visible here.
  auto connect = connect_check.get();
  EXPECT_NE(connect.error.find("operation timed out"), std::string::npos) << connect.error;
  EXPECT_NE(total.error.find("operation timed out"), std::string::npos) << total.error;
  EXPECT_GE(connect_elapsed, 4s);
  // Below the 6s total limit, so the connect limit must have ended this check. In the same way
  // 7500ms is below the 10s for which the reply is held.
  EXPECT_LT(connect_elapsed, 5500ms);
  EXPECT_GE(total_elapsed, 6s);
  EXPECT_LT(total_elapsed, 7500ms);
}

// ---- through the C ABI ------------------------------------------------------------------

struct Collected {
  // Guards texts, which the callback fills from another thread while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  // The signature fits the C callback, with the Collected passed as user data. The text is copied,
  // so the pointer is not needed after the call. Notifying under the lock keeps a waiter from
  // returning and destroying the Collected while cv is still in use.
  static void on_text(void* ud, const char* text) {
    auto* self = static_cast<Collected*>(ud);
    std::lock_guard lock(self->mu);
    self->texts.emplace_back(text);
    self->cv.notify_all();
  }
  // Also returns at once for texts that came before the call, since the predicate looks at the
  // count. More than n texts satisfy it too, so a test for an exact number has to check the size
  // itself. False means the limit ran out.
  bool wait(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return texts.size() >= n; });
  }
};

class CoreCheckExport : public testing::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    dir_ = testing::make_temp_dir("tervin-update");
    handle_ = tervin_runtime_create_with_dir("updates", dir_.c_str());
    // A fatal failure in SetUp skips the test body but not TearDown, which therefore has to cope
    // with a null handle.
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    // Destroyed before the base class tears down, so the runtime goes before the server its checks
    // talk to. The handle is null when the test has destroyed it already.
    if (handle_) tervin_runtime_destroy(handle_);
    UpdateServerTest::TearDown();
  }
  std::string dir_;
  RuntimeHandle* handle_ = nullptr;
};

TEST_F(CoreCheckExport, ArgumentsAndChannelAliases) {
  Collected none;
  EXPECT_EQ(tervin_check_update_channel(nullptr, "1.0.0", "windows", "x64", "beta", Collected::on_text, &none), -1);
  EXPECT_EQ(tervin_check_update(nullptr, "1.0.0", "windows", "x64", Collected::on_text, &none), -1);

  serve("/releases/latest.json", release_json("v1.2.0"));
  // The two feeds carry different tags, so the tag in a result shows which feed was fetched,
  // independent of the channel it reports.
  serve("/releases/releases.json", "[" + release_json("v1.3.0-rc.1", false, true) + "]");
  struct Case {
    const char* channel;
    bool beta;
  };
  // Channel names are trimmed and compared without regard to case; what is not a known alias, NULL
  // included, means stable. The literal with "\xff" is split because "b" and "e" are hex digits
  // and would be read as part of the escape.
  const Case cases[] = {{nullptr, false},      {"Beta ", true},     {"EXPERIMENTAL", true}, {" pre", true},
                        {"exp", true},         {"PRERELEASE", true}, {"stable", false},     {"", false},
                        {"nightly", false},    {"\xff" "beta", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel ? c.channel : "NULL");
    Collected got;
    // 0 only says that the check was started; the outcome comes through the callback, hence the
    // wait before texts is read.
    ASSERT_EQ(tervin_check_update_channel(handle_, nullptr, nullptr, nullptr, c.channel, Collected::on_text, &got), 0);
    ASSERT_TRUE(got.wait(1, 10s));
    auto j = text::parse_json(got.texts[0]);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["channel"], c.beta ? "beta" : "stable");
    EXPECT_EQ((*j)["tag_name"], c.beta ? "v1.3.0-rc.1" : "v1.2.0");
    EXPECT_EQ((*j)["current_version"], "0.8.0");  // NULL version: the library's own
    EXPECT_EQ((*j)["asset_name"], "Quenlor-Windows-x64.exe");  // NULL platform: windows
  }
  std::vector<std::string> keys;
  Collected plain;
  ASSERT_EQ(tervin_check_update(handle_, "\xff" "1.0", "macos", "arm64", Collected::on_text, &plain), 0);
  ASSERT_TRUE(plain.wait(1, 10s));
  auto j = text::parse_json(plain.texts[0]);
  ASSERT_TRUE(j);
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The list is not alphabetical, so the comparison fixes the order of the fields in the text as
  // well as their names. The error field is present in a successful result too.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "has_update", "channel", "is_prerelease", "current_version",
                                            "latest_version", "tag_name", "release_title", "release_notes",
                                            "published_at", "html_url", "asset_name", "download_url",
                                            "asset_size_bytes", "asset_sha256", "error"}));
  EXPECT_EQ((*j)["current_version"], "\xef\xbf\xbd" "1.0");  // invalid UTF-8 read with U+FFFD
  EXPECT_EQ((*j)["asset_name"], "");  // no macOS image in the release

  // A NULL callback runs the check and drops its result.
  EXPECT_EQ(tervin_check_update(handle_, "1.0.0", "windows", "x64", nullptr, nullptr), 0);
  EXPECT_TRUE(server().wait_for_requests(server().requests().size() + 1, 10s));
}

TEST_F(CoreCheckExport, CallbackOnceAlsoWhenTheHandleIsDestroyed) {
  // The delay keeps both replies outstanding when the handle is destroyed right after the two
  // checks have been started.
  serve("/releases/latest.json", release_json("v1.2.0"), 200, 300ms);
  Collected got;
  ASSERT_EQ(tervin_check_update(handle_, "1.0.0", "windows", "x64", Collected::on_text, &got), 0);
  ASSERT_EQ(tervin_check_update(handle_, "1.0.0", "windows", "x64", Collected::on_text, &got), 0);
  tervin_runtime_destroy(handle_);
  // Keeps TearDown from destroying the handle a second time.
  handle_ = nullptr;
  ASSERT_TRUE(got.wait(2, 10s));
  // The wait above ends at the second text; this pause gives a surplus callback time to arrive
  // before the exact count is checked.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.texts.size(), 2u);  // one per check, never more
  // Destroying the handle does not turn a running check into a failure: both texts report success.
  for (const auto& t : got.texts) EXPECT_NE(t.find("\"ok\":true"), std::string::npos) << t;
}

}  // namespace
}  // namespace tervin::app_update
