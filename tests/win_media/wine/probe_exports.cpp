// The one export the test copy of the library adds to its own: the audio
// client seam, so a test can keep the capture thread of a copy loaded with
// LoadLibraryW delivering.
#include "win_internal.h"

extern "C" __declspec(dllexport) void ql_probe_set_audio_client_factory(
    tervin::win_media::win::AudioClientFactoryFn fn) {
  tervin::win_media::win::set_audio_client_factory_for_testing(fn);
}
