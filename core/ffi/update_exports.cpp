// C ABI: the core release check (started on the shared runtime, result through
// a callback) and the blocking application update check (its own
// single-thread runtime per call).
// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstring>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "app_update/app_check.h"
#include "app_update/core_check.h"
#include "ffi/c_text.h"
#include "ffi/delivery.h"
#include "ffi/runtime_handle.h"
#include "log/log.h"
#include "text/utf8.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

std::string lossy_or(const char* text, const char* fallback) {
  return text ? text::utf8_lossy(std::string_view(text)) : std::string(fallback);
}

}  // namespace

extern "C" {

TERVIN_API int32_t tervin_check_update_channel(RuntimeHandle* runtime, const char* current_version,
                                               const char* platform, const char* arch, const char* channel,
                                               TextCallback on_result, void* user_data) {
  if (!runtime) return -1;
  try {
    app_update::CoreCheckInputs in;
    in.version = lossy_or(current_version, "");
    in.platform = lossy_or(platform, "windows");
    in.architecture = lossy_or(arch, "x86_64");
    in.channel = channel ? app_update::parse_update_channel(text::utf8_lossy(std::string_view(channel)))
                         : app_update::UpdateChannel::Stable;
    // The handle's server settings are not used: the update server is a build
    // setting and always verified, whatever the handle allows elsewhere.
    (void)settings_snapshot(*runtime);
    auto deliver = [on_result, user_data](std::string_view json) { emit_host_text(on_result, user_data, json); };
    asio::co_spawn(asio::make_strand(*runtime->runtime), app_update::check_update_task(std::move(in), deliver),
                   [](std::exception_ptr e) {
                     if (e) log::get("tervin_core::update")->error("core release check ended abnormally");
                   });
    return 0;
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_check_update(RuntimeHandle* runtime, const char* current_version, const char* platform,
                                       const char* arch, TextCallback on_result, void* user_data) {
  return tervin_check_update_channel(runtime, current_version, platform, arch, nullptr, on_result, user_data);
}

TERVIN_API char* tervin_check_app_update_json(const char* request_json) {
  if (!request_json) return nullptr;
  try {
    auto request = app_update::read_app_update_request(std::string_view(request_json, std::strlen(request_json)));
    if (!request) return nullptr;
    std::optional<app_update::AppUpdateResult> result;
    {
      asio::io_context private_runtime(1);
      asio::co_spawn(private_runtime, app_update::update_fetch_timeout(std::move(*request)),
                     [&result](std::exception_ptr e, app_update::AppUpdateResult r) {
                       if (!e) result = std::move(r);
                     });
      private_runtime.run();
    }
    if (!result) return nullptr;
    return new_c_string(app_update::write_app_update_result(*result));
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
