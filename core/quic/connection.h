// A QUIC connection of this layer: stream open/accept, close with an
// application code and reason, the close reason (idle time-out told apart,
// the peer's application code readable), path facts, counters, the peer's
// certificate and the TLS keying-material exporter.
//
// Connection is a cheap copyable handle. All members are thread-safe; the
// engine serialises every ngtcp2 call of one connection. The connection is
// closed with code 0 and an empty reason when its last handle (including
// stream handles) is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "async/runtime.h"
#include "quic/stream.h"
#include "wire/core_error.h"

namespace tervin::quic {

namespace detail {
struct ConnCore;
}

struct CloseReason {
  enum class Kind {
    ApplicationClosed,  // the peer closed with an application code
    ConnectionClosed,   // the peer closed with a transport error (TLS alerts included)
    LocallyClosed,      // this side called close (or the endpoint closed)
    TimedOut,           // idle time-out: no packet from the peer for the idle period
    Reset,              // the peer answered with a stateless reset
    TransportError,     // this side failed the connection (certificate check, protocol)
    VersionMismatch,    // the peer speaks no version we do
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // application or transport error code
  std::string reason;      // the peer's reason text, or this side's failure text

  bool timed_out() const { return kind == Kind::TimedOut; }
  // "closed by peer: {reason} (code {code})" / "closed by peer: {code}",
  // "aborted by peer: ...", "closed", "timed out", "reset by peer",
  // the failure text, "peer doesn't implement any supported version".
  std::string display() const;
};

struct ConnectionStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;  // UDP payload bytes
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  // Packets the engine declared lost and retransmitted stream data for
  // (the engine counts no lost packets directly), and those times the
  // datagram size: an estimate, not a measurement.
  std::uint64_t packets_lost = 0;
  std::uint64_t bytes_lost_estimate = 0;
  std::chrono::microseconds smoothed_rtt{0};
  std::chrono::microseconds min_rtt{0};
  std::uint64_t congestion_window = 0;
};

class Connection {
 public:
  Connection() = default;
  bool valid() const { return core_ != nullptr; }

  // Opens a stream, waiting while the peer's stream limit is reached.
  // QuicConnection error when the connection is closed.
  asio::awaitable<Result<BiStream>> open_bi();
  asio::awaitable<Result<SendStream>> open_uni();
  // The next stream the peer opened (in opening order per kind).
  asio::awaitable<Result<BiStream>> accept_bi();
  asio::awaitable<Result<RecvStream>> accept_uni();

  // Sends CONNECTION_CLOSE with the application code and reason and enters
  // the closing period; pending stream data is abandoned. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Nullopt while open (or still handshaking).
  std::optional<CloseReason> close_reason() const;
  // Waits until the connection is closed and gives the reason.
  asio::awaitable<CloseReason> closed() const;

  // The peer's current address (IPv4-mapped IPv6 shown as IPv4).
  asio::ip::udp::endpoint remote_address() const;
  // The local IP the peer's datagrams arrive at, when the socket reports it.
  std::optional<asio::ip::address> local_ip() const;
  std::chrono::microseconds rtt() const;
  ConnectionStats stats() const;
  // Unique per process; stable for the connection's life.
  std::uint64_t stable_id() const;
  // The event loop the connection lives on. Tasks that drive it (readers,
  // writers) run there without changing threads (async::spawn_on); they
  // must not block.
  async::LoopExecutor executor() const;
  bool is_server() const;
  // Server side: lifts the unadmitted limits of the profile (small windows,
  // one bidirectional stream) to its full values, once the application has
  // accepted who the peer is. Idempotent; nothing to do on a client.
  void admit();

  // The peer's end-entity certificate (DER), when it presented one.
  std::optional<std::vector<std::uint8_t>> peer_certificate() const;
  // SHA-256 hex of the peer's first certificate; nullopt without one.
  std::optional<std::string> peer_fingerprint() const;
  std::string alpn() const;
  // The server name the client sent (on a server), or asked for (client).
  std::string server_name() const;

  // TLS exporter (RFC 5705 / RFC 8446 7.5) with an empty context; Tls
  // error before the handshake completed.
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::size_t length) const;

  bool operator==(const Connection& o) const { return core_ == o.core_; }

 private:
  friend class Endpoint;
  friend class Incoming;
  explicit Connection(std::shared_ptr<detail::ConnToken> token);
  std::shared_ptr<detail::ConnToken> token_;
  detail::ConnCore* core_ = nullptr;
};

// Closes the guarded connection with `code` and `reason` when the guard is
// destroyed (including when the coroutine holding it is cancelled), unless
// `release()` took the connection out first.
class CloseOnDrop {
 public:
  explicit CloseOnDrop(Connection c, std::uint64_t code = 0, std::string reason = "race lost")
      : conn_(std::move(c)), code_(code), reason_(std::move(reason)) {}
  CloseOnDrop(CloseOnDrop&& o) noexcept
      : conn_(std::exchange(o.conn_, std::nullopt)), code_(o.code_), reason_(std::move(o.reason_)) {}
  CloseOnDrop& operator=(CloseOnDrop&&) = delete;
  CloseOnDrop(const CloseOnDrop&) = delete;
  ~CloseOnDrop() {
    if (conn_) conn_->close(code_, reason_);
  }
  const Connection& get() const { return *conn_; }
  Connection release() { return *std::exchange(conn_, std::nullopt); }

 private:
  std::optional<Connection> conn_;
  std::uint64_t code_;
  std::string reason_;
};

}  // namespace tervin::quic
