// End to end under wine: these tests serve the hook pipe themselves, start
// agent_hook.exe (directly or below a chain of hook_chain.exe launchers) with
// a chosen standard input, and check the line that arrives byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "hook_event.h"
#include "text_utils.h"
#include "win_process.h"

#include <tlhelp32.h>

namespace tervin::agent_hook {
namespace {

using testing::exe_dir;
using testing::start_process;

// Upper limit for waits that should end much sooner. Tests that check promptness compare
// elapsed_ms with their own, tighter bounds.
constexpr DWORD kGenerousMs = 60000;

// Sole owner of a Win32 handle. The constructor maps INVALID_HANDLE_VALUE, the failure result of
// CreateFileW and CreateNamedPipeW, to null, so that one null test covers both kinds of failure.
// Copying is disabled because two owners would close the same handle twice.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
};

std::string utf8(const std::wstring& w) {
  // The cast relies on wchar_t being a 16-bit UTF-16 unit, as it is on Windows.
  return win_media::utf16_to_utf8(reinterpret_cast<const char16_t*>(w.data()), w.size());
}

std::uint64_t now_ms() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 bits is
  // undefined.
  return filetime_to_unix_ms((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                             ft.dwLowDateTime);
}

std::wstring unique_pipe_name() {
  // The process id keeps test programs running side by side apart, and the counter separates the
  // pipes within one of them.
  static int counter = 0;
  return L"\\\\.\\pipe\\tervin-hook-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

std::uint32_t own_session() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  return session;
}

// This process followed by its own ancestors, as the hook would list them
// above its parent: under wine the list ends here, since the process was
// started from outside the wine process tree.
std::vector<long long> self_and_ancestors() {
  std::vector<long long> ids{GetCurrentProcessId()};
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  CloseHandle(snap);
  for (const std::uint32_t id : walk_ancestors(GetCurrentProcessId(), parent_of)) ids.push_back(id);
  return ids;
}

// One pipe instance that takes one client and collects what it writes.
class PipeServer {
 public:
  // The connect is overlapped, so the constructor returns while it is still waiting and the same
  // thread can go on to start the client. With a maximum of one instance, a second client finds
  // the pipe busy, and FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name is already
  // taken.
  explicit PipeServer(const std::wstring& name)
      : pipe_(CreateNamedPipeW(name.c_str(),
                               PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 1 << 20, 0,
                               nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (pipe_.h == nullptr) return;
    connect_.hEvent = event_.h;
    // An overlapped connect normally reports ERROR_IO_PENDING. ERROR_PIPE_CONNECTED means that a
    // client got in between creation and this call; nothing is pending then, and the event will
    // not be signalled.
    if (!ConnectNamedPipe(pipe_.h, &connect_)) {
      const DWORD err = GetLastError();
      if (err == ERROR_PIPE_CONNECTED) connected_ = true;
      else if (err == ERROR_IO_PENDING) pending_ = true;
    } else {
      connected_ = true;
    }
  }
  ~PipeServer() {
    // The system may write to connect_ until the operation ends, so it is cancelled and then
    // waited for. This runs before the members are destroyed, while the pipe and event handles are
    // still open.
    if (pending_) {
      CancelIoEx(pipe_.h, &connect_);
      DWORD n = 0;
      GetOverlappedResult(pipe_.h, &connect_, &n, TRUE);
    }
  }
  bool ok() const { return pipe_.h != nullptr && (pending_ || connected_); }
  bool connected() const { return connected_; }

  // Waits for the client, then reads until it closes its end.
  std::string read_client(DWORD timeout_ms) {
    // One deadline covers the connection and all reads together, so a client that trickles data
    // cannot extend the wait.
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    auto remaining = [&]() -> DWORD {
      const ULONGLONG now = GetTickCount64();
      return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    };
    if (pending_) {
      // On a timeout pending_ stays true, which leaves it to the destructor to cancel the connect.
      if (WaitForSingleObject(event_.h, remaining()) != WAIT_OBJECT_0) return {};
      DWORD n = 0;
      pending_ = false;
      connected_ = GetOverlappedResult(pipe_.h, &connect_, &n, FALSE) != 0;
    }
    std::string data;
    if (!connected_) return data;
    char buf[8192];
    while (true) {
      OVERLAPPED ov{};
      // The same event serves the connect and then the reads, which works because no two
      // operations are outstanding at once.
      ov.hEvent = event_.h;
      ResetEvent(event_.h);
      DWORD n = 0;
      if (!ReadFile(pipe_.h, buf, sizeof(buf), &n, &ov)) {
        DWORD err = GetLastError();
        if (err == ERROR_IO_PENDING) {
          if (WaitForSingleObject(event_.h, remaining()) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_.h, &ov);
            // ov and buf live on this stack frame, so the cancelled read must have finished before
            // the loop is left.
            GetOverlappedResult(pipe_.h, &ov, &n, TRUE);
            ADD_FAILURE() << "pipe client neither wrote nor closed in time";
            break;
          }
          // err is reused for the final result: a read that completes late becomes ERROR_SUCCESS
          // and its bytes are appended, and anything else ends the loop.
          if (!GetOverlappedResult(pipe_.h, &ov, &n, FALSE)) err = GetLastError();
          else err = ERROR_SUCCESS;
        }
        if (err != ERROR_SUCCESS) break;  // ERROR_BROKEN_PIPE: the client is done
      }
      data.append(buf, n);
    }
    return data;
  }

 private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED connect_{};
  bool pending_ = false;
  bool connected_ = false;
};

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  return sa;
}

struct Input {
  enum Kind { nul, pipe, file } kind = nul;
  std::string data;
};

struct Outcome {
  // Nonzero from the start, so a child whose exit was not seen cannot pass a check for exit code
  // 0.
  DWORD exit_code = 0xDEAD;
  DWORD pid = 0;                // of the started process
  std::string out;              // its standard output
  ULONGLONG elapsed_ms = 0;
};

// A started child: agent_hook.exe itself or the head of a launcher chain.
class Child {
 public:
  // Prepares the three standard handles and starts the process. An early return leaves process_
  // null, which started() reports as false, so callers check that before relying on the outcome.
  Child(const std::wstring& exe, const std::vector<std::wstring>& args, const Input& input,
        const wchar_t* cwd = nullptr) {
    SECURITY_ATTRIBUTES sa = inheritable();
    Handle in;
    if (input.kind == Input::pipe) {
      HANDLE r = nullptr, w = nullptr;
      // Large enough that all input is in the pipe before the child starts.
      if (!CreatePipe(&r, &w, &sa, 1 << 20)) return;
      in.h = r;
      stdin_writer_.h = w;
      // The child must not inherit the write end. Its own copy would keep the pipe open even after
      // this side closes.
      SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
      DWORD n = 0;
      if (!input.data.empty() &&
          (!WriteFile(w, input.data.data(), static_cast<DWORD>(input.data.size()), &n, nullptr) ||
           n != input.data.size())) {
        return;
      }
    } else if (input.kind == Input::file) {
      wchar_t dir[MAX_PATH], name[MAX_PATH];
      GetTempPathW(MAX_PATH, dir);
      GetTempFileNameW(dir, L"hk", 0, name);
      file_name_ = name;
      Handle f(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      DWORD n = 0;
      WriteFile(f.h, input.data.data(), static_cast<DWORD>(input.data.size()), &n, nullptr);
      // The file was opened with share mode 0, so it has to be closed before the reopen below,
      // which would otherwise fail with a sharing violation. The second handle is inheritable and
      // starts at the beginning of the file.
      f.reset();
      in.h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
    } else {
      in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
    }
    Handle err(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 1 << 16)) return;
    stdout_reader_.h = r;
    // Closes this side's copy of the write end when the constructor returns. If it stayed open,
    // the read loop in finish() would wait forever instead of seeing the end of the output.
    Handle out_w(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);

    // Taken before the process is created, so elapsed_ms includes its start-up time.
    start_ = GetTickCount64();
    PROCESS_INFORMATION pi{};
    if (!start_process(exe, args, in.h, out_w.h, err.h, cwd, pi)) return;
    CloseHandle(pi.hThread);
    process_.h = pi.hProcess;
    pid_ = pi.dwProcessId;
  }
  ~Child() {
    // A zero timeout merely asks whether the process is still running, so a child left over from a
    // failed test is ended and one that has exited is left alone.
    if (process_.h != nullptr && WaitForSingleObject(process_.h, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_.h, 1);
    }
    if (!file_name_.empty()) DeleteFileW(file_name_.c_str());
  }
  bool started() const { return process_.h != nullptr; }
  DWORD pid() const { return pid_; }

  // Waits for the exit, then collects standard output up to its end.
  Outcome finish() {
    Outcome o;
    o.pid = pid_;
    if (!started()) return o;
    // Output is read after the exit, so it has to fit into the 64 KiB requested for the pipe. The
    // tests expect at most "{}" with a line feed or ten lines of process ids.
    if (WaitForSingleObject(process_.h, kGenerousMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "child did not exit";
      return o;
    }
    o.elapsed_ms = GetTickCount64() - start_;
    GetExitCodeProcess(process_.h, &o.exit_code);
    // Closed after the exit on purpose: closing it earlier would give the child an end of input,
    // and the tests with an open, silent pipe would prove nothing.
    stdin_writer_.reset();
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(stdout_reader_.h, buf, sizeof(buf), &n, nullptr) && n > 0) o.out.append(buf, n);
    return o;
  }

 private:
  Handle process_;
  Handle stdin_writer_;  // held open while the child runs: input without an end
  Handle stdout_reader_;
  std::wstring file_name_;
  DWORD pid_ = 0;
  ULONGLONG start_ = 0;
};

std::wstring hook_exe() { return exe_dir() + L"agent_hook.exe"; }

// The members after `cwd`, parsed back so they can be compared exactly.
struct Tail {
  std::string head;  // everything before ,"pid":
  long long pid = 0;
  std::vector<long long> ancestors;
  unsigned long long timestamp = 0;
};

bool parse_line(const std::string& line, Tail& t) {
  // Searches from the back because the member stands near the end of the line. Quotes inside
  // option text arrive escaped, so such text cannot produce this exact sequence.
  const auto at = line.rfind(",\"pid\":");
  if (at == std::string::npos) return false;
  t.head = line.substr(0, at);
  const char* p = line.c_str() + at + 7;
  char* end = nullptr;
  t.pid = std::strtoll(p, &end, 10);
  std::string rest = end;
  if (rest.rfind(",\"ancestorPIDs\":[", 0) != 0) return false;
  // 17 is the length of ,"ancestorPIDs":[ and puts p on the first id, or on the closing bracket
  // when the list is empty.
  p = end + 17;
  while (*p != ']') {
    t.ancestors.push_back(std::strtoll(p, &end, 10));
    // No digits were consumed, so p would stay where it is and the loop would not end.
    if (end == p) return false;
    p = *end == ',' ? end + 1 : end;
  }
  rest = p;
  if (rest.rfind("],\"timestampMs\":", 0) != 0) return false;
  t.timestamp = std::strtoull(p + 16, &end, 10);
  // Rebuild to be sure nothing else is in the line.
  std::string rebuilt = t.head + ",\"pid\":" + std::to_string(t.pid) + ",\"ancestorPIDs\":[";
  for (std::size_t i = 0; i < t.ancestors.size(); ++i) {
    rebuilt += (i ? "," : "") + std::to_string(t.ancestors[i]);
  }
  rebuilt += "],\"timestampMs\":" + std::to_string(t.timestamp) + "}\n";
  // strtoll skips leading blanks and accepts signs and leading zeros, so parsing alone is too
  // lenient. A line with "pid": 12 parses as 12 but is rebuilt without the blank and fails here,
  // as does a missing line feed or anything after the closing brace.
  return rebuilt == line;
}

std::string json_escaped(const std::wstring& w) { return win_media::escape_json_string(utf8(w)); }

class HookRun : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // The space and the non-ASCII letters make the cwd member exercise both quoting and UTF-8
    // conversion. The process id keeps parallel runs apart.
    work_dir_ = std::wstring(tmp) + L"tervin hook \u00fc\u76ee " + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(work_dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override { RemoveDirectoryW(work_dir_.c_str()); }

  // Serves `pipe`, runs `exe` with `args` in the work directory and returns
  // the line received; checks pid, timestamp and exit code on the way.
  std::string serve_and_run(const std::wstring& pipe, const std::wstring& exe,
                            const std::vector<std::wstring>& args, const Input& input, Tail& tail,
                            Outcome& outcome) {
    // The server must exist before the child starts, because the hook does not wait for a pipe
    // that is missing.
    PipeServer server(pipe);
    EXPECT_TRUE(server.ok());
    // Together with the reading after the exit, this brackets the hook's own timestamp, which must
    // lie between the two, ends included.
    const std::uint64_t before = now_ms();
    Child child(exe, args, input, work_dir_.c_str());
    EXPECT_TRUE(child.started());
    if (!child.started()) return {};
    const std::string line = server.read_client(kGenerousMs);
    outcome = child.finish();
    const std::uint64_t after = now_ms();
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_TRUE(parse_line(line, tail)) << line;
    EXPECT_GE(tail.timestamp, before);
    EXPECT_LE(tail.timestamp, after);
    return line;
  }

  std::string cwd_member() const { return ",\"cwd\":\"" + json_escaped(work_dir_) + "\""; }

  std::wstring work_dir_;
};

TEST_F(HookRun, DefaultSessionPipeWithoutArgumentsThenWithoutServer) {
  // Only this test uses the session's own pipe name, so parallel tests do
  // not meet here.
  const std::wstring name = L"\\\\.\\pipe\\Quenlor.AgentHook." + std::to_wstring(own_session());
  Tail tail;
  Outcome out;
  serve_and_run(name, hook_exe(), {}, Input{}, tail, out);
  EXPECT_EQ(tail.head, "{\"agent\":\"custom\",\"event\":\"\"" + cwd_member());
  EXPECT_EQ(tail.pid, static_cast<long long>(out.pid));
  std::vector<long long> expected = self_and_ancestors();
  // The hook caps its list at kMaxAncestors, so the expected list is cut the same way, dropping
  // the most distant ancestors. The min keeps resize from padding a shorter list with zeros.
  expected.resize(std::min<std::size_t>(expected.size(), kMaxAncestors));
  EXPECT_EQ(tail.ancestors, expected);
  EXPECT_EQ(out.out, "");

  // The server is gone now: nothing to write to, "{}" still printed.
  Child child(hook_exe(), {L"--json-stdout", L"--event", L"Stop"}, Input{Input::pipe, "x\n"});
  ASSERT_TRUE(child.started());
  const Outcome gone = child.finish();
  EXPECT_EQ(gone.exit_code, 0u);
  EXPECT_EQ(gone.out, "{}\n");
  EXPECT_LT(gone.elapsed_ms, 10000u);
}

struct LineCase {
  const char* name;
  std::vector<std::wstring> args;
  Input input;
  std::string head;  // @CWD@ stands for the cwd member of the work directory
};

TEST_F(HookRun, LineCarriesOptionsAndInputAsSpecified) {
  // 65535 letters, one space and 4464 more letters make 70000 bytes. The cut at 65536 keeps the
  // space as the last byte, and trimming then removes it, leaving 65535 letters. Trimming before
  // the cut would have left the space in place.
  const std::string long_input = std::string(65535, 'a') + " " + std::string(70000 - 65536, 'z');
  const LineCase cases[] = {
      {"piped input with trailing line feed and space", {}, {Input::pipe, "x\n "},
       "{\"agent\":\"custom\",\"event\":\"\",\"rawJSON\":\"x\"@CWD@"},
      {"piped input wins over a raw JSON argument", {L"{\"a\":\"b\"}"}, {Input::pipe, "x\n "},
       "{\"agent\":\"custom\",\"event\":\"\",\"rawJSON\":\"x\"@CWD@"},
      {"empty pipe falls back to the raw JSON argument", {L"{\"a\":\"b\"}"}, {Input::pipe, ""},
       "{\"agent\":\"custom\",\"event\":\"\",\"rawJSON\":\"{\\\"a\\\":\\\"b\\\"}\"@CWD@"},
      {"line feeds only fall back as well", {L"{\"a\":\"b\"}"}, {Input::pipe, "\n\r\n"},
       "{\"agent\":\"custom\",\"event\":\"\",\"rawJSON\":\"{\\\"a\\\":\\\"b\\\"}\"@CWD@"},
      {"input from a file", {}, {Input::file, "from file\t\n"},
       "{\"agent\":\"custom\",\"event\":\"\",\"rawJSON\":\"from file\\t\"@CWD@"},
      {"a character device is not read", {L"{}"}, {Input::nul, ""},
       "{\"agent\":\"custom\",\"event\":\"\",\"rawJSON\":\"{}\"@CWD@"},
      {"--title last is ignored", {L"--event", L"Stop", L"--title"}, {},
       "{\"agent\":\"custom\",\"event\":\"Stop\"@CWD@"},
      {"--title takes --event as its text", {L"--title", L"--event", L"Stop"}, {},
       "{\"agent\":\"custom\",\"event\":\"\",\"title\":\"--event\"@CWD@"},
      {"emit without an event", {L"emit"}, {}, "{\"agent\":\"custom\",\"event\":\"emit\"@CWD@"},
      {"70000 bytes give the first 65536, then trimmed", {}, {Input::pipe, long_input},
       "{\"agent\":\"custom\",\"event\":\"\",\"rawJSON\":\"" + std::string(65535, 'a') + "\"@CWD@"},
      {"every member, escaped",
       {L"--agent", L"co\"dex", L"--event", L"PostToolUse", L"--phase", L"after", L"--title",
        L"T\u00e9\tst \\\\", L"--message", L"m \u76ee\U0001F600", L"--cwd", L"D:\\w s\\"},
       {Input::pipe, std::string("{\"k\":\"a\\\\b\x01\"}\r\n")},
       "{\"agent\":\"co\\\"dex\",\"event\":\"PostToolUse\","
       "\"rawJSON\":\"{\\\"k\\\":\\\"a\\\\\\\\b\\u0001\\\"}\","
       "\"title\":\"T\xC3\xA9\\tst \\\\\\\\\",\"message\":\"m \xE7\x9B\xAE\xF0\x9F\x98\x80\","
       "\"phase\":\"after\",\"cwd\":\"D:\\\\w s\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring pipe = unique_pipe_name();
    std::vector<std::wstring> args = c.args;
    // The pipe option goes in front so that the case's own last argument stays last; otherwise a
    // trailing --title would take --pipe as its text.
    args.insert(args.begin(), {L"--pipe", pipe});
    std::string head = c.head;
    // The case that passes its own --cwd has no placeholder and is compared as written.
    if (const auto at = head.find("@CWD@"); at != std::string::npos) head.replace(at, 5, cwd_member());
    Tail tail;
    Outcome out;
    serve_and_run(pipe, hook_exe(), args, c.input, tail, out);
    EXPECT_EQ(tail.head, head);
    EXPECT_EQ(tail.pid, static_cast<long long>(out.pid));
    EXPECT_EQ(out.out, "");
  }
}

// Launchers report their pids top-down; the hook lists its ancestors
// parent first, so it must see them reversed.
std::vector<long long> launcher_pids(const std::string& out) {
  std::vector<long long> pids;
  for (std::size_t pos = 0; pos < out.size();) {
    const auto nl = out.find('\n', pos);
    // A line without its line feed is ignored, so a partly written id is not counted.
    if (nl == std::string::npos) break;
    pids.push_back(std::stoll(out.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return pids;
}

TEST_F(HookRun, AncestorsThroughLauncherChains) {
  // Taken once, since the processes above this one are the same for each chain.
  const std::vector<long long> above = self_and_ancestors();
  for (const int depth : {3, 7, 10}) {
    SCOPED_TRACE("chain depth " + std::to_string(depth));
    const std::wstring pipe = unique_pipe_name();
    Tail tail;
    Outcome out;
    serve_and_run(pipe, exe_dir() + L"hook_chain.exe",
                  {std::to_wstring(depth), L"--pipe", pipe, L"--agent", L"chain"}, Input{}, tail,
                  out);
    const std::vector<long long> launchers = launcher_pids(out.out);
    ASSERT_EQ(launchers.size(), static_cast<std::size_t>(depth));
    // The head of the chain is the process that Child started, so its printed id must match the
    // one CreateProcessW returned.
    EXPECT_EQ(launchers.front(), static_cast<long long>(out.pid));
    // The launchers, nearest first, then this process and what is above it.
    std::vector<long long> tree(launchers.rbegin(), launchers.rend());
    tree.insert(tree.end(), above.begin(), above.end());
    tree.resize(std::min<std::size_t>(tree.size(), kMaxAncestors));
    EXPECT_EQ(tail.ancestors, tree);
    if (depth >= 8) {
      // Ten launchers and this process already make eleven entries, so at this depth the list must
      // come out at exactly the limit.
      EXPECT_EQ(tail.ancestors.size(), kMaxAncestors);
    }
    EXPECT_EQ(tail.head.rfind("{\"agent\":\"chain\",\"event\":\"\"", 0), 0u) << tail.head;
  }
}

TEST_F(HookRun, MissingServerWritesNothingAndEndsPromptly) {
  for (const bool json_stdout : {true, false}) {
    SCOPED_TRACE(json_stdout ? "--json-stdout" : "quiet");
    std::vector<std::wstring> args{L"--pipe", unique_pipe_name(), L"--title", L"t"};
    if (json_stdout) args.push_back(L"--json-stdout");
    // Input pipe stays open without data: the hook must not wait on it.
    Child child(hook_exe(), args, Input{Input::pipe, ""});
    ASSERT_TRUE(child.started());
    const Outcome out = child.finish();
    EXPECT_EQ(out.exit_code, 0u);
    // The "{}" answer depends on the option alone, not on whether the line could be delivered.
    EXPECT_EQ(out.out, json_stdout ? "{}\n" : "");
    EXPECT_LT(out.elapsed_ms, 10000u);
  }
}

TEST_F(HookRun, BusyServerIsWaitedForBrieflyThenLeftAlone) {
  const std::wstring pipe = unique_pipe_name();
  PipeServer server(pipe);
  ASSERT_TRUE(server.ok());
  // Take the only instance ourselves, so the hook finds the pipe busy.
  Handle own(CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(own.h, nullptr);

  Child child(hook_exe(), {L"--pipe", pipe, L"--json-stdout", L"{\"busy\":1}"}, Input{});
  ASSERT_TRUE(child.started());
  const Outcome out = child.finish();
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_EQ(out.out, "{}\n");
  // The lower bound shows that the hook waited on the busy pipe instead of giving up at once; the
  // upper one shows that the wait is limited.
  EXPECT_GE(out.elapsed_ms, 250u);
  EXPECT_LT(out.elapsed_ms, 10000u);

  // Our client end has to close first, or the server would keep waiting for data until its
  // deadline. The empty result then shows that nothing was written to the pipe.
  own.reset();
  EXPECT_EQ(server.read_client(kGenerousMs), "");
}

}  // namespace
}  // namespace tervin::agent_hook
