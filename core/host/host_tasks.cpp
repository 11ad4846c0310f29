#include "host/host_tasks.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "identity/config.h"
#include "log/log.h"
#include "transport/handshake_text.h"
#include "wan/address_rules.h"
#include "wan/local_network.h"

namespace tervin::host {

using namespace asio::experimental::awaitable_operators;

IdentityAccess identity_access(std::shared_ptr<std::mutex> mu, std::shared_ptr<identity::DeviceIdentity> id) {
  IdentityAccess a;
  a.snapshot = [mu, id]() -> std::optional<identity::DeviceIdentity> {
    std::lock_guard lk(*mu);
    return identity::clone_device_identity(*id);
  };
  a.with_lock = [mu, id](const std::function<void(identity::DeviceIdentity&)>& fn) {
    std::lock_guard lk(*mu);
    fn(*id);
    return true;
  };
  return a;
}

bool overlay_peer_filter(bool native_mode, bool overlay_mode, const std::optional<asio::ip::address>& local,
                         const asio::ip::address& remote, const std::vector<asio::ip::address>& own_overlay) {
  const bool remote_overlay = wan::is_tailscale_addr(remote);
  if (!local) return native_mode && (overlay_mode || !remote_overlay);
  if (!wan::is_tailscale_addr(*local)) return native_mode;
  bool own = false;
  for (const auto& a : own_overlay) own = own || a == *local;
  if (overlay_mode && own) return remote_overlay;
  return native_mode && !own;
}

std::shared_ptr<ConnectionLimit> ConnectionLimit::make(int permits) {
  return std::shared_ptr<ConnectionLimit>(new ConnectionLimit(permits));
}

std::optional<ConnectionLimit::Permit> ConnectionLimit::try_acquire() {
  int n = available_.load();
  while (n > 0) {
    if (available_.compare_exchange_weak(n, n - 1)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

std::shared_ptr<HandshakeSources> HandshakeSources::make(int per_source) {
  return std::shared_ptr<HandshakeSources>(new HandshakeSources(per_source));
}

std::optional<HandshakeSources::Slot> HandshakeSources::try_acquire(const std::string& key) {
  std::lock_guard lk(mu_);
  int& n = counts_[key];
  if (n >= per_source_) return std::nullopt;
  ++n;
  return Slot(shared_from_this(), key);
}

int HandshakeSources::in_handshake(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void HandshakeSources::Slot::release() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu_);
  auto it = owner_->counts_.find(key_);
  if (it != owner_->counts_.end() && --it->second <= 0) owner_->counts_.erase(it);
  owner_.reset();
}

std::uint16_t peer_to_peer_port(std::uint16_t bound_port) {
  return bound_port >= 1 && bound_port <= 65534 ? static_cast<std::uint16_t>(bound_port + 1) : 39482;
}

std::string limiter_key_for(const asio::ip::address& remote) {
  if (remote.is_v4()) return remote.to_v4().to_string();
  auto v6 = remote.to_v6();
  v6.scope_id(0);
  return v6.to_string();
}

bool contains_closed(std::string_view text) { return text.find("closed") != std::string_view::npos; }

namespace {

auto& transport_log() {
  // Never destroyed: tasks on the runtime may still log during exit.
  static const auto& l = *new std::shared_ptr<spdlog::logger>(log::get("tervin_core::transport"));
  return l;
}

// Serves a diagnostic-only client: its probes are answered by the session's
// own tasks; the control events are discarded until the session ends or the
// life runs out.
asio::awaitable<void> drain_control(async::Receiver<transport::ControlEnvelope>& rx) {
  for (;;) {
    std::optional<transport::ControlEnvelope> env = co_await rx.recv();
    if (!env) break;
  }
  co_return;
}

}  // namespace

asio::awaitable<Result<transport::HostHandshakeOutcome>> accept_quic_incoming(
    quic::Incoming incoming, identity::DeviceIdentity identity, std::shared_ptr<transport::AttemptLimiter> limiter,
    std::string access_code, transport::SessionConfig config, std::chrono::milliseconds hello_limit) {
  auto conn = co_await incoming.accept();
  if (!conn) {
    const std::string text = conn.error().display();
    transport_log()->debug("incoming plain QUIC connection aborted before session handshake: {}", text);
    co_return CoreError::peer_closed(text);
  }
  std::string key = limiter_key_for(conn->remote_address().address());
  auto op = accept_session_handshake(transport::ConnectionBackend::plain(*conn), std::move(key), "plain QUIC",
                                     std::move(identity), std::move(limiter), std::move(access_code),
                                     std::move(config), hello_limit);
  co_return co_await std::move(op);
}

asio::awaitable<Result<transport::HostHandshakeOutcome>> accept_session_handshake(
    transport::ConnectionBackend backend, std::string limiter_key, std::string kind,
    identity::DeviceIdentity identity, std::shared_ptr<transport::AttemptLimiter> limiter, std::string access_code,
    transport::SessionConfig config, std::chrono::milliseconds hello_limit) {
  transport::CloseOnDrop guard(std::move(backend), transport::kHandshakeAbortedReason);
  // A peer that has finished TLS has no reason to wait before its Hello.
  const auto hello_deadline = std::chrono::steady_clock::now() + hello_limit;
  asio::steady_timer hello_timer(co_await asio::this_coro::executor, hello_deadline);
  auto stream = co_await (guard.get().accept_bi() || hello_timer.async_wait(asio::use_awaitable));
  if (stream.index() == 1) {
    transport_log()->debug("{} connection sent no Hello stream in time", kind);
    co_return CoreError::peer_closed("no Hello stream in time");
  }
  auto& bi = std::get<0>(stream);
  if (!bi) {
    const std::string text = bi.error().display();
    transport_log()->debug("{} connection closed before Hello stream: {}", kind, text);
    co_return CoreError::peer_closed(text);
  }
  transport::HandshakeIdentity hid = transport::handshake_identity(identity);
  transport::SendHalf send = std::move(bi->send);
  transport::RecvHalf recv = std::move(bi->recv);
  auto op = transport::host_accept_handshake(std::move(guard), std::move(send), std::move(recv), std::move(hid),
                                             std::move(access_code), std::move(limiter), std::move(limiter_key),
                                             std::move(config), hello_deadline);
  co_return co_await std::move(op);
}

asio::awaitable<void> quic_accept_loop(ConnectionLimit::Permit permit, quic::Incoming incoming,
                                       std::string access_code, StopFlag stop, HostContext ctx,
                                       std::optional<HandshakeSources::Slot> source) {
  (void)permit;  // held until this task ends
  std::optional<identity::DeviceIdentity> id = ctx.identity.snapshot ? ctx.identity.snapshot() : std::nullopt;
  if (!id) co_return;
  const std::string own_name = id->device_name;

  asio::steady_timer limit(co_await asio::this_coro::executor, ctx.accept_limit);
  auto op = accept_quic_incoming(std::move(incoming), std::move(*id), ctx.limiter, std::move(access_code),
                                 ctx.session_config, ctx.hello_limit);
  auto raced = co_await (std::move(op) || limit.async_wait(asio::use_awaitable));
  if (source) source->release();  // the handshake is decided
  if (raced.index() == 1) co_return;  // the guard closed the connection with "handshake aborted"
  auto& result = std::get<0>(raced);
  if (!result) {
    report_accept_failure(result.error(), stop, ctx, "accept error: ");
    co_return;
  }
  co_await hand_over_session(std::move(*result), own_name, stop, ctx, true, [](transport::HostHandshakeOutcome& out) {
    return "client connected: " + out.hello.device_name() + " (LAN/IP)";
  });
}

void report_accept_failure(const CoreError& error, const StopFlag& stop, const HostContext& ctx,
                           std::string_view prefix) {
  if (error.kind() == ErrorKind::PeerClosed) return;
  const std::string text = error.display();
  if (contains_closed(text)) return;
  if (stop && stop->load()) return;
  if (ctx.status) ctx.status(std::string(prefix) + text);
}

asio::awaitable<void> hand_over_session(transport::HostHandshakeOutcome out, std::string own_name, StopFlag stop,
                                        HostContext ctx, bool copy_diag,
                                        std::function<std::string(transport::HostHandshakeOutcome&)> connected_text) {
  transport::Session& session = *out.started.session;
  const bool host_stopped = ctx.running ? !ctx.running->load() : (stop && stop->load());
  if (host_stopped) {
    transport::close_session(session);
    co_return;
  }

  if (copy_diag && ctx.read_host_diag) {
    if (auto state = ctx.read_host_diag()) {
      state->host_name = own_name;
      state->host_os = "windows";
      transport::host_diag_state_update(session, std::move(*state));
    }
  }

  if (out.peer_key && !out.hello.diagnostic_only() && ctx.identity.with_lock) {
    identity::TrustedPeer peer;
    peer.device_id = out.hello.device_id();
    peer.device_name = out.hello.device_name();
    peer.endpoint_id = *out.peer_key;
    peer.inbound_endpoint_id = *out.peer_key;
    peer.last_connected_ms = identity::now_unix_ms();
    ctx.identity.with_lock([&](identity::DeviceIdentity& d) { (void)identity::upsert_trusted_peer(d, peer); });
  }

  if (out.hello.diagnostic_only()) {
    asio::steady_timer life(co_await asio::this_coro::executor, ctx.diagnostic_life);
    auto drain = drain_control(out.started.control);
    (void)co_await (std::move(drain) || life.async_wait(asio::use_awaitable));
    transport::close_session(session);
    co_return;
  }

  std::string connected = connected_text(out);
  if (ctx.install) ctx.install(std::move(out.started), std::move(connected), "client disconnected");
}

std::shared_ptr<ListenerGate> ListenerGate::make(Rules rules) {
  return std::shared_ptr<ListenerGate>(new ListenerGate(std::move(rules)));
}

void ListenerGate::install(Rules rules) {
  auto next = std::make_shared<const Rules>(std::move(rules));
  std::lock_guard lk(mu_);
  if (rules_) rules_ = std::move(next);
}

void ListenerGate::retire() {
  std::lock_guard lk(mu_);
  rules_.reset();
  waiters_.notify_all();
}

std::shared_ptr<const ListenerGate::Rules> ListenerGate::rules() const {
  std::lock_guard lk(mu_);
  return rules_;
}

asio::awaitable<void> ListenerGate::retired() {
  auto self = shared_from_this();
  co_await waiters_.wait(mu_, [this] { return rules_ == nullptr; });
}

asio::awaitable<void> quic_endpoint_accept_task(quic::Endpoint endpoint, std::shared_ptr<ListenerGate> gate) {
  for (;;) {
    auto next = co_await (endpoint.accept() || gate->retired());
    if (next.index() == 1) co_return;
    std::optional<quic::Incoming> incoming = std::move(std::get<0>(next));
    if (!incoming) co_return;
    const std::shared_ptr<const ListenerGate::Rules> rules = gate->rules();
    if (!rules || (rules->stop && rules->stop->load())) {
      incoming->refuse();
      co_return;
    }
    const HostContext& ctx = rules->ctx;
    if (rules->modes) {
      std::optional<asio::ip::address> local = incoming->local_ip();
      if (local) local = wan::unmapped(*local);
      std::vector<asio::ip::address> own;
      if (local && wan::is_tailscale_addr(*local)) own = wan::tailscale_addresses();
      if (!overlay_peer_filter(rules->modes->native_mode, rules->modes->overlay_mode, local,
                               wan::unmapped(incoming->remote_address().address()), own)) {
        incoming->refuse();
        continue;
      }
    }
    std::optional<HandshakeSources::Slot> source =
        ctx.sources ? ctx.sources->try_acquire(limiter_key_for(wan::unmapped(incoming->remote_address().address())))
                    : std::nullopt;
    if (ctx.sources && !source) {
      incoming->refuse(kHostBusyText);
      continue;
    }
    auto permit = rules->limit->try_acquire();
    if (!permit) {
      incoming->refuse(kHostBusyText);
      continue;
    }
    async::spawn(quic_accept_loop(std::move(*permit), std::move(*incoming), rules->access_code, rules->stop, ctx,
                                  std::move(source)))
        .detach();
  }
}

asio::awaitable<void> quic_endpoint_accept_task(quic::Endpoint endpoint, std::string access_code,
                                                std::optional<HostModes> modes, StopFlag stop,
                                                std::shared_ptr<ConnectionLimit> limit, HostContext ctx) {
  auto gate = ListenerGate::make(
      ListenerGate::Rules{std::move(access_code), modes, std::move(stop), std::move(limit), std::move(ctx)});
  co_await quic_endpoint_accept_task(std::move(endpoint), std::move(gate));
}

}  // namespace tervin::host
