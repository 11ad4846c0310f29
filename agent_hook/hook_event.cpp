#include "hook_event.h"

#include <unordered_set>

#include "text_utils.h"

namespace tervin::agent_hook {

std::vector<std::uint32_t> walk_ancestors(
    std::uint32_t self, const std::unordered_map<std::uint32_t, std::uint32_t>& parent_of) {
  std::vector<std::uint32_t> list;
  std::unordered_set<std::uint32_t> visited{self};
  std::uint32_t current = self;
  while (true) {
    const auto it = parent_of.find(current);
    if (it == parent_of.end()) break;
    const std::uint32_t parent = it->second;
    if (parent <= 4 || visited.count(parent) != 0 || list.size() >= kMaxAncestors) break;
    visited.insert(parent);
    list.push_back(parent);
    current = parent;
  }
  return list;
}

std::uint64_t filetime_to_unix_ms(std::uint64_t filetime) {
  constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;
  return filetime <= kUnixEpochAsFiletime ? 0 : (filetime - kUnixEpochAsFiletime) / 10000;
}

namespace {

void add_string(std::string& out, const char* key, const std::string& value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  out += win_media::escape_json_string(value);
  out += '"';
}

void add_optional(std::string& out, const char* key, const std::string& value) {
  if (!value.empty()) add_string(out, key, value);
}

// Process ids go out as signed 32-bit numbers, which is how the reader takes them.
std::string pid_text(std::uint32_t pid) { return std::to_string(static_cast<std::int32_t>(pid)); }

}  // namespace

std::string build_event_line(const AgentHookEvent& ev) {
  std::string out;
  out.reserve(128 + ev.raw_json.size() + ev.title.size() + ev.message.size() + ev.cwd.size());
  out += "{\"agent\":\"";
  out += win_media::escape_json_string(ev.agent);
  out += '"';
  add_string(out, "event", ev.event);
  add_optional(out, "rawJSON", ev.raw_json);
  add_optional(out, "title", ev.title);
  add_optional(out, "message", ev.message);
  add_optional(out, "phase", ev.phase);
  add_optional(out, "cwd", ev.cwd);
  out += ",\"pid\":";
  out += pid_text(ev.pid);
  out += ",\"ancestorPIDs\":[";
  for (std::size_t i = 0; i < ev.ancestor_pids.size(); ++i) {
    if (i != 0) out += ',';
    out += pid_text(ev.ancestor_pids[i]);
  }
  out += "],\"timestampMs\":";
  out += std::to_string(ev.timestamp_ms);
  out += "}\n";
  return out;
}

}  // namespace tervin::agent_hook
