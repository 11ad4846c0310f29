// hook_chain.exe <depth> [agent_hook arguments...]
// Writes its own pid and a line feed to standard output, then starts
// hook_chain.exe <depth - 1> (or, at depth 1, agent_hook.exe with the
// arguments) on the same standard handles and waits for it, so a test gets a
// process chain of known ids above agent_hook.exe.
#include <cstdlib>
#include <string>
#include <vector>

#include "win_process.h"

using namespace tervin::agent_hook::testing;

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const int depth = _wtoi(argv[1]);
  if (depth < 1) return 2;

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const std::string line = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  if (!WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return 3;

  std::vector<std::wstring> args;
  std::wstring exe;
  if (depth > 1) {
    exe = exe_dir() + L"hook_chain.exe";
    args.push_back(std::to_wstring(depth - 1));
  } else {
    exe = exe_dir() + L"agent_hook.exe";
  }
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);

  PROCESS_INFORMATION pi{};
  if (!start_process(exe, args, in, out, err, nullptr, pi)) return 4;
  CloseHandle(pi.hThread);
  DWORD code = 5;
  if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
