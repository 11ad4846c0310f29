// Endpoints on loopback: a pair of real QUIC endpoints with ephemeral ports
// and connections between them, and a TCP port that nothing listens on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/endpoint.h"

namespace tervin::testing {

// A server and a client endpoint on 127.0.0.1 (LAN transport profile, a
// self-signed server certificate the client accepts on first use).
struct QuicLoopback {
  quic::Endpoint server;
  quic::Endpoint client;
  asio::ip::udp::endpoint server_addr;
  // Set to lose every datagram of the client endpoint (a vanished peer).
  std::shared_ptr<std::atomic<bool>> blackhole = std::make_shared<std::atomic<bool>>(false);

  QuicLoopback();
  ~QuicLoopback();
  QuicLoopback(const QuicLoopback&) = delete;
  QuicLoopback& operator=(const QuicLoopback&) = delete;

  // One connected pair: (client side, server side).
  std::pair<quic::Connection, quic::Connection> connect();
  // The next connection the server accepts; throws when it cannot.
  asio::awaitable<quic::Connection> accept_one();
};

// A TCP port on 127.0.0.1 that was free a moment ago (connecting is refused).
std::uint16_t closed_tcp_port();

}  // namespace tervin::testing
