// ConnectionBackend: the connection under a session or a connect candidate.
// It is one of two kinds: a plain QUIC connection of our QUIC layer, or (once
// that layer exists) a connection of the relay-assisted peer-to-peer layer.
// Every operation the session needs of a connection is here and branches on
// the kind; nothing else of either layer leaks into the session.
//
// Also here: the stream helpers every stream user shares (exact read, whole
// write, unidirectional open, one control frame), with their error kinds, and
// CloseOnDrop, the guard that owns a connection until its session exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/connection.h"
#include "tervin_v1.pb.h"
#include "transport/auth_proof.h"
#include "wire/core_error.h"

namespace tervin::transport {

// Stream halves of either kind. Only the plain kind exists so far, so these
// are the QUIC layer's own types.
using SendHalf = quic::SendStream;
using RecvHalf = quic::RecvStream;

struct BackendStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_lost = 0;
};

class ConnectionBackend {
 public:
  enum class Kind : std::uint8_t { PlainQuic, PeerToPeer };

  static ConnectionBackend plain(quic::Connection c) { return ConnectionBackend(std::move(c)); }

  Kind kind() const { return Kind::PlainQuic; }
  // The plain QUIC connection; null for the other kind.
  const quic::Connection* plain_connection() const { return std::get_if<quic::Connection>(&conn_); }

  asio::awaitable<Result<quic::BiStream>> open_bi() const;
  asio::awaitable<Result<quic::BiStream>> accept_bi() const;
  asio::awaitable<Result<SendHalf>> open_uni() const;
  asio::awaitable<Result<RecvHalf>> accept_uni() const;

  void close(std::uint64_t code, std::string_view reason) const;
  // The peer is accepted: its connection gets the profile's full windows and streams.
  void admit() const;
  std::optional<quic::CloseReason> close_reason() const;
  asio::awaitable<quic::CloseReason> closed() const;

  asio::ip::udp::endpoint remote_address() const;
  std::chrono::nanoseconds rtt() const;
  BackendStats stats() const;
  // The event loop the connection lives on (see quic::Connection::executor).
  async::LoopExecutor executor() const;
  // An identity of the connection, stable while it lives.
  std::uint64_t connection_id() const;
  // 32 bytes from the TLS exporter with an empty context; none when the
  // connection cannot export.
  std::optional<ExportedKey> export_key(std::string_view label) const;

  bool same_connection(const ConnectionBackend& o) const { return conn_ == o.conn_; }

 private:
  explicit ConnectionBackend(quic::Connection c) : conn_(std::move(c)) {}
  // The QUIC layer's handle is shared and thread-safe; its methods are not const.
  mutable std::variant<quic::Connection> conn_;
};

// Closes the guarded connection with code 0 and the guard's reason when the
// guard is released still holding it (an error or a cancellation before the
// session exists).
class CloseOnDrop {
 public:
  CloseOnDrop(ConnectionBackend c, std::string reason) : conn_(std::move(c)), reason_(std::move(reason)) {}
  CloseOnDrop(CloseOnDrop&& o) noexcept : conn_(std::exchange(o.conn_, std::nullopt)), reason_(std::move(o.reason_)) {}
  CloseOnDrop(const CloseOnDrop&) = delete;
  CloseOnDrop& operator=(const CloseOnDrop&) = delete;
  CloseOnDrop& operator=(CloseOnDrop&&) = delete;
  ~CloseOnDrop() {
    if (conn_) conn_->close(0, reason_);
  }

  bool holds() const { return conn_.has_value(); }
  // Reading an emptied guard is a programming error.
  const ConnectionBackend& get() const;
  ConnectionBackend take();

 private:
  std::optional<ConnectionBackend> conn_;
  std::string reason_;
};

// A candidate connection of the connect race beside two texts of the connect
// flow. A candidate released still holding its connection lost the race.
struct ConnectCandidate {
  std::optional<ConnectionBackend> connection;
  std::optional<std::string> first_text;
  std::optional<std::string> second_text;

  ConnectCandidate() = default;
  ConnectCandidate(ConnectCandidate&&) noexcept = default;
  ConnectCandidate& operator=(ConnectCandidate&&) = delete;
  ConnectCandidate(const ConnectCandidate&) = delete;
  ~ConnectCandidate() {
    if (connection) connection->close(0, "race lost");
  }
};

// Reads exactly out.size() bytes. Plain QUIC: QuicRead (a stream that ends
// early is such an error).
asio::awaitable<Result<void>> read_stream_chunk(RecvHalf& s, std::span<std::uint8_t> out);
// Writes every byte. Plain QUIC: QuicWrite.
asio::awaitable<Result<void>> write_stream_chunk(SendHalf& s, std::span<const std::uint8_t> bytes);
// Plain QUIC: QuicConnection.
asio::awaitable<Result<SendHalf>> open_uni_stream(const ConnectionBackend& c);

// One control frame: a 4-byte big-endian length of at most 16 MiB, then one
// ControlEnvelope. Protocol "incoming control frame exceeds limit: {n}". The
// body is buffered as its bytes arrive, never allocated from the prefix alone.
asio::awaitable<Result<tervin::v1::ControlEnvelope>> read_control_frame(RecvHalf& s);

// The one frame a peer sends before it is admitted (its Hello or HelloAck): at
// most 16 KiB (the same limit text), and its payload must be `expected`, else
// Protocol `unexpected_text` before the body is decoded. With a `deadline`,
// the first byte must arrive by then, else PeerClosed "no first control
// frame in time".
asio::awaitable<Result<tervin::v1::ControlEnvelope>> read_first_control_frame(
    RecvHalf& s, tervin::v1::ControlEnvelope::PayloadCase expected, std::string_view unexpected_text,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace tervin::transport
