// C ABI: the network endpoint check (a blocking export on a private
// runtime), the server settings exports and the direct-only preference.
// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "async/task.h"
#include "ffi/c_text.h"
#include "ffi/runtime_handle.h"
#include "identity/device_identity.h"
#include "log/log.h"
#include "text/app_dirs.h"
#include "vantel/relay_check.h"
#include "wan/endpoint_check.h"
#include "wan/network_settings.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

// NULL: the default configuration directory; empty or not UTF-8: nullopt.
std::optional<std::filesystem::path> config_dir_arg(const char* dir) {
  if (!dir) return text::config_dir();
  auto v = utf8_arg(dir);
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(std::string(*v));
}

// A network override from the caller, read and validated; nullopt for NULL,
// text that is not UTF-8, unreadable JSON or values the override refuses.
std::optional<wan::NetworkOverride> override_arg(const char* json) {
  if (!json) return std::nullopt;
  auto text = utf8_arg(json);
  if (!text) return std::nullopt;
  auto parsed = wan::read_network_override(*text);
  if (!parsed) return std::nullopt;
  return wan::validate_network_override(std::move(parsed).value());
}

// Closes the shared endpoint once the settings it was built with changed
// (shutdown_host_endpoint keeps it while a host or a client still uses it).
asio::awaitable<void> set_wan_config_task(std::shared_ptr<SharedHostCell> cell) {
  co_await shutdown_host_endpoint(std::move(cell));
}

}  // namespace

extern "C" {

TERVIN_API int32_t tervin_check_network_endpoints(const char* override_json) {
  try {
    auto valid = override_arg(override_json);
    if (!valid) return -3;
    const wan::WanConfig config = wan::apply_network_override(*valid, false);

    install_tls_provider_once();
    vantel::install_relay_check_endpoint_factory();
    std::optional<asio::io_context> io;
    try {
      io.emplace(1);
    } catch (...) {
      return -4;
    }
    int result = 0;
    std::exception_ptr failed;
    asio::co_spawn(*io, wan::check_endpoints_future(config, wan::relay_check_endpoint_factory()),
                   [&](std::exception_ptr e, int value) {
                     failed = e;
                     result = value;
                   });
    io->run();
    if (failed) std::rethrow_exception(failed);
    return result;
  } catch (const std::exception& e) {
    log::get("tervin_core::ffi")->debug("endpoint check failed: {}", e.what());
    return -99;
  } catch (...) {
    return -99;
  }
}

TERVIN_API char* tervin_get_managed_wan_config_json(void) {
  try {
    const wan::WanConfig c = wan::default_network_settings();
    text::Json obj = text::Json::object();
    obj["coord_url"] = c.coord_url;
    obj["relay_url"] = c.relay_url;
    return new_c_string(text::dump_json_compact(obj));
  } catch (...) {
    return nullptr;
  }
}

TERVIN_API char* tervin_get_network_override_json(const char* config_dir) {
  try {
    const auto dir = config_dir_arg(config_dir);
    if (!dir) return nullptr;
    auto loaded = wan::load_network_override(*dir);
    if (!loaded) return nullptr;
    return new_c_string(wan::write_network_override_json(*loaded));
  } catch (...) {
    return nullptr;
  }
}

TERVIN_API int32_t tervin_set_network_override_json(const char* config_dir, const char* override_json) {
  try {
    auto valid = override_arg(override_json);
    if (!valid) return -3;
    const auto dir = config_dir_arg(config_dir);
    if (!dir) return -4;
    return wan::save_network_override(*valid, *dir) ? 0 : -4;
  } catch (...) {
    return -4;
  }
}

TERVIN_API int32_t tervin_set_wan_config_json(RuntimeHandle* runtime, const char* preferences_json) {
  if (!runtime || !preferences_json) return -1;
  try {
    auto text = utf8_arg(preferences_json);
    if (!text) return -2;
    auto prefs = wan::read_wan_preferences(*text);
    if (!prefs) return -3;
    bool endpoint_changed = false;
    {
      auto guard = runtime->settings->lock();
      if (guard.poisoned()) return -4;
      const wan::WanConfig& current = guard->wan_config;
      if (current.direct_only_no_relay == prefs->direct_only_no_relay) return 0;
      wan::WanConfig next = current;
      next.direct_only_no_relay = prefs->direct_only_no_relay;
      endpoint_changed = wan::normalize_wan_preferences(current) != wan::normalize_wan_preferences(next);
      if (!identity::set_wan_config(*guard, std::move(next))) return -4;
    }
    if (endpoint_changed) async::spawn(set_wan_config_task(runtime->shared_host)).detach();
    return 0;
  } catch (...) {
    return -4;
  }
}

TERVIN_API void tervin_notify_network_change(RuntimeHandle* runtime) {
  if (!runtime) return;
  try {
    (void)notify_network_change(runtime->shared_host, wall_clock_ms());
  } catch (...) {
  }
}

}  // extern "C"
