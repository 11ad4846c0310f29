// Stand-in sas.dll: records the calls of SendSAS instead of pressing
// Ctrl+Alt+Del. Built a second time without SendSAS for the missing-export case.
#include <windows.h>

namespace {
LONG g_calls = 0;
LONG g_last = -1;
}  // namespace

extern "C" {
#ifndef FAKE_SAS_WITHOUT_EXPORT
__declspec(dllexport) void WINAPI SendSAS(BOOL as_user) {
  InterlockedIncrement(&g_calls);
  InterlockedExchange(&g_last, as_user);
}
#endif
__declspec(dllexport) LONG fake_sas_calls() { return g_calls; }
__declspec(dllexport) LONG fake_sas_last_argument() { return g_last; }
}
