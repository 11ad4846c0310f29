// What the agent writes to the hook's standard input: a bounded read that
// never blocks on an empty pipe, the trimming of trailing line ends, and the
// choice between that text and a raw JSON argument. The byte source is an
// interface so the rules run without Windows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervin::agent_hook {

inline constexpr std::size_t kMaxHookInput = 65536;
inline constexpr std::size_t kHookReadPiece = 4096;

enum class InputKind { unreadable, pipe, disk };

class InputSource {
 public:
  virtual ~InputSource() = default;
  // Bytes can be read right now (PeekNamedPipe); only asked of pipes.
  virtual bool bytes_available() = 0;
  // The one short wait for a pipe that is still empty at start.
  virtual void wait_briefly() = 0;
  // Reads at most `max` bytes; 0 or less means a failed or empty read.
  virtual long read(char* buffer, std::size_t max) = 0;
};

// Reads at most kMaxHookInput bytes in pieces of at most kHookReadPiece.
// A pipe is read only while it reports bytes available, after one brief wait
// if it is empty at first, so a writer that keeps the pipe open without
// writing cannot hold the hook.
std::string read_hook_input(InputSource& source, InputKind kind);

// Drops trailing line feeds, carriage returns and spaces (tabs stay).
std::string_view trim_hook_input(std::string_view input);

// Non-empty standard input wins over the raw JSON argument.
std::string select_raw_text(std::string_view trimmed_input, std::string_view raw_json_arg);

}  // namespace tervin::agent_hook
