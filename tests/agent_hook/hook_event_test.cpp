/*
 * Checks the three pure functions behind an agent hook event: the walk up a process tree, the
 * conversion of a Windows FILETIME to Unix milliseconds, and the building of one JSON line. The
 * inputs are fixed tables and values, so no live process or clock is involved. The JSON tests
 * compare whole strings, which pins key order and the closing newline as well as the values.
 */
#include "hook_event.h"

#include <gtest/gtest.h>

namespace tervin::agent_hook {
namespace {

using ParentMap = std::unordered_map<std::uint32_t, std::uint32_t>;
using Ids = std::vector<std::uint32_t>;

TEST(Ancestors, WalkStopsWhereTheTreeEnds) {
  struct Case {
    const char* name;
    ParentMap parents;
    Ids expected;
  };
  // A chain 100 <- 101 <- ... <- 120 (each id's parent is one less).
  ParentMap chain;
  for (std::uint32_t id = 101; id <= 120; ++id) chain[id] = id - 1;
  chain[100] = 0;
  // The walk starts at 120, which is not listed itself. Ids 0, 1 and 4 end it unlisted, while 40
  // is listed although it has no entry of its own. A cycle ends at the first id already seen.
  const Case cases[] = {
      {"self missing", {}, {}},
      {"no parent", {{120, 0}}, {}},
      {"deep chain gives eight, parent first", chain, {119, 118, 117, 116, 115, 114, 113, 112}},
      {"stops before System", {{120, 50}, {50, 4}, {4, 0}}, {50}},
      {"stops before idle", {{120, 50}, {50, 1}}, {50}},
      {"parent gone from the snapshot", {{120, 50}, {50, 40}}, {50, 40}},
      {"cycle through self", {{120, 50}, {50, 120}}, {50}},
      {"cycle above", {{120, 50}, {50, 60}, {60, 50}}, {50, 60}},
      {"self-parented", {{120, 120}}, {}},
      {"pids above 2^31", {{120, 0x80000001u}, {0x80000001u, 7}}, {0x80000001u, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_ancestors(120, c.parents), c.expected) << c.name;
}

// FILETIME counts 100 ns ticks from 1601, so the Unix epoch is tick 116444736000000000. Earlier
// values give 0 and part milliseconds are cut off: 9,999 ticks past the epoch give 0, 10,000 give
// 1.
TEST(Timestamp, FiletimeToUnixMilliseconds) {
  EXPECT_EQ(filetime_to_unix_ms(0), 0u);
  EXPECT_EQ(filetime_to_unix_ms(116444736000000000ULL), 0u);
  EXPECT_EQ(filetime_to_unix_ms(116444736000009999ULL), 0u);
  EXPECT_EQ(filetime_to_unix_ms(116444736000010000ULL), 1u);
  // 2024-01-01T00:00:00Z
  EXPECT_EQ(filetime_to_unix_ms(133485408000000000ULL), 1704067200000u);
  EXPECT_EQ(filetime_to_unix_ms(~0ULL), (~0ULL - 116444736000000000ULL) / 10000);
}

// An empty event name and an empty ancestor list are still written; the other empty strings leave
// their keys out.
TEST(EventLine, MinimalEventHasOnlyTheFixedMembers) {
  AgentHookEvent ev;
  ev.agent = "custom";
  ev.pid = 1234;
  ev.timestamp_ms = 1704067200000;
  EXPECT_EQ(build_event_line(ev),
            "{\"agent\":\"custom\",\"event\":\"\",\"pid\":1234,\"ancestorPIDs\":[],"
            "\"timestampMs\":1704067200000}\n");
}

TEST(EventLine, FullEventKeepsKeyOrderAndEscapesEveryString) {
  AgentHookEvent ev;
  ev.agent = "a\"g";
  ev.event = "Stop";
  // Goes out as an escaped string, not as a nested object.
  ev.raw_json = "{\"k\":\"v\\n\"}";
  ev.title = "t\tab";
  ev.message = "line\nnext \xE7\x9B\xAE";
  ev.phase = "p";
  ev.cwd = "C:\\work";
  // Process ids are written as signed 32-bit numbers, so 0xFFFFFFFE becomes -2, while the
  // timestamp stays unsigned.
  ev.pid = 0xFFFFFFFEu;
  ev.ancestor_pids = {20, 0x80000000u, 7};
  ev.timestamp_ms = 18446744073709551615ULL;
  EXPECT_EQ(build_event_line(ev),
            "{\"agent\":\"a\\\"g\",\"event\":\"Stop\","
            "\"rawJSON\":\"{\\\"k\\\":\\\"v\\\\n\\\"}\","
            "\"title\":\"t\\tab\",\"message\":\"line\\nnext \xE7\x9B\xAE\",\"phase\":\"p\","
            "\"cwd\":\"C:\\\\work\",\"pid\":-2,\"ancestorPIDs\":[20,-2147483648,7],"
            "\"timestampMs\":18446744073709551615}\n");
}

TEST(EventLine, EachOptionalMemberAppearsAlone) {
  struct Case {
    std::string AgentHookEvent::*member;
    const char* key;
  };
  const Case cases[] = {{&AgentHookEvent::raw_json, "rawJSON"},
                        {&AgentHookEvent::title, "title"},
                        {&AgentHookEvent::message, "message"},
                        {&AgentHookEvent::phase, "phase"},
                        {&AgentHookEvent::cwd, "cwd"}};
  for (const auto& c : cases) {
    // A fresh event for each case, so a member set earlier cannot appear again.
    AgentHookEvent ev;
    ev.agent = "x";
    ev.*c.member = "v";
    EXPECT_EQ(build_event_line(ev), std::string("{\"agent\":\"x\",\"event\":\"\",\"") + c.key +
                                        "\":\"v\",\"pid\":0,\"ancestorPIDs\":[],\"timestampMs\":0}\n");
  }
}

}  // namespace
}  // namespace tervin::agent_hook
