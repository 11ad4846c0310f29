// Process helpers for the end-to-end tests: command-line quoting and starting
// a child with chosen standard handles. Shared by the test program and the
// chain launcher.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tervin::agent_hook::testing {

// Directory of the running executable, with a trailing backslash.
inline std::wstring exe_dir() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Quotes one argument so the CRT's argument parser gives it back unchanged.
inline std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// Starts `exe` with `args`; the three handles must be inheritable. Returns
// false when the process could not be created.
inline bool start_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                          HANDLE in, HANDLE out, HANDLE err, const wchar_t* cwd,
                          PROCESS_INFORMATION& pi) {
  std::wstring cmd = quote_arg(exe);
  for (const auto& a : args) cmd += L" " + quote_arg(a);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  return CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd, &si,
                        &pi) != 0;
}

}  // namespace tervin::agent_hook::testing
