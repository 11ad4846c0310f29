// C ABI: starting a connect, the connection options JSON, the target text
// helpers, and ending the connection.
//
// tervin_connect_client runs the plain address connect for address targets;
// every other connect runs the general connect task over the handle's cells.
#include "ffi/connect_exports.h"

#include "connect/connect_task.h"
#include "connect/peer_connect.h"
#include "connect/plain_connect.h"
#include "discovery/lan_discovery.h"
#include "ffi/c_text.h"
#include "ffi/delivery.h"
#include "ffi/flow_glue.h"
#include "ffi/host_flows.h"
#include "ffi/runtime_handle.h"
#include "ffi/session_pumps.h"
#include "text/utf8.h"

using namespace tervin;
using namespace tervin::ffi;

namespace tervin::ffi {

std::optional<ConnectionOptions> parse_connection_options(std::string_view json) {
  auto r = text::read_json<ConnectionOptions>(json);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<ConnectionOptions> parse_forced_mode_options(const char* json) {
  if (!json) return std::nullopt;
  auto options = parse_connection_options(json);
  if (!options || options->mode == text::LinkMode::Automatic) return std::nullopt;
  return options;
}

std::int32_t read_target_args(const char* target, const char* access_code, TargetArgs& out) {
  if (!target || !access_code) return -1;
  auto t = utf8_arg(target);
  if (!t) return -2;
  auto c = utf8_arg(access_code);
  if (!c) return -3;
  out.target = std::string(text::trim_unicode(*t));
  if (out.target.empty()) return -4;
  out.access_code = std::string(text::trim_unicode(*c));
  return 0;
}

namespace {

std::optional<std::uint16_t> valid_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::pair<std::string, std::uint16_t> parse_target_addr(std::string_view text_in, std::uint16_t default_port) {
  const std::string_view t = text::trim_unicode(text_in);
  if (t.starts_with("[")) {
    if (auto close = t.find(']'); close != std::string_view::npos) {
      std::string host(t.substr(1, close - 1));
      auto rest = t.substr(close + 1);
      if (rest.starts_with(":")) {
        if (auto p = valid_port(rest.substr(1))) return {host, *p};
      }
      return {host, default_port};
    }
  }
  const auto colons = std::count(t.begin(), t.end(), ':');
  if (colons == 1) {
    const auto at = t.find(':');
    if (auto p = valid_port(t.substr(at + 1))) return {std::string(t.substr(0, at)), *p};
  }
  return {std::string(t), default_port};
}

}  // namespace tervin::ffi

namespace {

std::int32_t start_address_connect(RuntimeHandle& h, std::string host, std::uint16_t port, std::string code,
                                   HostCallbacks callbacks) {
  auto [gen, counter] = begin_connect(h);
  connect::AddressConnect in;
  in.host = std::move(host);
  in.port = port;
  in.access_code = std::move(code);
  in.identity = identity_access(h.settings);
  in.is_current = [counter, gen] { return is_current(counter, gen); };
  in.status = status_sink(callbacks);
  in.install = session_installer(h, callbacks);
  store_connect_task(h, spawn_abortable(connect::connect_address_task(std::move(in))));
  return 0;
}

std::int32_t connect_worker(RuntimeHandle* h, const char* target, std::uint16_t port, const char* access_code,
                            const ConnectionOptions& options, HostCallbacks callbacks) {
  if (!h) return -1;
  TargetArgs args;
  if (auto rc = read_target_args(target, access_code, args)) return rc;
  if (port == 0) port = 39481;
  auto [gen, counter] = begin_connect(*h);
  connect::ConnectInput in;
  in.target = std::move(args.target);
  in.access_code = std::move(args.access_code);
  in.mode = static_cast<std::uint8_t>(options.mode);
  in.peer_hint = options.peer_hint;
  in.options_device_code = options.device_code;
  in.lan_address = options.lan_address;
  in.lan_port = options.lan_port;
  in.lan_discovered = options.lan_discovered;
  in.options_fingerprint = options.cert_fingerprint;
  in.port = port;
  in.identity = identity_access(h->settings);
  in.is_current = [counter, gen] { return is_current(counter, gen); };
  in.status = status_sink(callbacks);
  in.install = [slot = h->active_session, audio = h->audio_callback, callbacks](
                   transport::StartedSession started, std::string text, std::string end, connect::LeasePtr lease) {
    std::shared_ptr<SharedHostCell> shared = lease ? lease->hand_to_session() : nullptr;
    install_active_session(std::move(started.session),
                           SessionReceivers{std::move(started.control), std::move(started.video),
                                            std::move(started.audio)},
                           slot, audio, callbacks, std::move(text), std::move(end), std::move(shared));
  };
  in.discovered = [cell = h->lan_discovery] { return discovered_table(cell); };
  in.set_last_peer = [cell = h->last_connected_peer](const std::string& id) {
    if (!cell) return;
    auto g = cell->lock();
    if (!g.poisoned()) *g = id;
  };
  if (h->shared_host) in.peer = connect::shared_peer_paths(h->shared_host, h->settings);
  in.local = connect::system_local_facts();
  store_connect_task(*h, spawn_abortable(connect::connect_task(std::move(in))));
  return 0;
}

}  // namespace

extern "C" {

TERVIN_API int32_t tervin_connect_smart(RuntimeHandle* runtime, const char* target, uint16_t port,
                                        const char* access_code, EventCallback on_event, VideoFrameCallback on_video,
                                        TextCallback on_status, void* user_data) {
  try {
    return connect_worker(runtime, target, port, access_code, ConnectionOptions{},
                          HostCallbacks{on_event, on_video, on_status, user_data});
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_connect_client(RuntimeHandle* runtime, const char* target, uint16_t port,
                                         const char* access_code, EventCallback on_event,
                                         VideoFrameCallback on_video, TextCallback on_status, void* user_data) {
  try {
    if (!runtime || !target || !access_code) return -1;
    auto t = utf8_arg(target);
    if (!t) return -2;
    const std::string trimmed(text::trim_unicode(*t));
    if (trimmed.empty()) return -3;
    if (connect::is_ticket_or_device_code(trimmed))
      return tervin_connect_smart(runtime, target, port, access_code, on_event, on_video, on_status, user_data);
    auto c = utf8_arg(access_code);
    if (!c) return -4;
    return start_address_connect(*runtime, trimmed, port, std::string(text::trim_unicode(*c)),
                                 HostCallbacks{on_event, on_video, on_status, user_data});
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_connect_in_mode(RuntimeHandle* runtime, const char* target, uint16_t port,
                                          const char* access_code, const char* options_json, EventCallback on_event,
                                          VideoFrameCallback on_video, TextCallback on_status, void* user_data) {
  try {
    auto options = parse_forced_mode_options(options_json);
    if (!options) return -5;
    return connect_worker(runtime, target, port, access_code, *options,
                          HostCallbacks{on_event, on_video, on_status, user_data});
  } catch (...) {
    return -99;
  }
}

TERVIN_API void tervin_disconnect(RuntimeHandle* runtime) {
  if (!runtime) return;
  try {
    cancel_connect_task(*runtime);
    auto g = runtime->active_session->lock();
    if (g.poisoned()) return;
    SessionRef session = std::exchange(*g, nullptr);
    if (session) transport::close_session(*session);
  } catch (...) {
  }
}

}  // extern "C"
