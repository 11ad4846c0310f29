// C ABI: starting and stopping the host.
//
// The listener is bound on the calling thread (binding a UDP socket does not
// wait), so a start made from a callback on a runtime thread cannot deadlock.
// A restart on the same port keeps the listener and changes what it admits;
// a restart elsewhere binds first, then retires the previous listener (it
// admits no one and lives on only for its running session). A stop closes
// the listener at once, so its port is free for the next bind.
// A host on a fixed port (or with modes that serve the system's own paths)
// also runs the peer-to-peer side on the second port: the identity's shared
// endpoint, its ticket and the publication at the addressing service.
#include <cstring>
#include <thread>

#include "async/task.h"
#include "discovery/lan_discovery.h"
#include "ffi/c_text.h"
#include "ffi/delivery.h"
#include "ffi/flow_glue.h"
#include "ffi/host_flows.h"
#include "ffi/host_run.h"
#include "ffi/runtime_handle.h"
#include "host/host_tasks.h"
#include "identity/codes.h"
#include "quic/plain.h"
#include "text/utf8.h"
#include "webrtc_p2p/setup.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

constexpr std::uint8_t kModeNotGiven = 2;

// The caller's code when usable, else a new six-digit one. The buffer is read
// no further than its stated length.
std::string choose_access_code(const char* code_buf, std::size_t code_buf_len) {
  if (code_buf && code_buf_len >= 2 && code_buf[0] != '\0') {
    const void* nul = std::memchr(code_buf, '\0', code_buf_len);
    const std::size_t n = nul ? static_cast<const char*>(nul) - code_buf : code_buf_len;
    const std::string text(code_buf, n);
    if (auto valid = utf8_arg(text.c_str())) {
      auto trimmed = text::trim_unicode(*valid);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return identity::make_numeric_pin();
}

void write_back(char* code_buf, std::size_t code_buf_len, const std::string& code) {
  if (!code_buf || code_buf_len <= code.size()) return;
  std::memcpy(code_buf, code.data(), code.size());
  code_buf[code.size()] = '\0';
}

Result<quic::Endpoint> bind_listener(const identity::DeviceIdentity& id, std::uint16_t port) {
  const quic::ServerIdentity server{id.cert_der, id.key_der};
  const asio::ip::udp::endpoint addr(asio::ip::make_address_v4("0.0.0.0"), port);
  auto ep = quic::bind_quic_endpoint(server, addr);
  // A listener just closed on this port may hold the socket for a moment longer.
  for (int i = 0; i < 50 && !ep && port != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ep = quic::bind_quic_endpoint(server, addr);
  }
  return ep;
}

// The mDNS announcement of the host; a discovery that cannot start or an
// announcement the daemon refuses leaves the host running unannounced.
void announce_on_lan(RuntimeHandle& handle, const identity::DeviceIdentity& snapshot, std::uint16_t port) {
  auto g = handle.lan_discovery->lock();
  if (g.poisoned()) return;
  if (!*g) {
    auto created = discovery::create_lan_discovery();
    if (!created) return;
    *g = std::move(*created);
  }
  (void)discovery::register_mdns_service(**g, snapshot.device_id, snapshot.device_name, "windows", port,
                                         snapshot.device_code, identity::endpoint_id_text(snapshot));
}

std::uint16_t start_host_worker(RuntimeHandle* handle, std::uint16_t port, std::uint8_t standard_mode,
                                std::uint8_t tailscale_mode, char* code_buf, std::size_t code_buf_len,
                                HostCallbacks callbacks) {
  if (!handle) return 0;
  const std::string code = choose_access_code(code_buf, code_buf_len);
  write_back(code_buf, code_buf_len, code);
  const identity::DeviceIdentity snapshot = settings_snapshot(*handle);

  std::shared_ptr<HostConfig> previous;
  {
    auto g = handle->host_config->lock();
    if (!g.poisoned()) previous = *g;
  }
  // A restart on the running listener's fixed port keeps that listener (its
  // socket and sessions) and changes only what it admits, so the port is
  // never closed in between; any other start binds first and leaves the
  // running host untouched when that fails.
  const bool reuse = port != 0 && previous && previous->endpoint.valid() && previous->gate &&
                     !previous->endpoint.is_closed() && previous->endpoint.local_endpoint().port() == port;
  quic::Endpoint endpoint;
  if (reuse) {
    endpoint = previous->endpoint;
  } else {
    auto bound = bind_listener(snapshot, port);
    if (!bound) {
      emit_host_text(callbacks.on_status, callbacks.user_data, "host bind error: " + bound.error().display());
      return 0;
    }
    endpoint = *bound;
  }
  const std::uint16_t bound_port = endpoint.local_endpoint().port();

  std::optional<host::HostModes> modes;
  if (standard_mode != kModeNotGiven) modes = host::HostModes{standard_mode == 1, tailscale_mode == 1};
  host::HostContext ctx;
  ctx.identity = identity_access(handle->settings);
  ctx.limiter = handle->attempt_limiter;
  ctx.read_host_diag = [diag = handle->host_diag_state]() -> std::optional<transport::HostDiagState> {
    auto g = diag->read();
    if (g.poisoned()) return std::nullopt;
    return *g;
  };
  ctx.install = session_installer(*handle, callbacks);
  ctx.status = status_sink(callbacks);
  ctx.running = handle->host_running;
  ctx.session_config.webrtc_setup = webrtc_p2p::webrtc_session_setup();
  const host::HostContext p2p_ctx = ctx;
  auto stop = host::StopSignal::make();
  host::ListenerGate::Rules rules{code, modes, stop->flag(), host::ConnectionLimit::make(32), std::move(ctx)};

  // New rules first, then the old start's stop: no attempt finds neither.
  std::shared_ptr<HostConfig> retired;
  if (reuse) {
    previous->gate->install(std::move(rules));
  } else {
    auto cfg = std::make_shared<HostConfig>();
    cfg->endpoint = endpoint;
    cfg->gate = host::ListenerGate::make(std::move(rules));
    async::spawn(host::quic_endpoint_accept_task(endpoint, cfg->gate)).detach();
    auto g = handle->host_config->lock();
    if (!g.poisoned()) retired = std::exchange(*g, cfg);
  }
  // The old listener admits no one from now on; its running session goes on
  // and the listener goes with its last connection.
  if (retired && retired->gate) retired->gate->retire();
  retired.reset();

  stop_host_state(*handle);
  {
    auto g = handle->host_stop->lock();
    if (!g.poisoned()) *g = HostStopSender{[stop] {
      stop->send(true);
      stop->drop_sender();
    }};
  }
  handle->host_running->store(true);
  const bool standard_effective = standard_mode == kModeNotGiven || standard_mode == 1;
  if (standard_effective) announce_on_lan(*handle, snapshot, bound_port);
  {
    auto g = handle->host_event_callback->lock();
    if (!g.poisoned()) *g = EventCallbackEntry{callbacks.on_event, callbacks.user_data};
  }
  emit_host_text(callbacks.on_status, callbacks.user_data, "host listening on port " + std::to_string(bound_port));

  if (standard_effective && (modes || port != 0)) {
    {
      auto g = handle->host_registration->lock();
      if (!g.poisoned()) {
        if (*g) (*g)->host_registrations.fetch_sub(1);
        handle->shared_host->host_registrations.fetch_add(1);
        *g = handle->shared_host;
      }
    }
    HostRunConfig run;
    run.access_code = code;
    run.identity = handle->settings;
    run.stop = stop;
    run.running = handle->host_running;
    run.status_slot = handle->coord_status;
    run.cell = handle->shared_host;
    run.host_diag = handle->host_diag_state;
    run.ticket_slot = handle->host_ticket;
    run.ctx = p2p_ctx;
    run.modes = modes;
    run.p2p_port = host::peer_to_peer_port(bound_port);
    run.lan_port = bound_port;
    async::spawn(host_run_task(std::move(run))).detach();
  }
  return bound_port;
}

}  // namespace

extern "C" {

TERVIN_API uint16_t tervin_start_host(RuntimeHandle* runtime, uint16_t port, char* code_buf, size_t code_buf_len,
                                      EventCallback on_event, VideoFrameCallback on_video, TextCallback on_status,
                                      void* user_data) {
  try {
    return start_host_worker(runtime, port, kModeNotGiven, 0, code_buf, code_buf_len,
                             HostCallbacks{on_event, on_video, on_status, user_data});
  } catch (...) {
    return 0;
  }
}

TERVIN_API uint16_t tervin_start_host_with_modes(RuntimeHandle* runtime, uint16_t port, uint8_t standard_enabled,
                                                 uint8_t tailscale_enabled, char* code_buf, size_t code_buf_len,
                                                 EventCallback on_event, VideoFrameCallback on_video,
                                                 TextCallback on_status, void* user_data) {
  try {
    if ((standard_enabled | tailscale_enabled) != 1) return 0;
    return start_host_worker(runtime, port, standard_enabled, tailscale_enabled, code_buf, code_buf_len,
                             HostCallbacks{on_event, on_video, on_status, user_data});
  } catch (...) {
    return 0;
  }
}

TERVIN_API void tervin_stop_host(RuntimeHandle* runtime) {
  if (!runtime) return;
  try {
    runtime->host_running->store(false);
    stop_host_state(*runtime);
    SessionRef session;
    {
      auto g = runtime->active_session->lock();
      if (!g.poisoned()) session = std::exchange(*g, nullptr);
    }
    if (session) transport::close_session(*session);
    std::shared_ptr<HostConfig> cfg;
    {
      auto g = runtime->host_config->lock();
      if (!g.poisoned()) cfg = std::exchange(*g, nullptr);
    }
    if (cfg && cfg->gate) cfg->gate->retire();
    if (cfg) close_listener(cfg->endpoint, std::chrono::milliseconds(2000));
    async::spawn(shutdown_host_endpoint(runtime->shared_host)).detach();
    {
      auto g = runtime->host_ticket->lock();
      if (!g.poisoned()) g->clear();
    }
    {
      auto g = runtime->coord_status->lock();
      if (!g.poisoned()) *g = "已停止";
    }
    {
      auto g = runtime->lan_discovery->lock();
      if (!g.poisoned()) *g = nullptr;
    }
    {
      auto g = runtime->host_event_callback->lock();
      if (!g.poisoned()) g->reset();
    }
  } catch (...) {
  }
}

}  // extern "C"
