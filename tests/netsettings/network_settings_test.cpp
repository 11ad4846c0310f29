#include "wan/network_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/dirs.h"
#include "text/utf8.h"
#include "wan/https_url.h"

namespace tervin::wan {
namespace {

struct TempDir : tervin::testing::TempDir {
  TempDir() : tervin::testing::TempDir("tervin-net") {}
};

std::string slurp(const fs::path& p) { return tervin::testing::read_file(p); }

TEST(ServerUrl, ValidationTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"  https://EXAMPLE.com:443/  ", "https://example.com"},
      {"\xE3\x80\x80https://example.com\xC2\xA0", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com/a/b//", "https://example.com/a/b"},
      {"HTTPS://Example.COM/Path/", "https://example.com/Path"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"https://example.com:08443/", "https://example.com:8443"},
      {"https://example.com/a/../b/./c", "https://example.com/b/c"},
      {"https://example.com/ a", "https://example.com/%20a"},
      {"https:example.com", "https://example.com"},
      {"https://0x7f.1", "https://127.0.0.1"},
      {"https://203.0.113.10", "https://203.0.113.10"},
      {"https://[2001:DB8:0:0::1]:443", "https://[2001:db8::1]"},
      {"https://@example.com", "https://example.com"},
      {"http://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://:secret@example.com", std::nullopt},
      {"https://example.com/?q=1", std::nullopt},
      {"https://example.com/?", std::nullopt},
      {"https://example.com/#top", std::nullopt},
      {"https://example.com:0", std::nullopt},
      {"https://example.com:65536", std::nullopt},
      {"https://example.com:12ab", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://256.0.0.1", std::nullopt},
      {"https://1.2.3.4.5", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://\xE4\xBE\x8B.jp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_server_url(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(NetworkOverride, TokenValidationTable) {
  const std::string url = "https://example.com";
  struct Case {
    std::string token;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  tok_en-1  ", "tok_en-1"},
      {"\xE3\x80\x80tok\n", "tok"},
      {std::string(512, '~'), std::string(512, '~')},
      {std::string(513, 'a'), std::nullopt},
      {"  " + std::string(512, '!') + "  ", std::string(512, '!')},
      {"to ken", std::nullopt},
      {"tok\x7f", std::nullopt},
      {"t\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 20));
    const auto v = validate_network_override({url, url, c.token});
    ASSERT_EQ(v.has_value(), c.out.has_value());
    if (v) {
      EXPECT_EQ(v->relay_auth_token, *c.out);
    }
  }
  EXPECT_FALSE(validate_network_override({"http://x.example", url, ""}).has_value());
  EXPECT_FALSE(validate_network_override({url, "not a url", ""}).has_value());
  const auto normalised = validate_network_override({" https://A.example/ ", "https://R.example:443", ""});
  ASSERT_TRUE(normalised.has_value());
  EXPECT_EQ(*normalised, (NetworkOverride{"https://a.example", "https://r.example", ""}));
}

const Endpoints kBuiltin{"https://coord.example", "https://relay.example", "builtin-token"};

TEST(NetworkOverride, ApplyGivesTheBuiltinTokenOnlyToTheBuiltinRelay) {
  struct Case {
    NetworkOverride o;
    bool direct_only;
    std::string token;
  };
  const std::vector<Case> cases = {
      {{"https://coord.example", "https://relay.example", ""}, false, "builtin-token"},
      {{"https://other.example", "https://relay.example", ""}, true, "builtin-token"},
      {{"https://coord.example", "https://mine.example", ""}, false, ""},
      {{"https://coord.example", "https://relay.example", "own"}, false, "own"},
      {{"https://coord.example", "https://mine.example", "own"}, false, "own"},
  };
  for (const auto& c : cases) {
    const auto w = apply_network_override(c.o, c.direct_only, kBuiltin);
    EXPECT_EQ(w.coord_url, c.o.coord_url);
    EXPECT_EQ(w.relay_url, c.o.relay_url);
    EXPECT_EQ(w.relay_auth_token, c.token) << c.o.relay_url;
    EXPECT_FALSE(w.enable_public_fallback);
    EXPECT_FALSE(w.allow_insecure_tls);
    EXPECT_EQ(w.direct_only_no_relay, c.direct_only);
  }
}

TEST(NetworkOverride, FileTextHoldsOnlyKeysThatDiffer) {
  EXPECT_EQ(network_override_file_text({kBuiltin.coord_url, kBuiltin.relay_url, ""}, kBuiltin), "{}");
  EXPECT_EQ(network_override_file_text({kBuiltin.coord_url, "https://mine.example", ""}, kBuiltin),
            "{\n  \"relay_url\": \"https://mine.example\"\n}");
  EXPECT_EQ(network_override_file_text({"https://c2.example", "https://r2.example", "t"}, kBuiltin),
            "{\n  \"coord_url\": \"https://c2.example\",\n  \"relay_url\": \"https://r2.example\",\n"
            "  \"relay_auth_token\": \"t\"\n}");
  EXPECT_EQ(write_network_override_json({"a", "b", "c"}), R"({"coord_url":"a","relay_url":"b","relay_auth_token":"c"})");
}

TEST(NetworkOverride, SaveLoadRoundTripsByteExactly) {
  TempDir dir;
  const auto cfg = dir.path() / "nested" / "cfg";
  const std::vector<NetworkOverride> overrides = {
      {default_coord_url(), default_relay_url(), ""},
      {default_coord_url(), "https://relay.mine.example:8443", ""},
      {"https://coord.mine.example", "https://relay.mine.example", "tok_123"},
  };
  for (const auto& o : overrides) {
    ASSERT_TRUE(save_network_override(o, cfg).has_value());
    const std::string first = slurp(cfg / "network-override.json");
    const auto loaded = load_network_override(cfg);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded, o);
    ASSERT_TRUE(save_network_override(*loaded, cfg).has_value());
    EXPECT_EQ(slurp(cfg / "network-override.json"), first);
  }
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(cfg / "network-override.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A hand-written file in the same form reads and writes back unchanged.
  const std::string hand = "{\n  \"relay_url\": \"https://relay.mine.example\"\n}";
  std::ofstream(cfg / "network-override.json", std::ios::binary) << hand;
  ASSERT_TRUE(save_network_override(load_network_override(cfg).value(), cfg).has_value());
  EXPECT_EQ(slurp(cfg / "network-override.json"), hand);
}

TEST(NetworkOverride, LoadOutcomesLeaveTheFileAsItIs) {
  struct Case {
    std::string content;
    std::optional<ErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {"  {\"unknown\": [1, {\"x\": null}]}\n", std::nullopt},
      {"not json", ErrorKind::Wan},
      {"{\"relay_url\": \"https://a.example\"", ErrorKind::Wan},
      {"{\"relay_url\": \"https://a.example\"} trailing", ErrorKind::Wan},
      {"\xEF\xBB\xBF{}", ErrorKind::Wan},
      {"{\"coord_url\": \"http://plain.example\"}", ErrorKind::Wan},
      {"{\"relay_auth_token\": \"has space\"}", ErrorKind::Wan},
      {"{\"relay_url\": \"https://a.example\", \"relay_url\": \"https://b.example\"}", ErrorKind::Wan},
      {"{\"relay_auth_token\": 5}", ErrorKind::Wan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    std::ofstream(dir.path() / "network-override.json", std::ios::binary) << c.content;
    const auto r = load_network_override(dir.path());
    ASSERT_EQ(r.has_value(), !c.error.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_EQ(r.error().display(), "WAN / P2P error: invalid saved network settings");
    }
    EXPECT_EQ(slurp(dir.path() / "network-override.json"), c.content);
  }
  TempDir missing;
  const auto defaults = load_network_override(missing.path());
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, (NetworkOverride{default_coord_url(), default_relay_url(), ""}));
  EXPECT_TRUE(fs::is_empty(missing.path()));

  TempDir unreadable;  // a directory where the file should be
  fs::create_directory(unreadable.path() / "network-override.json");
  const auto io = load_network_override(unreadable.path());
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(unreadable.path() / "network-override.json"));

  TempDir blocked;  // the directory path is a file: saving fails, nothing changes
  std::ofstream(blocked.path() / "file") << "keep";
  const auto saved = save_network_override({"https://a.example", "https://b.example", ""}, blocked.path() / "file");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(slurp(blocked.path() / "file"), "keep");
}

TEST(WanConfigJson, DefaultsOrderAndStrictness) {
  const auto empty = read_wan_config("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->coord_url, default_coord_url());
  EXPECT_EQ(empty->relay_url, default_relay_url());
  EXPECT_EQ(empty->relay_auth_token, "");  // per-key default, unlike default_network_settings
  WanConfig c{"https://c", "https://r", "t", true, false, true};
  EXPECT_EQ(write_wan_config_json(c),
            R"({"coord_url":"https://c","relay_url":"https://r","relay_auth_token":"t",)"
            R"("enable_public_fallback":true,"allow_insecure_tls":false,"direct_only_no_relay":true})");
  EXPECT_EQ(read_wan_config(write_wan_config_json(c)).value(), c);
  EXPECT_EQ(without_relay_token(c).relay_auth_token, "");
  EXPECT_FALSE(read_wan_config(R"({"allow_insecure_tls":true,"allow_insecure_tls":false})").has_value());
  const auto bad = read_wan_config(R"("x")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("struct WanConfig"), std::string::npos);

  EXPECT_TRUE(read_wan_preferences(R"({"direct_only_no_relay":true,"other":1})").value().direct_only_no_relay);
  EXPECT_FALSE(read_wan_preferences("{}").value().direct_only_no_relay);
  EXPECT_FALSE(read_wan_preferences(R"({"direct_only_no_relay":1})").has_value());

  const auto short_endpoints = read_endpoints(R"(["https://a","https://b"])");
  ASSERT_FALSE(short_endpoints.has_value());
  EXPECT_NE(short_endpoints.error().message().find("struct Endpoints with 3 elements"), std::string::npos);
  EXPECT_FALSE(read_endpoints(R"({"coord_url":"a","relay_url":"b"})").has_value());
  EXPECT_TRUE(read_endpoints(R"({"coord_url":"a","relay_url":"b","relay_auth_token":"","direct_domains":[]})"));
}

// The compiled-in configuration: a bad one fails here, never in the application.
TEST(BuiltinEndpoints, CompiledInTextIsValid) {
  ASSERT_EQ(builtin_endpoints_error(), std::nullopt);
  const auto& e = builtin_endpoints();
  EXPECT_EQ(validate_server_url(e.coord_url), e.coord_url);
  EXPECT_EQ(validate_server_url(e.relay_url), e.relay_url);
  EXPECT_TRUE(validate_network_override({e.coord_url, e.relay_url, e.relay_auth_token}).has_value());
  const auto doc = text::parse_json(builtin_endpoints_text());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(text::dump_json_pretty(*doc), builtin_endpoints_text());
  const auto d = default_network_settings();
  EXPECT_EQ(d.coord_url, e.coord_url);
  EXPECT_EQ(d.relay_auth_token, e.relay_auth_token);
  EXPECT_FALSE(d.enable_public_fallback || d.allow_insecure_tls || d.direct_only_no_relay);
}

TEST(RedactBuiltinHosts, ReplacesBothHostsTable) {
  const Endpoints ip{"https://203.0.113.10", "https://relay.example:8443", ""};
  const Endpoints v6{"https://[2001:db8::1]", "not a url", ""};
  struct Case {
    const Endpoints* e;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {&ip, "连接 203.0.113.10:7842 失败, 203.0.113.10 via relay.example",
       "连接 [Quenlor]:7842 失败, [Quenlor] via [Quenlor]"},
      {&ip, "nothing here", "nothing here"},
      {&ip, "", ""},
      {&v6, "addr [2001:db8::1]:443", "addr [Quenlor]:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_builtin_hosts(c.in, *c.e), c.out);
  const auto host = parse_https_url(default_coord_url())->host;
  EXPECT_EQ(redact_builtin_hosts("at " + host), "at [Quenlor]");
}

}  // namespace
}  // namespace tervin::wan
