#include "hook_input.h"

#include <algorithm>

namespace tervin::agent_hook {

std::string read_hook_input(InputSource& source, InputKind kind) {
  std::string held;
  if (kind == InputKind::unreadable) return held;
  const bool pipe = kind == InputKind::pipe;
  if (pipe && !source.bytes_available()) {
    source.wait_briefly();
    if (!source.bytes_available()) return held;
  }
  char piece[kHookReadPiece];
  bool first = true;
  while (held.size() < kMaxHookInput) {
    // The first read of a pipe is covered by the check above.
    if (pipe && !first && !source.bytes_available()) break;
    first = false;
    const std::size_t want = std::min(kHookReadPiece, kMaxHookInput - held.size());
    const long got = source.read(piece, want);
    if (got <= 0) break;
    held.append(piece, std::min(static_cast<std::size_t>(got), want));
  }
  return held;
}

std::string_view trim_hook_input(std::string_view input) {
  const auto end = input.find_last_not_of("\n\r ");
  return end == std::string_view::npos ? std::string_view{} : input.substr(0, end + 1);
}

std::string select_raw_text(std::string_view trimmed_input, std::string_view raw_json_arg) {
  return std::string(trimmed_input.empty() ? raw_json_arg : trimmed_input);
}

}  // namespace tervin::agent_hook
