#include "window_logic.h"

#include <gtest/gtest.h>

namespace tervin::win_media {
namespace {

TEST(WindowFilter, EachTestSkipsTheWindow) {
  const WindowFacts ok{true, false, true, false, true, 80, 60, 42, u"Editor"};
  auto with = [&](auto change) {
    WindowFacts w = ok;
    change(w);
    return w;
  };
  struct Case {
    const char* what;
    WindowFacts w;
    bool listed;
  };
  const Case cases[] = {
      {"80 x 60 listed", ok, true},
      {"hidden", with([](WindowFacts& w) { w.visible = false; }), false},
      {"minimized", with([](WindowFacts& w) { w.iconic = true; }), false},
      {"cloaked", with([](WindowFacts& w) { w.cloaked = true; }), false},
      {"cloak unknown", with([](WindowFacts& w) { w.cloaked = true, w.cloak_known = false; }), true},
      {"79 wide", with([](WindowFacts& w) { w.width = 79, w.height = 600; }), false},
      {"59 high", with([](WindowFacts& w) { w.width = 600, w.height = 59; }), false},
      {"no rectangle", with([](WindowFacts& w) { w.has_rect = false; }), false},
      {"own process", with([](WindowFacts& w) { w.pid = 7; }), false},
      {"pid 0", with([](WindowFacts& w) { w.pid = 0; }), false},
      {"empty title", with([](WindowFacts& w) { w.title.clear(); }), false},
      {"title starting with NUL", with([](WindowFacts& w) { w.title = std::u16string(1, u'\0') + u"x"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_listed(c.w, 7), c.listed) << c.what;
}

TEST(WindowList, AppNameFromImagePath) {
  struct Case {
    std::u16string path, name;
  };
  const Case cases[] = {
      {u"C:\\Tools\\my.tool.exe", u"my.tool"}, {u"Z:/usr/bin/app.exe", u"app"},
      {u"C:\\dir.d\\noext", u"noext"},         {u"plain", u"plain"},
      {u"C:\\x\\.hidden", u""},                {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(app_name_from_image_path(c.path), c.name);
}

TEST(WindowList, JsonTextAndEscapes) {
  EXPECT_EQ(window_list_json({}), "[]");
  const std::vector<WindowListEntry> entries = {
      {18446744073709551615ULL, "my.tool", "say \"hi\"\tnow\x01"},
      {131302, "app", "\xF0\x9F\x98\x80 caf\xC3\xA9\\"},
  };
  EXPECT_EQ(window_list_json(entries),
            "[{\"window_id\":18446744073709551615,\"bundle_id\":\"my.tool\",\"app_name\":\"my.tool\","
            "\"title\":\"say \\\"hi\\\"\\tnow\\u0001\"},"
            "{\"window_id\":131302,\"bundle_id\":\"app\",\"app_name\":\"app\","
            "\"title\":\"\xF0\x9F\x98\x80 caf\xC3\xA9\\\\\"}]");
}

TEST(WindowList, BufferRule) {
  struct Case {
    bool null;
    std::int32_t buf_len;
    std::size_t len;
    std::int32_t result;
  };
  const Case cases[] = {
      {true, 100, 2, -1}, {false, 2, 2, -1}, {false, 3, 2, 2},   {false, 100, 100, -2},
      {false, 101, 100, 100}, {false, -5, 2, -1}, {false, INT32_MAX, 5000000000ULL, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(window_list_result(c.null, c.buf_len, c.len), c.result) << c.buf_len;
}

TEST(WindowRect, MinimumSize) {
  struct Case {
    std::int32_t w, h;
    WindowSize want;
  };
  const Case cases[] = {{100, 100, {240, 200}}, {240, 200, {240, 200}}, {241, 201, {241, 201}},
                        {-5, 1000, {240, 1000}}, {INT32_MAX, INT32_MIN, {INT32_MAX, 200}}};
  for (const auto& c : cases) EXPECT_EQ(clamp_window_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace tervin::win_media
