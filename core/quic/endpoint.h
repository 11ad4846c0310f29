// QUIC endpoints: one datagram path (a UDP socket, or a caller's transport)
// serving many connections in both roles, routed by connection id.
//
// The endpoint owns the socket (bound here, or a caller's already bound
// socket such as a hole-punched one) or the transport it was given, answers unknown versions with Version
// Negotiation and unknown connection ids with a stateless reset, holds new
// attempts as `Incoming` until the application accepts or refuses them (once
// its handshake slots are full, only from clients whose address a Retry has
// validated, see quic/retry.h), and
// reports the local address each datagram arrived at (IP_PKTINFO /
// IPV6_RECVPKTINFO). Sends are batched with UDP GSO and receives with
// recvmmsg and GRO where the kernel offers them.
//
// Lifetime: Endpoint is a copyable handle. When the last handle is gone the
// endpoint stops accepting but keeps running until its last connection has
// finished; then it closes the socket. Every operation is thread-safe and
// every wait cancellable; no call has a time limit of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/connection.h"
#include "quic/datagram_transport.h"
#include "quic/tls.h"
#include "wire/core_error.h"

namespace tervin::quic {

namespace detail {
struct EndpointCore;
struct IncomingCore;
struct EndpointToken;
}  // namespace detail

enum class Direction { Send, Receive };

struct EndpointOptions {
  // Accepts incoming attempts when set; a client-only endpoint ignores them.
  ServerConfigPtr server;
  // Used by connect() when it is given no configuration.
  ClientConfigPtr default_client;
  // Test hook: return true to drop the datagram (applied per datagram, after
  // GSO splitting and before GSO batching). Called on runtime threads.
  std::function<bool(Direction, std::span<const std::uint8_t>)> drop;
  // Datagrams that are not QUIC for this endpoint (probes sharing the socket).
  std::function<void(const asio::ip::udp::endpoint&, std::span<const std::uint8_t>)> on_foreign;
  // Attempts in the handshake (waiting for accept() or handshaking) beyond
  // which a new client must prove its address with a Retry first.
  std::size_t handshake_slots = 32;
};

// A connection attempt the application has not decided on. The client has
// heard nothing yet; while an acceptor waits and no other attempt is in
// progress, the server side may already have read the client's first flight
// (so accepting it answers at once), and refusing or ignoring it drops that
// work unseen.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();  // an undecided attempt is ignored

  asio::ip::udp::endpoint remote_address() const;
  // The local IP the attempt's first datagram arrived at, when known.
  std::optional<asio::ip::address> local_ip() const;

  // Runs the handshake; QuicConnection error when it fails. Cancelling the
  // wait closes the half-made connection.
  asio::awaitable<Result<Connection>> accept();
  // Tells the peer CONNECTION_REFUSED without any handshake; `reason` is
  // the text the peer reads with it.
  void refuse(std::string_view reason = {});
  // Drops the attempt silently.
  void ignore();

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::IncomingCore> c);
  std::shared_ptr<detail::IncomingCore> core_;
};

class Endpoint {
 public:
  // Binds a fresh non-blocking UDP socket on `addr` on the shared runtime.
  // Io error with the operating-system error on failure.
  static Result<Endpoint> bind(const asio::ip::udp::endpoint& addr, EndpointOptions options = {});
  // Takes over an already bound UDP socket (its descriptor moves to the
  // endpoint). Io error when the socket is not usable.
  static Result<Endpoint> from_socket(asio::ip::udp::socket socket, EndpointOptions options = {});
  // Runs over a caller-supplied datagram path; the endpoint starts it and
  // closes it when it shuts down.
  static Result<Endpoint> from_transport(std::shared_ptr<DatagramTransport> transport, EndpointOptions options = {});

  Endpoint() = default;
  bool valid() const { return token_ != nullptr; }

  asio::ip::udp::endpoint local_endpoint() const;

  // The next incoming attempt; nullopt once the endpoint is closed or has no
  // server configuration.
  asio::awaitable<std::optional<Incoming>> accept();

  // Connects to `target` naming `server_name` in TLS and waits until the
  // handshake has completed. QuicConnect error when no attempt can start
  // (no configuration, endpoint closed); QuicConnection error with the
  // close reason when the handshake fails.
  asio::awaitable<Result<Connection>> connect(const asio::ip::udp::endpoint& target,
                                              std::string_view server_name = kServerName,
                                              ClientConfigPtr config = nullptr);

  void set_default_client_config(ClientConfigPtr config);

  // Closes every connection with `code` and `reason`, refuses new attempts
  // and releases the socket once the connections have finished.
  void close(std::uint64_t code, std::string_view reason);
  bool is_closed() const;
  // Waits until every connection of the endpoint is gone.
  asio::awaitable<void> wait_idle() const;
  std::size_t connection_count() const;

  // Sends a raw datagram on the endpoint's socket or transport (probes).
  Result<void> send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointToken> t);
  std::shared_ptr<detail::EndpointToken> token_;
  detail::EndpointCore* core_ = nullptr;
};

}  // namespace tervin::quic
