/*
 * Checks how parse_hook_arguments turns a UTF-16 argument list into UTF-8 option fields, and how
 * default_pipe_path builds its name. The tests fix the left-to-right rules: an option consumes the
 * argument after it, a later value replaces an earlier one, and whatever is consumed as a value no
 * longer counts as an option or as raw JSON.
 */
#include "hook_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervin::agent_hook {
namespace {

// The views refer to string literals, which outlive both the vector and this call.
HookOptions parse(std::vector<std::u16string_view> args) { return parse_hook_arguments(args); }

TEST(HookOptions, Defaults) {
  const HookOptions o = parse({});
  EXPECT_EQ(o.agent, "custom");
  EXPECT_EQ(o.event, "");
  EXPECT_EQ(o.title, "");
  EXPECT_EQ(o.cwd, "");
  EXPECT_FALSE(o.pipe.has_value());
  EXPECT_FALSE(o.json_stdout);
  EXPECT_EQ(o.raw_json, "");
}

TEST(HookOptions, EveryOptionTakesItsValue) {
  const HookOptions o =
      parse({u"--agent", u"claude", u"--event", u"Stop", u"--phase", u"end", u"--title", u"T \u00e9",
             u"--message", u"m", u"--cwd", u"C:\\w", u"--pipe", u"\\\\.\\pipe\\x", u"--json-stdout"});
  EXPECT_EQ(o.agent, "claude");
  EXPECT_EQ(o.event, "Stop");
  EXPECT_EQ(o.phase, "end");
  EXPECT_EQ(o.title, "T \xC3\xA9");
  EXPECT_EQ(o.message, "m");
  EXPECT_EQ(o.cwd, "C:\\w");
  EXPECT_EQ(o.pipe, std::u16string(u"\\\\.\\pipe\\x"));
  EXPECT_TRUE(o.json_stdout);
}

TEST(HookOptions, ValueIsTakenUnexaminedAndLastOptionIsIgnored) {
  // The next argument is the value whatever it looks like.
  HookOptions o = parse({u"--title", u"--event", u"x"});
  // --title consumes --event, which leaves x as an unknown argument, so the event stays empty.
  EXPECT_EQ(o.title, "--event");
  EXPECT_EQ(o.event, "");
  o = parse({u"--message", u"{\"a\":1}", u"--agent", u"--json-stdout"});
  EXPECT_EQ(o.message, "{\"a\":1}");
  EXPECT_EQ(o.raw_json, "");
  EXPECT_EQ(o.agent, "--json-stdout");
  EXPECT_FALSE(o.json_stdout);
  // Without a value the option is dropped and earlier values stay.
  o = parse({u"--title", u"kept", u"--title"});
  EXPECT_EQ(o.title, "kept");
  o = parse({u"--pipe"});
  EXPECT_FALSE(o.pipe.has_value());
}

TEST(HookOptions, MatchingIsExactAndUnknownArgumentsAreIgnored) {
  const HookOptions o = parse({u"--Agent", u"a", u"-agent", u"b", u"--agent=c", u"EMIT", u"x"});
  EXPECT_EQ(o.agent, "custom");
  EXPECT_EQ(o.event, "");
}

TEST(HookOptions, EmitOnlyFillsAnEmptyEvent) {
  struct Case {
    std::vector<std::u16string_view> args;
    std::string event;
  };
  // Order decides the last two cases: emit fills an event that is empty when it is reached, while
  // a later --event with an empty value overwrites the "emit" already stored.
  const Case cases[] = {
      {{u"emit"}, "emit"},
      {{u"emit", u"--event", u"Stop"}, "Stop"},
      {{u"--event", u"Stop", u"emit"}, "Stop"},
      {{u"--event", u"", u"emit"}, "emit"},
      {{u"emit", u"--event", u""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).event, c.event);
}

TEST(HookOptions, RawJsonIsTheLastObjectLikeArgument) {
  struct Case {
    std::vector<std::u16string_view> args;
    std::string raw;
  };
  // Just the first and last characters count: {not json} passes unparsed, while a lone brace fails
  // because it cannot be both ends.
  const Case cases[] = {
      {{u"{}"}, "{}"},
      {{u"{"}, ""},
      {{u"}"}, ""},
      {{u"{a"}, ""},
      {{u"[1]"}, ""},
      {{u"{\"a\":1}", u"{\"b\":2}"}, "{\"b\":2}"},
      {{u"{not json}"}, "{not json}"},
      {{u"{\"t\":\"\u00fc\"}"}, "{\"t\":\"\xC3\xBC\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).raw_json, c.raw);
}

TEST(HookOptions, DefaultPipePathCarriesTheSessionId) {
  EXPECT_EQ(default_pipe_path(0), u"\\\\.\\pipe\\Quenlor.AgentHook.0");
  EXPECT_EQ(default_pipe_path(1), u"\\\\.\\pipe\\Quenlor.AgentHook.1");
  // The largest 32-bit value must be printed unsigned; a signed conversion would end the name in
  // -1.
  EXPECT_EQ(default_pipe_path(4294967295u), u"\\\\.\\pipe\\Quenlor.AgentHook.4294967295");
}

}  // namespace
}  // namespace tervin::agent_hook
