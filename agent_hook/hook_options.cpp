#include "hook_options.h"

#include "text_utils.h"

namespace tervin::agent_hook {

namespace {

using win_media::utf16_to_utf8;

bool looks_like_json_object(std::u16string_view arg) {
  return arg.size() >= 2 && arg.front() == u'{' && arg.back() == u'}';
}

}  // namespace

HookOptions parse_hook_arguments(std::span<const std::u16string_view> args) {
  HookOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    std::string* text_target = nullptr;
    if (arg == u"--agent") {
      text_target = &opts.agent;
    } else if (arg == u"--event") {
      text_target = &opts.event;
    } else if (arg == u"--phase") {
      text_target = &opts.phase;
    } else if (arg == u"--title") {
      text_target = &opts.title;
    } else if (arg == u"--message") {
      text_target = &opts.message;
    } else if (arg == u"--cwd") {
      text_target = &opts.cwd;
    } else if (arg == u"--pipe") {
      if (has_value) opts.pipe = std::u16string(args[++i]);
      continue;
    } else if (arg == u"--json-stdout") {
      opts.json_stdout = true;
      continue;
    } else if (arg == u"emit") {
      if (opts.event.empty()) opts.event = "emit";
      continue;
    } else if (looks_like_json_object(arg)) {
      opts.raw_json = utf16_to_utf8(arg);
      continue;
    } else {
      continue;
    }
    if (has_value) *text_target = utf16_to_utf8(args[++i]);
  }
  return opts;
}

std::u16string default_pipe_path(std::uint32_t session_id) {
  std::u16string path = u"\\\\.\\pipe\\Quenlor.AgentHook.";
  for (const char c : std::to_string(session_id)) path.push_back(static_cast<char16_t>(c));
  return path;
}

}  // namespace tervin::agent_hook
