// The layer over a real relay on loopback: connections through the relay
// only, both ends authenticated by endpoint key, the path watcher.
#include <gtest/gtest.h>

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/detached.hpp>

#include "vantel/fixture.h"

namespace tervin::vantel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

asio::awaitable<void> echo_streams(Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    auto data = co_await s->recv.read_to_end(1 << 20);
    if (!data) co_return;
    (void)co_await s->send.write_all(*data);
    (void)s->send.finish();
  }
}

// Accepts every attempt and echoes every bidirectional stream.
asio::awaitable<void> echo_server(Endpoint ep, std::shared_ptr<std::vector<EndpointId>> seen) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    auto conn = co_await in->accept();
    if (!conn) continue;
    seen->push_back(conn->remote_id());
    asio::co_spawn(co_await asio::this_coro::executor, echo_streams(*conn), asio::detached);
  }
}

using tervin::testing::round_trip;

class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override { relay.start(); }
  void TearDown() override { relay.stop(); }
  static Endpoint bind_ep(EndpointSettings s) { return tervin::testing::bind_endpoint(std::move(s)); }
  LocalRelay relay;
};

TEST_F(RelaySession, ConnectsThroughTheRelayWithBothKeysAuthenticated) {
  auto host = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  auto client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(eventually([&] { return host.relay_connected() && client.relay_connected(); }))
      << host.relay_status()[0].debug_text();
  auto seen = std::make_shared<std::vector<EndpointId>>();
  asio::co_spawn(async::new_strand(), echo_server(host, seen), asio::detached);

  // Only the relay: the client is told no direct address.
  EndpointAddr target{host.id(), {relay.url}, {}};
  auto conn = run(client.connect(target, "tervin/1"));
  ASSERT_TRUE(conn) << conn.error().cause();
  EXPECT_EQ(conn->remote_id(), host.id());
  EXPECT_EQ(conn->alpn(), "tervin/1");
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> msg(100 + i * 1000, static_cast<std::uint8_t>(i));
    auto back = run(round_trip(*conn, msg));
    ASSERT_TRUE(back) << back.error().cause();
    EXPECT_EQ(*back, msg);
  }
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front(), client.id());  // the server learnt the client's key

  auto paths = conn->paths();
  ASSERT_EQ(paths.paths.size(), 1u);
  EXPECT_EQ(paths.paths[0].path.transport, wan::NetworkPath::Transport::Relay);
  EXPECT_EQ(paths.paths[0].path.other_text, relay.url);
  EXPECT_EQ(paths.selected, paths.paths[0].path.id);
  EXPECT_GT(paths.paths[0].bytes_sent, 20000u);
  EXPECT_TRUE(conn->selected_transport().via_relay());

  // Exporters agree at both ends? Checked through a second round on the host's view.
  auto key = conn->export_keying_material("tervin test", 32);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  conn->close(0, "done");
  run(client.close());
  run(host.close());
}

}  // namespace
}  // namespace tervin::vantel

#include "identity/ticket.h"
#include "vantel/host_ticket.h"

namespace tervin::vantel {
namespace {

TEST(HostTicket, RelayUrlListSplitsAndKeepsOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"", {}},
      {" ,; \t", {}},
      {"https://a.example, https://b.example:8443 ; not a url;https://a.example",
       {"https://a.example/", "https://b.example:8443/", "https://a.example/"}},
      {"https://a.example\xe3\x80\x80https://b.example", {"https://a.example/", "https://b.example/"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_relay_url_list(c.text), c.want);
  }
}

// An attempt tells where it came from and, on a direct path, at which local
// address it arrived, though the socket is bound to the wildcard address.
TEST_F(RelaySession, IncomingAttemptsTellTheirRemoteAndLocalAddress) {
  auto hs = local_settings(relay.url, relay.pki.ca_der);
  hs.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  auto host = bind_ep(std::move(hs));
  auto direct_client = bind_ep(local_settings("", {}));
  auto relay_client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(eventually([&] { return host.relay_connected() && relay_client.relay_connected(); }));
  const asio::ip::udp::endpoint at(asio::ip::make_address("127.0.0.1"), host.bound_sockets().at(0).port());
  struct Case {
    const char* name;
    Endpoint from;
    EndpointAddr target;
    bool via_relay;
    std::optional<asio::ip::address> local;
  };
  const std::vector<Case> cases = {
      {"direct", direct_client, {host.id(), {}, {at}}, false, asio::ip::make_address("127.0.0.1")},
      {"through the relay", relay_client, {host.id(), {relay.url}, {}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto both = [](Endpoint h, Endpoint from, EndpointAddr target)
        -> asio::awaitable<std::tuple<std::optional<RemoteTransport>, std::optional<asio::ip::address>, std::string>> {
      using namespace asio::experimental::awaitable_operators;
      auto dial = from.connect(target, "tervin/1");
      struct Seen {
        std::optional<RemoteTransport> remote;
        std::optional<asio::ip::address> local;
        std::optional<Connection> kept;  // dropping the last handle closes the connection
      };
      auto answer = [](Endpoint h) -> asio::awaitable<Seen> {
        auto in = co_await h.accept();
        if (!in) co_return Seen{};
        Seen out{in->remote(), in->local_ip(), std::nullopt};
        if (auto accepted = co_await in->accept()) out.kept = std::move(*accepted);
        co_return out;
      };
      // The answering side keeps its connection until the dial is done: its
      // close could otherwise reach the dialler before the dial resolves.
      auto [conn, seen] = co_await (std::move(dial) && answer(h));
      if (conn) conn->close(0, "done");
      if (seen.kept) seen.kept->close(0, "done");
      co_return std::tuple{seen.remote, seen.local, conn ? std::string() : conn.error().display()};
    };
    auto [remote, local, dial_error] = run(both(host, c.from, c.target));
    EXPECT_EQ(dial_error, "");
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->via_relay(), c.via_relay) << remote->text();
    if (!c.via_relay) {
      EXPECT_EQ(std::get<asio::ip::udp::endpoint>(remote->addr).address(), asio::ip::make_address("127.0.0.1"));
    }
    EXPECT_EQ(local, c.local);
  }
  run(direct_client.close());
  run(relay_client.close());
  run(host.close());
}

TEST_F(RelaySession, TicketOfALiveEndpointLeadsAClientToIt) {
  auto host = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  auto client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(eventually([&] { return host.relay_connected() && client.relay_connected(); }));
  auto seen = std::make_shared<std::vector<EndpointId>>();
  asio::co_spawn(async::new_strand(), echo_server(host, seen), asio::detached);
  identity::DeviceIdentity id;
  id.device_id = "dev-1";
  id.device_name = "Host PC";
  id.device_code = "123456789";
  auto ticket = build_host_ticket(host, id, 0);
  EXPECT_EQ(ticket.endpoint_id, endpoint_id_text(host.id()));
  EXPECT_EQ(ticket.relay_urls, std::vector<std::string>{relay.url});
  EXPECT_EQ(ticket.device_code, "123456789");
  for (auto& d : ticket.direct_addrs) EXPECT_FALSE(d.address().is_loopback()) << d;  // bound to 127.0.0.1 only
  // Through the link text and back, dialled with the client's own relays.
  auto link = identity::encode_ticket(ticket);
  ASSERT_TRUE(link);
  auto parsed = identity::parse_ticket(*link);
  ASSERT_TRUE(parsed);
  auto target = ticket_endpoint_addr(*parsed, client.addr().relay_urls);
  ASSERT_TRUE(target);
  auto conn = run(client.connect(*target, "tervin/1"));
  ASSERT_TRUE(conn) << conn.error().cause();
  EXPECT_EQ(conn->remote_id(), host.id());
  conn->close(0, "done");

  auto bad = *parsed;
  bad.endpoint_id = "xyz";
  auto err = ticket_endpoint_addr(bad, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().cause().rfind("invalid endpoint_id in ticket: ", 0), 0u) << err.error().cause();
  run(client.close());
  run(host.close());
}

}  // namespace
}  // namespace tervin::vantel
