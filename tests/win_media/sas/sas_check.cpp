// sas_check <expected code>: calls ql_win_send_sas once against whatever
// sas.dll the DLL override lets load, and for a success checks that the
// stand-in saw one call with FALSE. Exit code 0 when all holds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "quenlor_win_media.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int expected = std::atoi(argv[1]);
  // Held so the stand-in's record survives the library's FreeLibrary.
  HMODULE held = expected == 0 ? LoadLibraryW(L"sas.dll") : nullptr;
  const int got = ql_win_send_sas();
  std::printf("ql_win_send_sas: %d (expected %d)\n", got, expected);
  if (got != expected) return 1;
  if (expected == 0) {
    using Fn = LONG (*)();
    const auto calls = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(held, "fake_sas_calls")));
    const auto last = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(held, "fake_sas_last_argument")));
    if (calls == nullptr || last == nullptr) return 1;
    std::printf("SendSAS calls %ld, argument %ld\n", calls(), last());
    if (calls() != 1 || last() != FALSE) return 1;
  }
  return 0;
}
