// The host's plain QUIC side: the accept task that takes every incoming
// attempt of the plain listener, filters it by the host modes and the
// connection limit, and one short-lived connection task per attempt that runs
// the transport and session handshakes under a time limit and hands the new
// session to the runtime (or, for a diagnostic-only client, keeps it briefly
// and closes it).
//
// The peer-to-peer endpoint's side is in p2p_accept.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "async/wait_queue.h"
#include "host/flow_context.h"
#include "host/stop_signal.h"
#include "quic/endpoint.h"
#include "transport/attempt_limiter.h"
#include "transport/handshake.h"

namespace tervin::host {

// Which networks a host started with modes serves.
struct HostModes {
  bool native_mode = true;   // LAN and public addresses (and the peer-to-peer side)
  bool overlay_mode = false;  // clients on the overlay network (100.64.0.0/10, fd7a:115c:a1e0::/48)
};

// Admission of an attempt on the plain listener when modes are given.
// `own_overlay`: this computer's own overlay interface addresses.
bool overlay_peer_filter(bool native_mode, bool overlay_mode, const std::optional<asio::ip::address>& local,
                         const asio::ip::address& remote, const std::vector<asio::ip::address>& own_overlay);


// A counting semaphore taken without waiting; a permit returns when dropped.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  class Permit {
   public:
    Permit(Permit&& o) noexcept : limit_(std::move(o.limit_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (limit_) limit_->available_.fetch_add(1);
    }

   private:
    friend class ConnectionLimit;
    explicit Permit(std::shared_ptr<ConnectionLimit> l) : limit_(std::move(l)) {}
    std::shared_ptr<ConnectionLimit> limit_;
  };

  static std::shared_ptr<ConnectionLimit> make(int permits = 32);
  std::optional<Permit> try_acquire();
  int available() const { return available_.load(); }

 private:
  explicit ConnectionLimit(int permits) : available_(permits) {}
  std::atomic<int> available_;
};

// Connections of one source address still in their handshakes: a source at
// its cap is refused, so that one address cannot hold every connection slot.
class HandshakeSources : public std::enable_shared_from_this<HandshakeSources> {
 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class HandshakeSources;
    Slot(std::shared_ptr<HandshakeSources> o, std::string k) : owner_(std::move(o)), key_(std::move(k)) {}
    std::shared_ptr<HandshakeSources> owner_;
    std::string key_;
  };

  static std::shared_ptr<HandshakeSources> make(int per_source = 4);
  std::optional<Slot> try_acquire(const std::string& key);
  int in_handshake(const std::string& key) const;

 private:
  explicit HandshakeSources(int per_source) : per_source_(per_source) {}
  const int per_source_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> counts_;
};

// What a refused attempt's client reads in the refusal.
inline constexpr std::string_view kHostBusyText =
    "host busy: too many connections are waiting to be admitted, try again shortly";

// The second port of a host: bound + 1 for 1..65534, else 39482.
std::uint16_t peer_to_peer_port(std::uint16_t bound_port);

// The limiter key of a plain attempt: the remote IP without port, brackets or zone.
std::string limiter_key_for(const asio::ip::address& remote);

// True when `text` holds the bytes "closed" (case-sensitive).
bool contains_closed(std::string_view text);

// Everything a connection task shares with the runtime.
struct HostContext {
  IdentityAccess identity;
  std::shared_ptr<transport::AttemptLimiter> limiter;
  // The runtime's host diagnostics state (copied under its read lock); nullopt skips.
  std::function<std::optional<transport::HostDiagState>()> read_host_diag;
  SessionInstaller install;
  StatusSink status;
  transport::SessionConfig session_config;
  // The bound on one attempt's handshakes, and the life of a diagnostic-only session.
  std::chrono::milliseconds accept_limit{12'000};
  // From the end of the TLS handshake to the Hello's first byte.
  std::chrono::milliseconds hello_limit{3'000};
  // Connections of one source address in their handshakes at once.
  std::shared_ptr<HandshakeSources> sources = HandshakeSources::make();
  std::chrono::milliseconds diagnostic_life{16'000};
  // False once the host itself stops. A restart stops the old start's tasks
  // but keeps this true, so a session whose accept went out just before the
  // restart is handed over rather than cut. Unset: the stop flag decides.
  std::shared_ptr<const std::atomic<bool>> running;
};

// The transport handshake of the attempt, its control stream and the host side
// of the session handshake. No overall time limit of its own; the client's
// stream and the Hello's first byte must arrive within `hello_limit` of the
// transport handshake (PeerClosed otherwise).
asio::awaitable<Result<transport::HostHandshakeOutcome>> accept_quic_incoming(
    quic::Incoming incoming, identity::DeviceIdentity identity, std::shared_ptr<transport::AttemptLimiter> limiter,
    std::string access_code, transport::SessionConfig config = {},
    std::chrono::milliseconds hello_limit = std::chrono::milliseconds(3'000));

// One incoming attempt from handshake to hand-over; holds `permit` throughout
// and `source` until the handshake is decided.
asio::awaitable<void> quic_accept_loop(ConnectionLimit::Permit permit, quic::Incoming incoming,
                                       std::string access_code, StopFlag stop, HostContext ctx,
                                       std::optional<HandshakeSources::Slot> source = std::nullopt);

// A failed handshake as the host shows it: nothing for a peer that closed
// (kind PeerClosed or a text holding "closed") or while the host stops,
// else `prefix` and the error's text on the status sink.
void report_accept_failure(const CoreError& error, const StopFlag& stop, const HostContext& ctx,
                           std::string_view prefix);

// The host side of the session handshake on a connection just established:
// waits at most `hello_limit` for the client's Hello stream, then admits it
// through `limiter` under `limiter_key`. `kind` names the connection in debug
// lines ("plain QUIC", "peer-to-peer").
asio::awaitable<Result<transport::HostHandshakeOutcome>> accept_session_handshake(
    transport::ConnectionBackend backend, std::string limiter_key, std::string kind,
    identity::DeviceIdentity identity, std::shared_ptr<transport::AttemptLimiter> limiter, std::string access_code,
    transport::SessionConfig config, std::chrono::milliseconds hello_limit);

// What becomes of a session whose handshake succeeded: closed when the host
// stops (`ctx.running` false, or `stop` set when that is unset); otherwise the host's diagnostics state is copied in (when
// `copy_diag`), the client is recorded as a trusted peer, and the session is
// kept briefly for a diagnostic-only client or installed with
// `connected_text`.
asio::awaitable<void> hand_over_session(transport::HostHandshakeOutcome out, std::string own_name, StopFlag stop,
                                        HostContext ctx, bool copy_diag,
                                        std::function<std::string(transport::HostHandshakeOutcome&)> connected_text);

// What the one accept task of a plain listener admits with. A restart on the
// listener's port installs new rules here, so the socket and its running
// sessions stay as they are and no attempt meets a closed port; retiring ends
// the accept task, after which the listener lives only as long as its
// connections.
class ListenerGate : public std::enable_shared_from_this<ListenerGate> {
 public:
  struct Rules {
    std::string access_code;
    std::optional<HostModes> modes;
    StopFlag stop;
    std::shared_ptr<ConnectionLimit> limit;
    HostContext ctx;
  };

  static std::shared_ptr<ListenerGate> make(Rules rules);
  void install(Rules rules);
  void retire();
  // The rules in force; null once retired.
  std::shared_ptr<const Rules> rules() const;
  // Completes once retired.
  asio::awaitable<void> retired();

 private:
  explicit ListenerGate(Rules rules) : rules_(std::make_shared<const Rules>(std::move(rules))) {}
  mutable std::mutex mu_;
  std::shared_ptr<const Rules> rules_;
  async::WaitQueue waiters_;
};

// Accepts attempts under the gate's rules until the listener is closed, the
// gate is retired or a stop of the rules in force is seen at an attempt.
asio::awaitable<void> quic_endpoint_accept_task(quic::Endpoint endpoint, std::shared_ptr<ListenerGate> gate);

// The same with fixed rules.
asio::awaitable<void> quic_endpoint_accept_task(quic::Endpoint endpoint, std::string access_code,
                                                std::optional<HostModes> modes, StopFlag stop,
                                                std::shared_ptr<ConnectionLimit> limit, HostContext ctx);

}  // namespace tervin::host
