// The application's decision on an attempt, taken at once or after the
// server side has already read the client's first flight: nothing reaches
// the client before the decision, and each decision ends as it would
// without that head start.
#include <gtest/gtest.h>

#include <array>

#include "async/task.h"
#include "quic/endpoint.h"
#include "quic/test_support.h"

namespace tervin::quic {
namespace {

using asio::ip::udp;
using testing::run;

enum class Decision { Accept, Refuse, Ignore };

struct Case {
  const char* name;
  Decision decision;
  std::chrono::milliseconds delay;  // between the attempt and the decision
  const char* alpn;                 // the client's
  const char* client_error;         // empty: the client connects
};

const Case kCases[] = {
    {"accept at once", Decision::Accept, std::chrono::milliseconds(0), "tervin/1", ""},
    {"accept late", Decision::Accept, std::chrono::milliseconds(150), "tervin/1", ""},
    {"refuse late", Decision::Refuse, std::chrono::milliseconds(150), "tervin/1",
     "QUIC connection error: aborted by peer: transport error 0x2"},
    {"failing hello accepted late", Decision::Accept, std::chrono::milliseconds(150), "tervin/2",
     "the cryptographic handshake failed: error 120"},
    // Last: the client's repeated Initials come back as a new attempt.
    {"ignore late", Decision::Ignore, std::chrono::milliseconds(150), "tervin/1", "closed"},
};

TEST(QuicDecision, EachDecisionEndsAsWithoutAHeadStart) {
  auto id = testing::make_identity();
  EndpointOptions so;
  so.server = *make_server_config(id, lan_transport_config());
  auto server = *Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), so);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EndpointOptions co;
    co.default_client = *make_client_config(nullptr, lan_transport_config(), "quic client config failed: ", {c.alpn});
    auto client = *Endpoint::bind(udp::endpoint(asio::ip::address_v4::any(), 0), co);
    run([&]() -> asio::awaitable<bool> {
      auto decider = async::spawn([](Endpoint s, Case c) -> asio::awaitable<Result<Connection>> {
        auto inc = co_await s.accept();
        if (!inc) co_return CoreError::quic_connection("no attempt");
        if (c.delay.count() > 0) co_await testing::sleep_for(c.delay);
        switch (c.decision) {
          case Decision::Accept:
            co_return co_await inc->accept();
          case Decision::Refuse:
            inc->refuse();
            break;
          case Decision::Ignore:
            inc->ignore();
            break;
        }
        co_return CoreError::quic_connection("not accepted");
      }(server, c));
      const udp::endpoint target = server.local_endpoint();  // outlives the task, which holds a reference
      auto connecting = async::spawn(client.connect(target));
      if (c.delay.count() > 0) {
        co_await testing::sleep_for(c.delay / 2);
        EXPECT_FALSE(connecting.is_finished()) << "answered before the decision";
        EXPECT_EQ(server.connection_count(), 0u);
      }
      auto srv = co_await decider.join();
      if (c.decision == Decision::Ignore) {
        // Never answered: the client waits until it gives up itself.
        co_await testing::sleep_for(c.delay);
        EXPECT_FALSE(connecting.is_finished());
        client.close(0, "");
      }
      auto conn = co_await connecting.join();
      if (*c.client_error == '\0') {
        EXPECT_TRUE(conn.has_value()) << conn.error().display();
        EXPECT_TRUE(srv.has_value());
        if (!conn || !srv) co_return false;
        auto bi = co_await conn->open_bi();
        EXPECT_TRUE(bi.has_value());
        if (!bi) co_return false;
        const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
        EXPECT_TRUE((co_await bi->send.write_all(ping)).has_value());
        auto peer = co_await srv->accept_bi();
        EXPECT_TRUE(peer.has_value());
        if (!peer) co_return false;
        std::array<std::uint8_t, 4> got{};
        auto n = co_await peer->recv.read(got);
        EXPECT_TRUE(n.has_value() && *n && **n == 4u);
        conn->close(0, "");
      } else {
        EXPECT_FALSE(conn.has_value());
        if (!conn) {
          EXPECT_NE(conn.error().display().find(c.client_error), std::string::npos) << conn.error().display();
        }
        EXPECT_FALSE(srv.has_value());
      }
      co_return true;
    }(), std::chrono::seconds(10));
    client.close(0, "");
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

}  // namespace
}  // namespace tervin::quic
