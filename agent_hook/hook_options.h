// Command line of the agent-hook program: which options it knows, how each
// takes its value, and the session's default pipe path. Platform-free, so the
// rules are tested natively as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervin::agent_hook {

// Settings from the command line; text values are UTF-8, the pipe path stays
// UTF-16 because it goes straight back to the wide Win32 calls.
struct HookOptions {
  std::string agent = "custom";
  std::string event;
  std::string phase;
  std::string title;
  std::string message;
  std::string cwd;
  std::optional<std::u16string> pipe;  // set by --pipe; otherwise the session's default
  bool json_stdout = false;
  std::string raw_json;  // the last argument that looks like a JSON object
};

// Options match exactly and case-sensitively; a value option takes the next
// argument whatever it is (so "--title --event" makes "--event" the title),
// and one in last position is ignored. Unknown arguments are ignored.
HookOptions parse_hook_arguments(std::span<const std::u16string_view> args);

// "\\.\pipe\Quenlor.AgentHook." followed by the session id in decimal.
std::u16string default_pipe_path(std::uint32_t session_id);

}  // namespace tervin::agent_hook
