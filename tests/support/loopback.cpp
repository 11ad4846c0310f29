// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "support/loopback.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <stdexcept>

#include "quic/tls.h"
#include "support/certs.h"
#include "support/runtime.h"

namespace tervin::testing {

QuicLoopback::QuicLoopback() {
  quic::install_tls_provider_once();
  // Made once and shared by all instances, which saves generating a key for each test.
  static const quic::ServerIdentity cert = self_signed_identity();
  auto scfg = quic::make_server_config(cert, quic::lan_transport_config());
  if (!scfg) throw std::runtime_error(scfg.error().display());
  auto ccfg = quic::make_client_config(std::make_shared<quic::PinnedOrTofuVerifier>(), quic::lan_transport_config());
  if (!ccfg) throw std::runtime_error(ccfg.error().display());
  quic::EndpointOptions so;
  so.server = *scfg;
  auto s = quic::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0}, so);
  if (!s) throw std::runtime_error(s.error().display());
  server = *s;
  quic::EndpointOptions co;
  co.default_client = *ccfg;
  // Captures a copy of the shared pointer, so the flag stays valid as long as the endpoint may
  // call this. The direction is ignored: once set, datagrams are lost both ways.
  co.drop = [hole = blackhole](quic::Direction, std::span<const std::uint8_t>) { return hole->load(); };
  auto c = quic::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0}, co);
  if (!c) throw std::runtime_error(c.error().display());
  client = *c;
  // Both endpoints bind port 0, so the real port is known only after the bind.
  server_addr = server.local_endpoint();
}

QuicLoopback::~QuicLoopback() {
  // The client closes first, while the server is still there to receive the close.
  client.close(0, "test over");
  server.close(0, "test over");
}

std::pair<quic::Connection, quic::Connection> QuicLoopback::connect() {
  // The object is passed as a parameter, which the coroutine frame copies. A capture would live in
  // the temporary lambda, not in the frame.
  return run([](QuicLoopback* self) -> asio::awaitable<std::pair<quic::Connection, quic::Connection>> {
    using namespace asio::experimental::awaitable_operators;
    // Both sides must run at the same time: the client's handshake cannot finish until the server
    // accepts, so awaiting them one after the other would hang.
    auto [c, s] = co_await (self->client.connect(self->server_addr) && self->accept_one());
    if (!c) throw std::runtime_error(c.error().display());
    co_return std::make_pair(*c, s);
  }(this));
}

asio::awaitable<quic::Connection> QuicLoopback::accept_one() {
  // Accepting takes two steps: the first waits for an incoming attempt, the second completes its
  // handshake. Either can fail and then throws.
  auto inc = co_await server.accept();
  if (!inc) throw std::runtime_error("endpoint closed");
  auto conn = co_await inc->accept();
  if (!conn) throw std::runtime_error(conn.error().display());
  co_return *conn;
}

std::uint16_t closed_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, which is what leaves the port without a listener.
  return a.local_endpoint().port();
}

}  // namespace tervin::testing
