/*
 * Binds the host's server endpoint and reads the fingerprint of a connection's peer. The server
 * configuration is built first, so an identity it rejects fails before a socket is opened. A
 * wildcard IPv4 address then goes through the dual-stack attempt, whose result is final when it
 * holds one, even if that is an error.
 */
#include "quic/plain.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "async/runtime.h"

namespace tervin::quic {

namespace {

// The dual-stack attempt: nullopt means "fall back to the plain bind".
std::optional<Result<Endpoint>> try_dual_stack(std::uint16_t port, const EndpointOptions& options) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  int off = 0;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  // IPV6_V6ONLY must be cleared before bind, because where the system default is on, IPv4 clients
  // would not reach this socket.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return Result<Endpoint>(CoreError::io_errno(e));
    return std::nullopt;
  }
  std::error_code ec;
  asio::ip::udp::socket sock(async::runtime());
  sock.assign(asio::ip::udp::v6(), fd, ec);
  // Until assign succeeds the descriptor is still this function's to close; afterwards sock owns
  // it.
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  auto ep = Endpoint::from_socket(std::move(sock), options);
  if (!ep) return std::nullopt;
  return ep;
}

}  // namespace

Result<Endpoint> bind_quic_endpoint(const ServerIdentity& identity, const asio::ip::udp::endpoint& bind_addr) {
  install_tls_provider_once();
  auto cfg = make_server_config(identity, host_transport_config());
  if (!cfg) return std::move(cfg).error();
  EndpointOptions options;
  options.server = *cfg;
  if (bind_addr.address() == asio::ip::address(asio::ip::address_v4::any())) {
    if (auto dual = try_dual_stack(bind_addr.port(), options)) return std::move(*dual);
  }
  return Endpoint::bind(bind_addr, options);
}

std::optional<std::string> cert_fingerprint_hex(const Connection& connection) { return connection.peer_fingerprint(); }

}  // namespace tervin::quic
