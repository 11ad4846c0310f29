// Entry point of quenlor_win_media.dll. Resources are released only when the
// library is unloaded by FreeLibrary: at process exit other threads are
// already gone and COM and Direct3D objects must not be touched.
#include "win_internal.h"

using namespace tervin::win_media::win;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    stop_audio_at_unload();
    destroy_live_encoders_at_unload();
    release_window_capture_at_unload();
    release_duplication_state_at_unload();
    release_gdi_slots_at_unload();
  }
  return TRUE;
}
