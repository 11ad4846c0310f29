// C ABI: identity and trust, access codes, version, directories, text release.
#include <algorithm>
#include <vector>

#include "ffi/c_text.h"
#include "ffi/json_out.h"
#include "ffi/runtime_handle.h"
#include "identity/codes.h"
#include "identity/config.h"
#include "text/app_dirs.h"
#include "text/utf8.h"
#include "wan/network_settings.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

std::string identity_json(RuntimeHandle& h) {
  const identity::DeviceIdentity id = settings_snapshot(h);
  const std::string host_ticket = read_text_cell(*h.host_ticket);
  const std::string coord_status = read_text_cell(*h.coord_status);
  const std::string last_peer = read_text_cell(*h.last_connected_peer);

  std::vector<identity::TrustedPeer> peers;
  peers.reserve(id.trusted_peers.size());
  for (const auto& [_, p] : id.trusted_peers) peers.push_back(p);
  std::stable_sort(peers.begin(), peers.end(),
                   [](const auto& a, const auto& b) { return a.last_connected_ms > b.last_connected_ms; });

  JsonOut o;
  o.begin_object();
  o.key("device_id").str(id.device_id);
  o.key("device_name").str(id.device_name);
  o.key("device_code").str(id.device_code);
  o.key("formatted_code").str(identity::format_identity_code(id));
  o.key("endpoint_id").str(identity::endpoint_id_text(id));
  o.key("cert_fingerprint").str(id.cert_fingerprint);
  o.key("last_connected_peer").str(last_peer);
  o.key("host_ticket").str(host_ticket);
  o.key("coord_status").str(coord_status);
  o.key("wan_config").raw(wan::write_wan_config_json(wan::without_relay_token(id.wan_config)));
  o.key("trusted_peers").raw(text::write_json_compact(peers));
  o.end_object();
  auto doc = std::move(o).finish();
  return doc ? std::move(*doc) : std::string("{}");
}

}  // namespace

extern "C" {

TERVIN_API void tervin_free_string(char* text) { free_c_string(text); }

TERVIN_API char* tervin_generate_access_code(uint8_t strong) {
  try {
    const std::string code = strong != 0 ? identity::make_access_code(identity::system_random(), 0, 8)
                                         : identity::make_numeric_pin();
    return new_c_string(code);
  } catch (...) {
    return nullptr;
  }
}

TERVIN_API char* tervin_get_core_version(void) {
  try {
    return new_c_string("0.8.0");
  } catch (...) {
    return nullptr;
  }
}

TERVIN_API char* tervin_get_identity_json(RuntimeHandle* runtime) {
  if (!runtime) return nullptr;
  try {
    return new_c_string(identity_json(*runtime));
  } catch (...) {
    return nullptr;  // the settings cell is unusable
  }
}

TERVIN_API int32_t tervin_remove_trusted_peer(RuntimeHandle* runtime, const char* device_id) {
  if (!runtime || !device_id) return -1;
  try {
    auto id = utf8_arg(device_id);
    if (!id) return -2;
    auto guard = runtime->settings->lock();
    if (guard.poisoned()) return -3;
    auto removed = identity::remove_trusted_peer(*guard, *id);
    if (!removed) return -4;
    return removed.value() ? 0 : 1;
  } catch (...) {
    return -4;
  }
}

TERVIN_API int32_t tervin_set_app_dirs(const char* config_dir, const char* data_dir) {
  try {
    auto read = [](const char* p, bool& bad) -> std::optional<std::filesystem::path> {
      if (!p) return std::nullopt;
      auto v = utf8_arg(p);
      if (!v) {
        bad = true;
        return std::nullopt;
      }
      auto t = text::trim_unicode(*v);
      if (t.empty()) return std::nullopt;
      return std::filesystem::path(std::string(t));
    };
    bool bad = false;
    auto config = read(config_dir, bad);
    if (bad) return -1;
    auto data = read(data_dir, bad);
    if (bad) return -2;
    text::set_app_dirs(config, data);
    return 0;
  } catch (...) {
    return -99;
  }
}

}  // extern "C"
