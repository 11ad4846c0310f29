// The relay-assisted peer-to-peer layer: endpoints addressed by the public
// key of their Ed25519 endpoint key, reached over direct UDP paths or
// through relay servers, with QUIC (our own QUIC layer) end to end.
//
// Under QUIC every peer has one fixed virtual path. Its datagrams travel
// through a relay (TLS over TCP, framed by relay_proto.h) or straight over
// UDP to one of the peer's direct addresses; the layer picks the route per
// datagram: a direct address that answers authenticated path probes wins,
// otherwise the relay (and while nothing is known, every route at once).
//
// Both ends of every connection are authenticated by endpoint key: each side
// presents a certificate carrying its endpoint key and proves possession in
// the TLS handshake. The client only completes a connection whose server key
// equals the endpoint id it dialled; the server requires the client's
// certificate and reports its key as `remote_id()`.
//
// Endpoint and Connection are cheap copyable handles; every member is
// thread-safe and every wait cancellable. No operation has a time limit of
// its own: callers bound them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "identity/crypto.h"
#include "quic/connection.h"
#include "quic/profile.h"
#include "wan/active_path.h"
#include "wan/relay_entry.h"
#include "wire/core_error.h"

namespace tervin::vantel {

namespace detail {
struct EndpointCore;
struct ConnShared;
struct IncomingCore;
}  // namespace detail

// The 32-byte Ed25519 public key that names an endpoint.
using EndpointId = identity::Ed25519PublicKey;

// 64 lowercase hexadecimal digits.
std::string endpoint_id_text(const EndpointId& id);
// Accepts 64 hexadecimal digits in either case; Protocol error otherwise
// ("invalid endpoint id: {reason}").
Result<EndpointId> parse_endpoint_id(std::string_view text);

// Where a peer can be reached: its id, relay URLs and direct socket
// addresses, in the order to try them.
struct EndpointAddr {
  EndpointId id{};
  std::vector<std::string> relay_urls;
  std::vector<asio::ip::udp::endpoint> direct_addrs;
  bool operator==(const EndpointAddr&) const = default;
};

// How relay servers' TLS certificates are checked.
struct RelayTls {
  enum class Mode : std::uint8_t {
    System,       // default roots and host-name (or IP) check
    CustomRoots,  // only `roots` (DER), with host-name (or IP) check
    InsecureAny,  // any chain and name; the handshake signature is still verified
  };
  Mode mode = Mode::System;
  std::vector<std::vector<std::uint8_t>> roots;
};

struct EndpointSettings {
  // The relay map (the first entry is the home relay); nullopt: relays disabled.
  std::optional<std::vector<wan::RelayEntry>> relays;
  RelayTls relay_tls;
  identity::EndpointKey secret_key;
  std::vector<std::string> alpns;
  // Transport settings of every connection; the WAN profile when null.
  quic::TransportProfilePtr transport;
  // Bind addresses; an unset family is not bound. Both unset: 0.0.0.0:0.
  std::optional<asio::ip::udp::endpoint> bind_v4;
  std::optional<asio::ip::udp::endpoint> bind_v6;
  std::vector<asio::ip::udp::endpoint> external_addrs;
  // Test setting: publish loopback and private interface addresses among
  // the direct addresses (only the published list drops them; dialling such
  // an address always works).
  bool publish_local_addrs = false;
  // Map the IPv4 socket's port on the router (NAT-PMP) and publish the
  // mapping as a port-mapped direct address. Unset: the process default
  // (on unless set_port_mapping_default(false)). Never for a socket bound to
  // loopback.
  std::optional<bool> port_mapping;
};

// The port-mapping choice of endpoints whose settings leave it unset (test
// programs switch it off: their endpoints must not ask this machine's router).
void set_port_mapping_default(bool on);

enum class DirectAddrKind : std::uint8_t { Local, External, PortMapped };

struct DirectAddr {
  asio::ip::udp::endpoint addr;
  DirectAddrKind kind = DirectAddrKind::Local;
  bool operator==(const DirectAddr&) const = default;
};

// One network path of a connection with its counters.
struct PathInfo {
  wan::NetworkPath path;  // id stable per transport address; relay paths carry the URL in other_text
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_lost = 0;
  std::uint64_t packets_lost = 0;
  std::optional<std::uint64_t> rate_cap_bps;
};

struct PathReport {
  std::vector<PathInfo> paths;
  std::optional<std::uint64_t> selected;
};

// The remote end of an incoming attempt: a direct IP address or a relay.
struct RemoteTransport {
  std::variant<asio::ip::udp::endpoint, std::string> addr;  // IP address or relay URL
  bool via_relay() const { return std::holds_alternative<std::string>(addr); }
  std::string text() const;
};

class Connection : public wan::PathSnapshotSource {
 public:
  Connection() = default;
  bool valid() const { return quic_.valid(); }

  // The QUIC connection itself: streams, close, close reason, stats and the
  // TLS exporter are the plain QUIC layer's.
  const quic::Connection& quic() const { return quic_; }
  asio::awaitable<Result<quic::BiStream>> open_bi() const { return conn().open_bi(); }
  asio::awaitable<Result<quic::SendStream>> open_uni() const { return conn().open_uni(); }
  asio::awaitable<Result<quic::BiStream>> accept_bi() const { return conn().accept_bi(); }
  asio::awaitable<Result<quic::RecvStream>> accept_uni() const { return conn().accept_uni(); }
  void close(std::uint64_t code, std::string_view reason) const { conn().close(code, reason); }
  std::optional<quic::CloseReason> close_reason() const { return quic_.close_reason(); }
  asio::awaitable<quic::CloseReason> closed() const { return quic_.closed(); }
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label, std::size_t n) const {
    return quic_.export_keying_material(label, n);
  }
  std::chrono::microseconds rtt() const { return quic_.rtt(); }
  quic::ConnectionStats stats() const { return quic_.stats(); }

  // The authenticated key of the peer.
  const EndpointId& remote_id() const;
  std::string alpn() const { return quic_.alpn(); }

  // Path watcher: the paths with their counters and the selected one.
  PathReport paths() const;
  wan::PathSnapshot path_snapshot() const override;
  // Waits for the next change of the selected path or of the path set; nullopt
  // once the connection is gone.
  asio::awaitable<std::optional<PathReport>> path_changed() const;
  // The remote address of the selected path: the direct address, or a
  // relay's URL.
  RemoteTransport selected_transport() const;

 private:
  friend struct detail::EndpointCore;
  friend class Endpoint;
  friend class Incoming;
  Connection(quic::Connection q, std::shared_ptr<detail::ConnShared> s) : quic_(std::move(q)), shared_(std::move(s)) {}
  quic::Connection& conn() const { return const_cast<quic::Connection&>(quic_); }
  quic::Connection quic_;
  std::shared_ptr<detail::ConnShared> shared_;
};

class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  RemoteTransport remote() const;
  std::optional<asio::ip::address> local_ip() const;
  // Runs the handshake, requiring and checking the client's endpoint key.
  asio::awaitable<Result<Connection>> accept();
  void refuse();

 private:
  friend struct detail::EndpointCore;
  friend class Endpoint;
  explicit Incoming(std::unique_ptr<detail::IncomingCore> c);
  std::unique_ptr<detail::IncomingCore> core_;
};

class Endpoint {
 public:
  // Binds the UDP sockets and starts connecting to the home relay. Wan error
  // with the reason when a socket cannot be bound or the settings are refused.
  static Result<Endpoint> bind(EndpointSettings settings);

  Endpoint() = default;
  bool valid() const { return core_ != nullptr; }

  EndpointId id() const;
  // Endpoint id, relay URLs (the home relay first) and direct addresses.
  EndpointAddr addr() const;
  // Waits until the home relay is connected or a direct address is known.
  asio::awaitable<void> online() const;
  // Waits until addr() differs from `last`; nullopt once the endpoint is closed.
  asio::awaitable<std::optional<EndpointAddr>> addr_changed(EndpointAddr last) const;
  std::vector<DirectAddr> direct_addrs() const;
  std::vector<asio::ip::udp::endpoint> bound_sockets() const;
  // Ignored once the endpoint is closed.
  void add_external_addr(const asio::ip::udp::endpoint& a) const;
  void remove_external_addr(const asio::ip::udp::endpoint& a) const;
  // The network changed: re-read interfaces, reconnect relays, re-probe paths.
  void network_change() const;
  // True while the home relay connection is established and authenticated.
  bool relay_connected() const;
  // Waits until relay_connected() is true.
  asio::awaitable<void> relay_connected_wait() const;
  std::vector<wan::RelayStatus> relay_status() const;
  // Datagrams turned away before they cost the QUIC engine anything: from a
  // peer with no connection here that could not open one, or beyond the
  // budget for new peers.
  std::uint64_t refused_datagrams() const;

  // Tries every relay URL and every direct address of `peer` at once; the
  // handshake only completes with the endpoint whose key is `peer.id`.
  asio::awaitable<Result<Connection>> connect(EndpointAddr peer, std::string alpn) const;
  // Nullopt once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept() const;

  // Closes every connection, drains briefly (at most about one second), then
  // drops relay connections and sockets.
  asio::awaitable<void> close() const;
  bool is_closed() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace tervin::vantel
