#include "ffi/host_flows.h"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "ffi/delivery.h"
#include "ffi/session_pumps.h"

namespace tervin::ffi {

host::IdentityAccess identity_access_of(std::shared_ptr<SettingsCell> settings) {
  host::IdentityAccess a;
  a.snapshot = [settings]() -> std::optional<identity::DeviceIdentity> {
    auto g = settings->lock();
    if (g.poisoned()) return std::nullopt;
    return identity::clone_device_identity(*g);
  };
  a.with_lock = [settings](const std::function<void(identity::DeviceIdentity&)>& fn) {
    auto g = settings->lock();
    if (g.poisoned()) return false;
    fn(*g);
    return true;
  };
  return a;
}

host::SessionInstaller session_installer_of(RuntimeHandle& handle, HostCallbacks callbacks) {
  return [active = handle.active_session, audio = handle.audio_callback, callbacks](
             transport::StartedSession started, std::string connected, std::string end) {
    SessionReceivers rx{std::move(started.control), std::move(started.video), std::move(started.audio)};
    install_active_session(std::move(started.session), std::move(rx), active, audio, callbacks, std::move(connected),
                           std::move(end), nullptr);
  };
}

host::StatusSink status_sink_of(HostCallbacks callbacks) {
  return [callbacks](std::string_view text) { emit_host_text(callbacks.on_status, callbacks.user_data, text); };
}

void close_listener(quic::Endpoint endpoint, std::chrono::milliseconds limit) {
  if (!endpoint.valid()) return;
  endpoint.close(0, "host stopped");
  // The socket goes once the closed connections have finished their closing
  // period; wait for that so the port is free when the caller goes on.
  auto done = asio::co_spawn(
      async::runtime(),
      [endpoint, limit]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, limit);
        std::error_code ec;
        auto idle = endpoint.wait_idle();
        (void)co_await (std::move(idle) || t.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      },
      asio::use_future);
  done.wait_for(limit + std::chrono::milliseconds(500));
}

}  // namespace tervin::ffi
