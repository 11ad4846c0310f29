// C ABI: runtime handle creation and destruction.
#include "ffi/c_text.h"
#include "ffi/runtime_handle.h"

using namespace tervin::ffi;

extern "C" {

TERVIN_API RuntimeHandle* tervin_runtime_create(const char* device_name) {
  try {
    return create_runtime_handle(optional_text_arg(device_name, false), std::nullopt);
  } catch (...) {
    return nullptr;
  }
}

TERVIN_API RuntimeHandle* tervin_runtime_create_with_dir(const char* device_name, const char* config_dir) {
  try {
    auto name = optional_text_arg(device_name, false);
    auto dir = optional_text_arg(config_dir, true);
    std::optional<std::filesystem::path> path;
    if (dir) path = std::filesystem::path(*dir);
    return create_runtime_handle(name, path);
  } catch (...) {
    return nullptr;
  }
}

TERVIN_API void tervin_runtime_destroy(RuntimeHandle* runtime) { destroy_runtime_handle(runtime); }

TERVIN_API int32_t tervin_init_android_tls(void*, void*) { return 0; }

}  // extern "C"
