// agent_hook.exe: run by an agent program as a hook command. Gathers the
// options, the hook input, the process's place in the process tree and the
// time into one JSON line for the desktop application's per-session pipe.
// It never reports an error and always exits with 0, so it cannot disturb
// the agent that runs it; every wait is bounded.
#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "hook_event.h"
#include "hook_input.h"
#include "hook_options.h"
#include "text_utils.h"

namespace {

using namespace tervin::agent_hook;
using tervin::win_media::utf16_to_utf8;

constexpr DWORD kPipeWaitMs = 250;
constexpr DWORD kInputWaitMs = 25;

class StdinSource final : public InputSource {
 public:
  explicit StdinSource(HANDLE h) : h_(h) {}
  bool bytes_available() override {
    DWORD avail = 0;
    return PeekNamedPipe(h_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0;
  }
  void wait_briefly() override { Sleep(kInputWaitMs); }
  long read(char* buffer, std::size_t max) override {
    DWORD got = 0;
    if (!ReadFile(h_, buffer, static_cast<DWORD>(max), &got, nullptr)) return -1;
    return static_cast<long>(got);
  }

 private:
  HANDLE h_;
};

std::string read_stdin() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  // A console (or a character device such as NUL) is never read.
  InputKind kind = InputKind::unreadable;
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: kind = InputKind::pipe; break;
    case FILE_TYPE_DISK: kind = InputKind::disk; break;
    default: return {};
  }
  StdinSource source(h);
  return read_hook_input(source, kind);
}

std::string current_directory() {
  wchar_t buf[MAX_PATH];
  const DWORD len = GetCurrentDirectoryW(MAX_PATH, buf);
  if (len < 1 || len >= MAX_PATH) return {};
  return utf16_to_utf8(reinterpret_cast<const char16_t*>(buf), len);
}

std::vector<std::uint32_t> ancestors_of(DWORD self) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  CloseHandle(snap);
  return walk_ancestors(self, parent_of);
}

std::uint64_t now_unix_ms() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return filetime_to_unix_ms((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                             ft.dwLowDateTime);
}

void send_line(const std::u16string& pipe, const std::string& line) {
  const auto* path = reinterpret_cast<const wchar_t*>(pipe.c_str());
  if (!WaitNamedPipeW(path, kPipeWaitMs)) return;
  // Identification level only: whoever owns the pipe name must not be able
  // to act with the agent's token.
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  FlushFileBuffers(h);
  CloseHandle(h);
}

void run(int argc, wchar_t** argv, bool& json_stdout) {
  const DWORD pid = GetCurrentProcessId();
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) session = 0;

  std::vector<std::u16string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  HookOptions opts = parse_hook_arguments(args);
  json_stdout = opts.json_stdout;

  const std::string input = read_stdin();
  AgentHookEvent ev;
  ev.raw_json = select_raw_text(trim_hook_input(input), opts.raw_json);
  ev.agent = std::move(opts.agent);
  ev.event = std::move(opts.event);
  ev.title = std::move(opts.title);
  ev.message = std::move(opts.message);
  ev.phase = std::move(opts.phase);
  ev.cwd = opts.cwd.empty() ? current_directory() : std::move(opts.cwd);
  ev.pid = pid;
  ev.ancestor_pids = ancestors_of(pid);
  ev.timestamp_ms = now_unix_ms();

  send_line(opts.pipe ? *opts.pipe : default_pipe_path(session), build_event_line(ev));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool json_stdout = false;
  try {
    run(argc, argv, json_stdout);
  } catch (...) {
    // Nothing may reach the agent but exit code 0.
  }
  if (json_stdout) {
    // Binary mode: text mode would turn the line feed into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    std::fputs("{}\n", stdout);
    std::fflush(stdout);
  }
  return 0;
}
