#include "text/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text/settings_enums.h"

namespace tervin::text {
namespace {

struct Peer {
  std::string id;
  std::string name;
  std::uint64_t last_ms = 0;
};
inline auto json_record(RecordTag<Peer>) {
  return record<Peer>("Peer", required_field("id", &Peer::id), field("name", &Peer::name),
                      field("last_ms", &Peer::last_ms));
}

std::string default_url() { return "https://builtin.example"; }

struct Config {
  std::string url = "unset";
  bool flag = false;
  std::uint8_t small = 7;
  std::optional<std::string> note;
  std::vector<Peer> peers;
  std::map<std::string, Peer> by_id;
  LinkMode mode = LinkMode::Automatic;
};
inline auto json_record(RecordTag<Config>) {
  return record<Config>("Config", field("url", &Config::url, default_url), field("flag", &Config::flag),
                        field("small", &Config::small), field("note", &Config::note),
                        field("peers", &Config::peers), field("by_id", &Config::by_id),
                        field("mode", &Config::mode));
}

TEST(StrictJson, DocumentRulesTable) {
  struct Case {
    std::string input;
    std::optional<JsonErrorClass> error;  // nullopt: parses
    std::string fragment;                 // expected in the error text
  };
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[true,null,"x"]})", std::nullopt, ""},
      {" \t\r\n{} \n", std::nullopt, ""},
      {"\xEF\xBB\xBF{}", JsonErrorClass::Syntax, "byte-order mark"},
      {R"({"a":1,"a":2})", JsonErrorClass::Data, "duplicate field `a`"},
      {R"({"o":{"k":1,"k":1}})", JsonErrorClass::Data, "duplicate field `k`"},
      {R"([{"k":1},{"k":1}])", std::nullopt, ""},  // same key in sibling objects is fine
      {"{} x", JsonErrorClass::Syntax, "line 1 column 4"},
      {"{}{}", JsonErrorClass::Syntax, ""},
      {"[1,]", JsonErrorClass::Syntax, ""},
      {"{'a':1}", JsonErrorClass::Syntax, ""},
      {R"({"a":NaN})", JsonErrorClass::Syntax, ""},
      {"\"\xC0\xAF\"", JsonErrorClass::Syntax, ""},  // overlong UTF-8 in a string
      {R"("\ud800")", JsonErrorClass::Syntax, ""},   // lone surrogate escape
      {"", JsonErrorClass::Eof, "EOF"},
      {"   ", JsonErrorClass::Eof, "EOF"},
      {R"({"device_id": "abc", "key)", JsonErrorClass::Eof, "EOF"},
      {R"({"a": tru)", JsonErrorClass::Eof, "EOF"},
      {"[1, 2", JsonErrorClass::Eof, "EOF"},
      {deep_ok, std::nullopt, ""},
      {too_deep, JsonErrorClass::Syntax, "recursion limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = parse_json(c.input);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_class(), *c.error) << r.error().message();
    EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << r.error().message();
  }
}

TEST(StrictJson, RecordReadingTable) {
  struct Case {
    std::string input;
    bool ok;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {R"({"url":"u","unknown":{"deep":[1,2,{"x":null}]}})", true, ""},
      {R"({"small":255})", true, ""},
      {R"({"small":256})", false, "invalid value: integer `256`, expected u8"},
      {R"({"small":-1})", false, "expected u8"},
      {R"({"small":1.0})", false, "invalid type: floating point `1.0`, expected u8"},
      {R"({"small":1e0})", false, "floating point"},
      {R"({"small":"1"})", false, "invalid type: string \"1\", expected u8"},
      {R"({"url":null})", false, "invalid type: null, expected a string"},
      {R"({"flag":1})", false, "expected a boolean"},
      {R"({"note":null})", true, ""},
      {R"("text")", false, "invalid type: string \"text\", expected struct Config"},
      {R"({"peers":[{"name":"n"}]})", false, "missing field `id`"},
      {R"({"peers":[["id1"]]})", true, ""},
      {R"({"peers":[[]]})", false, "invalid length 0, expected struct Peer with 3 elements"},
      {R"({"peers":[["a","b",1,2]]})", false, "invalid length 4, expected struct Peer with 3 elements"},
      {R"({"peers":[["a","b",1.5]]})", false, "floating point"},
      {R"({"by_id":{"x":{"id":"x"}},"mode":"tailscale"})", true, ""},
      {R"({"mode":"Tailscale"})", false, "unknown variant `Tailscale`"},
      {"{\"small\":\"" + std::string(100, 'k') + "\"}", false, "string \"" + std::string(64, 'k') + "\"..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = read_json<Config>(c.input);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().is_data()) << r.error().message();
      EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << r.error().message();
    }
  }
}

TEST(StrictJson, DefaultsAndBothRecordForms) {
  const auto empty = read_json<Config>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->url, "https://builtin.example");  // default function
  EXPECT_EQ(empty->small, 7);                          // member default
  EXPECT_FALSE(empty->note.has_value());

  const auto as_array = read_json<Peer>(R"(["p1","name",42])");
  ASSERT_TRUE(as_array.has_value());
  EXPECT_EQ(as_array->id, "p1");
  EXPECT_EQ(as_array->last_ms, 42u);
  const auto short_array = read_json<Peer>(R"(["p1"])");  // optional trailing members default
  ASSERT_TRUE(short_array.has_value());
  EXPECT_EQ(short_array->name, "");

  const auto big = read_json<Peer>(R"({"id":"x","last_ms":18446744073709551615})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->last_ms, 18446744073709551615ull);
  const auto too_big = read_json<Peer>(R"({"id":"x","last_ms":18446744073709551616})");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(too_big.error().is_data());
}

TEST(StrictJson, WritersKeepDeclaredOrder) {
  Config c;
  c.url = "u\"\n\x01é";
  c.peers = {Peer{"a", "", 5}};
  c.mode = LinkMode::Quenlor;
  EXPECT_EQ(write_json_compact(c),
            R"({"url":"u\"\n\u0001é","flag":false,"small":7,"note":null,"peers":[{"id":"a","name":"","last_ms":5}],)"
            R"("by_id":{},"mode":"quenlor"})");
  EXPECT_EQ(write_json_pretty(Peer{"a", "b", 1}), "{\n  \"id\": \"a\",\n  \"name\": \"b\",\n  \"last_ms\": 1\n}");
  EXPECT_EQ(dump_json_pretty(Json::object()), "{}");
  // What is written reads back to the same record.
  const auto back = read_json<Config>(write_json_compact(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->url, c.url);
  EXPECT_EQ(back->mode, LinkMode::Quenlor);
}

TEST(SettingsEnums, ReadersTable) {
  struct Case {
    std::string json;
    std::optional<int> value;
    std::vector<std::string> fragments;  // expected in the error
  };
  const std::vector<Case> channel = {
      {R"("stable")", 0, {}},
      {R"("beta")", 1, {}},
      {R"({"beta": null})", 1, {}},
      {R"({ "stable" : null })", 0, {}},
      {R"({"beta": 1})", std::nullopt, {"`stable`", "`beta`"}},
      {"1", std::nullopt, {"integer `1`", "`stable`", "`beta`"}},
      {"null", std::nullopt, {"`stable`", "`beta`"}},
      {"true", std::nullopt, {"`stable`"}},
      {"[]", std::nullopt, {"`stable`"}},
      {"{}", std::nullopt, {"`stable`"}},
      {R"({"beta": null, "stable": null})", std::nullopt, {"`stable`"}},
      {R"("Beta")", std::nullopt, {"unknown variant `Beta`", "`stable`", "`beta`"}},
      {R"(" beta")", std::nullopt, {"unknown variant ` beta`"}},
      {R"("BETA")", std::nullopt, {"unknown variant `BETA`"}},
      {R"("stable2")", std::nullopt, {"unknown variant `stable2`"}},
      {R"({"gamma": null})", std::nullopt, {"unknown variant `gamma`"}},
  };
  for (const auto& c : channel) {
    SCOPED_TRACE(c.json);
    const auto r = read_update_channel(parse_json(c.json).value());
    ASSERT_EQ(r.has_value(), c.value.has_value()) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(static_cast<int>(*r), *c.value);
    } else {
      for (const auto& f : c.fragments) EXPECT_NE(r.error().message().find(f), std::string::npos) << r.error().message();
    }
  }
  struct Other {
    std::string json;
    int kind;  // 0 link mode, 1 platform
    std::optional<int> value;
  };
  const std::vector<Other> others = {
      {R"("tailscale")", 0, 2}, {R"("automatic")", 0, 0}, {R"("Automatic")", 0, std::nullopt},
      {R"("quenlor")", 0, 1},   {R"("ios_simulator")", 1, 4}, {R"("ios")", 1, 3},
      {R"("iOS")", 1, std::nullopt}, {R"("ios_sim")", 1, std::nullopt}, {R"("iosx")", 1, std::nullopt},
      {R"("windows")", 1, 1},   {R"({"android":null})", 1, 2},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.json);
    const auto v = parse_json(c.json).value();
    std::optional<int> got;
    std::string err;
    if (c.kind == 0) {
      auto r = read_link_mode(v);
      if (r) got = static_cast<int>(*r); else err = r.error().message();
    } else {
      auto r = read_update_platform(v);
      if (r) got = static_cast<int>(*r); else err = r.error().message();
    }
    EXPECT_EQ(got, c.value) << err;
  }
  const auto tailscale = read_link_mode(parse_json(R"("Tailscale")").value());
  ASSERT_FALSE(tailscale.has_value());
  EXPECT_EQ(tailscale.error().message(),
            "unknown variant `Tailscale`, expected one of `automatic`, `quenlor`, or `tailscale`");
  EXPECT_EQ(enum_text_of(UpdatePlatform::IosSimulator), "ios_simulator");
}

}  // namespace
}  // namespace tervin::text

namespace tervin::text {
namespace {

TEST(StrictJson, SyntaxErrorsDoNotQuoteTheInput) {
  for (const char* in : {R"({"key_pem": "-----BEGIN PRIVATE KEY-----secret)", R"({"k": "secret\x"})", "secret"}) {
    const auto r = parse_json(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace tervin::text
