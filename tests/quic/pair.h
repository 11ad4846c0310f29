// Two endpoints on loopback and one connection between them.
#pragma once

#include <gtest/gtest.h>

#include "async/task.h"
#include "quic/endpoint.h"
#include "quic/test_support.h"

namespace tervin::quic::testing {

using asio::ip::udp;

struct Pair {
  Endpoint server;
  Endpoint client;
  Connection server_conn;
  Connection client_conn;
};

inline asio::awaitable<Result<Connection>> accept_one(Endpoint s) {
  auto inc = co_await s.accept();
  if (!inc) co_return CoreError::quic_connection("no incoming");
  co_return co_await inc->accept();
}

// A server endpoint and a client endpoint on loopback, and one connection.
inline asio::awaitable<Pair> make_pair_conn(TransportProfilePtr profile = lan_transport_config(),
                                     EndpointOptions server_opts = {}, EndpointOptions client_opts = {}) {
  auto id = make_identity();
  server_opts.server = *make_server_config(id, profile);
  auto server = Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), server_opts);
  EXPECT_TRUE(server.has_value());
  client_opts.default_client = *make_client_config(std::make_shared<PinnedOrTofuVerifier>(), profile);
  auto client = Endpoint::bind(udp::endpoint(asio::ip::make_address("0.0.0.0"), 0), client_opts);
  EXPECT_TRUE(client.has_value());
  Endpoint s = *server;
  auto accepted = async::spawn(accept_one(s));
  auto cc = co_await client->connect(s.local_endpoint());
  EXPECT_TRUE(cc.has_value()) << (cc ? "" : cc.error().display());
  auto sc = co_await accepted.join();
  EXPECT_TRUE(sc.has_value());
  co_return Pair{s, *client, *sc, *cc};
}

}  // namespace tervin::quic::testing
