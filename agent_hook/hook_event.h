// The one JSON line the hook sends: the `AgentHookEvent` members in their
// fixed order without whitespace, plus the two values computed for it from
// platform data: the ancestor walk over a pid -> parent map and the FILETIME
// to Unix milliseconds conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tervin::agent_hook {

inline constexpr std::size_t kMaxAncestors = 8;

struct AgentHookEvent {
  std::string agent;
  std::string event;
  std::string raw_json;  // sent as an escaped string, never embedded
  std::string title;
  std::string message;
  std::string phase;
  std::string cwd;
  std::uint32_t pid = 0;
  std::vector<std::uint32_t> ancestor_pids;  // parent first
  std::uint64_t timestamp_ms = 0;
};

// Parent first, at most kMaxAncestors ids. Ends at a pid missing from the map,
// at a parent of 4 or less (System and the idle process) and at a cycle,
// which stale parent ids of reused pids can form.
std::vector<std::uint32_t> walk_ancestors(
    std::uint32_t self, const std::unordered_map<std::uint32_t, std::uint32_t>& parent_of);

// FILETIME (100 ns since 1601) to milliseconds since 1970; 0 before 1970.
std::uint64_t filetime_to_unix_ms(std::uint64_t filetime);

// The object followed by one line feed; empty optional members are left out.
std::string build_event_line(const AgentHookEvent& ev);

}  // namespace tervin::agent_hook
