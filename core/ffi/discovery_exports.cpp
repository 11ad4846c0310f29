// C ABI: browsing the LAN and listing the devices found. The discovery lives
// in the identity's shared cell; the exports hold its lock only while they
// call into it, and the browse itself runs on a thread of its own.
#include "discovery/lan_discovery.h"
#include "async/task.h"
#include "ffi/c_text.h"
#include "ffi/host_run.h"
#include "ffi/overlay_addrs.h"
#include "ffi/runtime_handle.h"
#include "log/log.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

// Mode 0 browses; mode 1 is the discovery start of the desktop application,
// which also binds the shared peer-to-peer endpoint ahead of the first
// connect (before the discovery is touched, so a failed browse still binds).
int32_t start_lan_browse(RuntimeHandle* handle, int mode) {
  if (!handle) return -1;
  if (mode == 1) {
    (void)settings_snapshot(*handle);
    if (!endpoint_is_live(*handle->shared_host) && handle->shared_host->host_registrations.load() == 0) {
      async::spawn(host_endpoint_bind_task(handle->shared_host, handle->settings, nullptr)).detach();
    }
  }
  const std::string own_id = settings_snapshot(*handle).device_id;
  auto g = handle->lan_discovery->lock();
  if (g.poisoned()) return -1;
  if (!*g) {
    auto created = discovery::create_lan_discovery();
    if (!created) {
      log::get("tervin_core::discovery")->debug("{}", created.error().display());
      return -2;
    }
    *g = std::move(*created);
  }
  auto r = discovery::start_mdns_browse(**g, own_id);
  if (!r) {
    log::get("tervin_core::discovery")->debug("{}", r.error().display());
    return -3;
  }
  return 0;
}

}  // namespace

extern "C" {

TERVIN_API int32_t tervin_browse_lan(RuntimeHandle* runtime) {
  try {
    return start_lan_browse(runtime, 0);
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_start_discovery(RuntimeHandle* runtime) {
  try {
    return start_lan_browse(runtime, 1);
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_stop_browsing_lan(RuntimeHandle* runtime) {
  if (!runtime) return -1;
  try {
    auto g = runtime->lan_discovery->lock();
    if (g.poisoned()) return -1;
    if (*g && !discovery::stop_mdns_browse(**g)) return -2;
    return 0;
  } catch (...) {
    return -99;
  }
}

TERVIN_API char* tervin_list_peers_json(RuntimeHandle* runtime) {
  if (!runtime) return nullptr;
  try {
    std::vector<discovery::DiscoveredPeer> peers;
    {
      auto g = runtime->lan_discovery->lock();
      if (!g.poisoned() && *g) peers = discovery::list_discovered_peers(**g);
    }
    const std::string text = discovery::discovered_peers_json(peers).value_or("[]");
    return new_c_string(text);
  } catch (...) {
    return new_c_string("[]");
  }
}

}  // extern "C"
