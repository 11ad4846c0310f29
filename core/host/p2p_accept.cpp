#include "host/p2p_accept.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ffi/host_event.h"
#include "log/log.h"
#include "transport/handshake_text.h"
#include "wan/address_rules.h"

namespace tervin::host {

using namespace asio::experimental::awaitable_operators;

namespace {

auto& transport_log() {
  // Never destroyed: tasks on the runtime may still log during exit.
  static const auto& l = *new std::shared_ptr<spdlog::logger>(log::get("tervin_core::transport"));
  return l;
}

}  // namespace

asio::awaitable<Result<transport::HostHandshakeOutcome>> accept_p2p_incoming(
    vantel::Incoming incoming, identity::DeviceIdentity identity, std::shared_ptr<transport::AttemptLimiter> limiter,
    std::string access_code, transport::SessionConfig config, std::chrono::milliseconds hello_limit) {
  auto conn = co_await incoming.accept();
  if (!conn) {
    const std::string text = conn.error().display();
    transport_log()->debug("incoming peer-to-peer connection aborted before session handshake: {}", text);
    co_return CoreError::peer_closed(text);
  }
  std::string key = vantel::endpoint_id_text(conn->remote_id());
  auto op = accept_session_handshake(transport::ConnectionBackend::peer_to_peer(*conn), std::move(key),
                                     "peer-to-peer", std::move(identity), std::move(limiter),
                                     std::move(access_code), std::move(config), hello_limit);
  co_return co_await std::move(op);
}

bool p2p_overlay_refused(const vantel::Incoming& incoming) {
  const vantel::RemoteTransport remote = incoming.remote();
  if (const auto* ip = std::get_if<asio::ip::udp::endpoint>(&remote.addr); ip && wan::is_tailscale_addr(ip->address())) return true;
  const auto local = incoming.local_ip();
  return local && wan::is_tailscale_addr(*local);
}

std::string p2p_connected_text(std::string_view device_name, std::uint8_t route_kind, std::uint32_t rtt_ms) {
  std::string out = "client connected: ";
  out += device_name;
  out += " (";
  out += ffi::link_mode_text(route_kind);
  out += ", " + std::to_string(rtt_ms) + "ms)";
  return out;
}

asio::awaitable<void> p2p_accept_loop(ConnectionLimit::Permit permit, vantel::Incoming incoming,
                                      std::string access_code, StopFlag stop,
                                      std::shared_ptr<const std::atomic<bool>> running, HostContext ctx) {
  (void)permit;  // held until this task ends
  std::optional<identity::DeviceIdentity> id = ctx.identity.snapshot ? ctx.identity.snapshot() : std::nullopt;
  if (!id) co_return;
  const std::string own_name = id->device_name;

  asio::steady_timer limit(co_await asio::this_coro::executor, ctx.accept_limit);
  auto op = accept_p2p_incoming(std::move(incoming), std::move(*id), ctx.limiter, std::move(access_code),
                                ctx.session_config, ctx.hello_limit);
  auto raced = co_await (std::move(op) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return;  // the guard closed the connection with "handshake aborted"
  auto& result = std::get<0>(raced);
  if (!result) {
    report_accept_failure(result.error(), stop, ctx, "wan accept error: ");
    co_return;
  }
  const bool copy_diag = running && running->load();
  co_await hand_over_session(std::move(*result), own_name, stop, std::move(ctx), copy_diag,
                             [](transport::HostHandshakeOutcome& out) {
                               const wan::ActivePathInfo route = transport::session_route_info(*out.started.session);
                               return p2p_connected_text(out.hello.device_name(), static_cast<std::uint8_t>(route.kind),
                                                         route.rtt_ms);
                             });
}

}  // namespace tervin::host
