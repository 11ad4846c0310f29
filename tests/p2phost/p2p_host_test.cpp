// The host's peer-to-peer side with real endpoints: clients through the real
// relay program, the publication at the local addressing service, the
// endpoint acquisition and its reuse rule, the connection slots.
#include <gtest/gtest.h>

#include <regex>

#include "async/task.h"
#include "ffi/flow_glue.h"
#include "ffi/host_run.h"
#include "ffi/overlay_addrs.h"
#include "ffi/p2p_shared_endpoint.h"
#include "host/host_test_support.h"
#include "http/http_fixture.h"
#include "identity/store.h"
#include "identity/ticket.h"
#include "p2phost/p2p_host_fixture.h"
#include "transport/handshake.h"
#include "transport/handshake_text.h"
#include "wan/coord_client.h"
#include "servers/stun_server.h"
#include "wan/http_client.h"
#include "wan/stun_probe.h"

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using namespace p2phost;
using tervin::testing::CoordTestServer;
using tervin::testing::pki;
using vantel::testing::eventually;
using vantel::testing::LocalRelay;

TEST(P2pHost, RelayClientIsServedAndThePublicationAdoptsTheAssignedCode) {
  tervin::testing::TestHttpsRoots roots;
  LocalRelay relay;
  relay.start();
  CoordTestServer srv{pki().roots_leaf};
  srv.script("/v1/register", assign_code_reply());

  P2pHost host(srv.url());
  host.start(host.config(loopback_builder(relay.url, relay.pki.ca_der)));
  ASSERT_TRUE(srv.wait_for_requests(1, 20s)) << host.text(*host.status) << " / " << host.text(*host.ticket);
  srv.clear_scripts();  // while the first answer is held back
  // The adopted code changes the ticket; the next pass registers it at once.
  ASSERT_TRUE(eventually([&] { return srv.registration("987654321").has_value(); }, 10s));
  const auto reg = *srv.registration("987654321");
  EXPECT_EQ(reg.signed_text_version, 2);
  EXPECT_EQ(reg.pin_proof_hex, wan::make_pin_proof("987654321", "123456"));
  EXPECT_EQ(host.identity->lock()->device_code, "987654321");
  EXPECT_EQ(srv.request_count("/v1/register"), 2u);
  ASSERT_TRUE(eventually([&] { return host.text(*host.status) == "跨网就绪（寻址服务 + 中继在线）"; }, 10s))
      << host.text(*host.status);

  const vantel::Endpoint ep = host.endpoint();
  const std::string ticket_text = host.text(*host.ticket);
  EXPECT_EQ(reg.ticket, ticket_text);
  auto ticket = identity::parse_ticket(ticket_text);
  ASSERT_TRUE(ticket) << ticket_text;
  EXPECT_EQ(ticket->device_code, "987654321");
  EXPECT_EQ(ticket->endpoint_id, vantel::endpoint_id_text(ep.id()));
  EXPECT_EQ(ticket->endpoint_id, identity::endpoint_id_text(*host.identity->lock()));
  EXPECT_EQ(ticket->relay_urls, ep.addr().relay_urls);
  ASSERT_EQ(ticket->relay_urls.size(), 1u);
  EXPECT_EQ(ticket->lan_quic_port, 40000);
  for (const auto& a : ticket->direct_addrs) EXPECT_FALSE(a.address().is_loopback()) << a;
  EXPECT_EQ(host.diag->read()->host_nat_type, "unknown");

  P2pClient client(relay.url, relay.pki.ca_der);
  const vantel::EndpointAddr via_relay{ep.id(), ep.addr().relay_urls, {}};
  auto wrong = client.dial(via_relay, "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), transport::kWrongCodeText);
  ASSERT_TRUE(host.rec->wait_texts(1));
  EXPECT_EQ(host.rec->text_copy().back(), std::string("wan accept error: ") + transport::kWrongCodeText);

  auto out = client.dial(via_relay, "123456");
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(host.rec->wait_sessions(1));
  {
    std::lock_guard lk(host.rec->mu);
    const std::string& connected = host.rec->install_texts[0].first;
    EXPECT_TRUE(std::regex_match(connected, std::regex(R"(client connected: Client PC \(wan_relay, [0-9]+ms\))")))
        << connected;
    EXPECT_EQ(host.rec->install_texts[0].second, "client disconnected");
  }
  transport::close_session(*out->started.session);
  host.stop_host();
  // Nothing is withdrawn at the service when the host stops.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv.request_count("/v1/register"), 2u);
  EXPECT_TRUE(srv.registration("987654321").has_value());
}

TEST(P2pHost, StopDuringTheEndpointBuildLeavesNoTicketNatTextOrPublication) {
  tervin::testing::TestHttpsRoots roots;
  CoordTestServer srv{pki().roots_leaf};
  P2pHost host(srv.url());
  auto gate = std::make_shared<Gate>();
  host.start(host.config(gated_builder(gate, cone_observation())));
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
  EXPECT_EQ(host.text(*host.status), kStatusP2pStarting);
  host.signal_stop();
  gate->open = true;
  ASSERT_TRUE(eventually([&] { return host.task.is_finished(); }));
  // The build finished and was closed at once.
  EXPECT_TRUE(eventually([&] { return !endpoint_is_live(*host.cell); }));
  ASSERT_TRUE(gate->built);
  EXPECT_TRUE(eventually([&] { return gate->built->is_closed(); }));
  EXPECT_EQ(host.text(*host.ticket), "");
  EXPECT_EQ(host.diag->read()->host_nat_type, "unknown");
  EXPECT_EQ(host.text(*host.status), kStatusP2pStarting);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv.request_count("/v1/register"), 0u);
}

TEST(P2pHost, AcquisitionFailureIsShownAndTheNatTextFollowsTheObservation) {
  P2pHost failing;
  failing.start(failing.config([](identity::DeviceIdentity, std::uint16_t) -> asio::awaitable<Result<BuiltHostEndpoint>> {
    co_return CoreError::wan("no sockets");
  }));
  ASSERT_TRUE(eventually([&] { return failing.task.is_finished(); }));
  EXPECT_EQ(failing.text(*failing.status), "跨网组件启动失败: " + CoreError::wan("no sockets").display());

  struct Row {
    std::vector<asio::ip::udp::endpoint> external;
    bool symmetric;
    std::uint16_t bound;
    const char* text;
  };
  const asio::ip::udp::endpoint a(asio::ip::make_address("1.2.3.4"), 5000), b(asio::ip::make_address("1.2.3.4"), 5002);
  for (const Row& r : {Row{{a, b}, true, 50000, "symmetric"}, Row{{a}, false, 50000, "cone"},
                       Row{{}, false, 0, "unknown"}, Row{{}, false, 50000, "udp_blocked"}}) {
    wan::StunObservation o;
    o.external_addrs = r.external;
    o.symmetric_nat = r.symmetric;
    o.bound_v4_port = r.bound;
    EXPECT_EQ(nat_text(o), r.text);
  }
  P2pHost host;
  host.start(host.config(loopback_builder("", {}, cone_observation())));
  EXPECT_TRUE(eventually([&] { return host.diag->read()->host_nat_type == "cone"; }));
  // Without a service URL or relays the host says it serves direct paths only.
  EXPECT_TRUE(eventually([&] { return host.text(*host.status) == "局域网 / IPv6 直连就绪"; }, 10s))
      << host.text(*host.status);
}

TEST(P2pHost, NetworkChangeReprobesTheEndpointInUseAndClosesAnUnusedOne) {
  P2pHost host;
  tervin::testing::StunTestServer stun("127.0.0.1");  // its mapping is only stored, never dialled
  wan::set_stun_servers_for_testing({stun.host_port()});
  host.start(host.config(loopback_builder("", {})));
  ASSERT_TRUE(eventually([&] { return endpoint_is_live(*host.cell); }));
  const vantel::Endpoint ep = host.endpoint();

  const std::uint64_t t0 = wall_clock_ms();
  EXPECT_EQ(notify_network_change(host.cell, t0), NetworkChangeAction::Reprobe);
  EXPECT_EQ(notify_network_change(host.cell, t0 + 100), NetworkChangeAction::Dropped);
  ASSERT_TRUE(eventually([&] { return stun.requests() > 0; }));
  ASSERT_TRUE(eventually([&] {
    auto probe = endpoint_probe_result(*host.cell);
    return probe && probe->external_addrs ==
                        std::vector<asio::ip::udp::endpoint>{{asio::ip::make_address("1.2.3.4"), 40000}};
  }));
  EXPECT_FALSE(ep.is_closed());

  // Once nobody holds it, the next notice closes it.
  host.signal_stop();
  EXPECT_EQ(notify_network_change(host.cell, t0 + 1000), NetworkChangeAction::Shutdown);
  EXPECT_TRUE(eventually([&] { return ep.is_closed(); }));
  EXPECT_FALSE(endpoint_is_live(*host.cell));
  wan::set_stun_servers_for_testing({kNoStunHere});
}

asio::awaitable<Result<vantel::Connection>> connect_limited(vantel::Endpoint ep, vantel::EndpointAddr to) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 8s);
  std::string alpn = "tervin/1";
  auto connecting = ep.connect(std::move(to), std::move(alpn));
  auto r = co_await (std::move(connecting) || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return CoreError::wan("connect timed out");
  co_return std::move(std::get<0>(r));
}

TEST(P2pHost, TheThirtyThirdConcurrentAttemptIsRefused) {
  P2pHost host;
  host.start(host.config(loopback_builder("", {})));
  ASSERT_TRUE(eventually([&] { return endpoint_is_live(*host.cell); }));
  const vantel::Endpoint ep = host.endpoint();
  const vantel::EndpointAddr direct{ep.id(), {}, {ep.bound_sockets().front()}};

  // 32 peers finish the transport handshake and stay silent, each holding a slot.
  std::vector<std::unique_ptr<P2pClient>> silent;
  std::vector<vantel::Connection> held;
  for (int i = 0; i < 32; ++i) {
    silent.push_back(std::make_unique<P2pClient>("", std::vector<std::uint8_t>{}));
    auto c = vantel::testing::run(connect_limited(silent.back()->ep, direct), 20s);
    ASSERT_TRUE(c) << i << ": " << c.error().display();
    held.push_back(*c);
  }
  P2pClient late("", {});
  auto refused = vantel::testing::run(connect_limited(late.ep, direct), 20s);
  EXPECT_FALSE(refused);
  // The slots come back once the silent peers are dropped at the hello limit.
  EXPECT_TRUE(eventually(
      [&] {
        auto out = late.dial(direct, "123456", 5s);
        if (out) transport::close_session(*out->started.session);
        return out.has_value();
      },
      15s));
}

TEST(EndpointReuse, RuleTable) {
  wan::WanConfig base;
  base.relay_url = "https://relay.example:8443";
  base.relay_auth_token = "t";
  const RelaySettings s = wan::normalize_wan_preferences(base);
  wan::WanConfig spaced = base;
  spaced.relay_url = "  https://relay.example:8443 \n";
  spaced.coord_url = "https://elsewhere.example";
  wan::WanConfig token = base;
  token.relay_auth_token = "u";
  wan::WanConfig direct = base;
  direct.direct_only_no_relay = true;
  struct Row {
    const char* name;
    RelaySettings stored;
    std::uint16_t stored_port;
    wan::WanConfig now;
    std::uint16_t asked;
    std::uint64_t uses, hosts;
    bool reuse;
  };
  const Row rows[] = {
      {"pre-bound any port, host asks 39482", s, 0, base, 39482, 0, 1, false},
      {"pre-bound, a client holds it", s, 0, base, 39482, 1, 1, true},
      {"same port", s, 5001, base, 5001, 0, 1, true},
      {"any port asked", s, 5001, base, 0, 0, 1, true},
      {"trimmed URL and other service URL", s, 5001, spaced, 5001, 0, 1, true},
      {"other token", s, 5001, token, 5001, 0, 1, false},
      {"direct-only switched on", s, 5001, direct, 5001, 0, 1, false},
      {"other settings, a client holds it", s, 5001, token, 5001, 1, 1, true},
      {"other settings, a second host on it", s, 5001, token, 5001, 0, 2, true},
  };
  for (const Row& r : rows) {
    EndpointRecord rec;
    rec.settings = r.stored;
    rec.port = r.stored_port;
    EXPECT_EQ(reuse_stored_endpoint(rec, wan::normalize_wan_preferences(r.now), r.asked, r.uses, r.hosts), r.reuse)
        << r.name;
  }
}

TEST(EndpointReuse, AcquisitionReusesOrClosesBeforeItBuilds) {
  auto cell = std::make_shared<SharedHostCell>();
  host::testing::ScratchDir dir;
  auto loaded = identity::load_or_create_identity(dir.path, std::string("Host PC"));
  ASSERT_TRUE(loaded);
  auto id = std::make_shared<SettingsCell>(std::move(*loaded));
  auto log = std::make_shared<BuildLog>();
  const EndpointBuilder build = logging_builder(cell, log);

  // The pre-bind stores an endpoint on any port; a second one finds it live.
  vantel::testing::run(host_endpoint_bind_task(cell, id, build));
  vantel::testing::run(host_endpoint_bind_task(cell, id, build));
  ASSERT_EQ(log->builds(), 1);
  EXPECT_EQ(endpoint_handle_clone(*cell)->port, 0);
  const vantel::Endpoint prebound = *vantel_endpoint_of(endpoint_handle_clone(*cell)->endpoint);

  // A host on a fixed port replaces it, closed before the new bind.
  cell->host_registrations = 1;
  const std::uint16_t port = free_udp_port();
  auto first = vantel::testing::run(acquire_host_endpoint(cell, id, port, build));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(log->builds(), 2);
  EXPECT_TRUE(log->previous_closed_at_build(1));
  EXPECT_TRUE(prebound.is_closed());
  EXPECT_EQ(endpoint_handle_clone(*cell)->port, port);
  EXPECT_EQ(first->endpoint.bound_sockets().front().port(), port);

  // Same settings and port: taken unchanged.
  auto again = vantel::testing::run(acquire_host_endpoint(cell, id, port, build));
  ASSERT_TRUE(again);
  EXPECT_EQ(log->builds(), 2);
  EXPECT_EQ(again->endpoint.id(), first->endpoint.id());
  EXPECT_FALSE(first->endpoint.is_closed());

  // Changed relay settings while a client uses it: kept; once free: rebuilt.
  id->lock()->wan_config.relay_auth_token = "changed";
  cell->client_uses = 1;
  ASSERT_TRUE(vantel::testing::run(acquire_host_endpoint(cell, id, port, build)));
  EXPECT_EQ(log->builds(), 2);
  cell->client_uses = 0;
  ASSERT_TRUE(vantel::testing::run(acquire_host_endpoint(cell, id, port, build)));
  EXPECT_EQ(log->builds(), 3);
  EXPECT_TRUE(log->previous_closed_at_build(2));
  EXPECT_EQ(endpoint_handle_clone(*cell)->settings, wan::normalize_wan_preferences(id->lock()->wan_config));

  // No pre-bind while a host start holds the cell.
  vantel::testing::run(shutdown_host_endpoint(cell));  // a registration remains: kept
  EXPECT_TRUE(endpoint_is_live(*cell));
  cell->host_registrations = 0;
  vantel::testing::run(shutdown_host_endpoint(cell));
  EXPECT_FALSE(endpoint_is_live(*cell));
  cell->host_registrations = 1;
  vantel::testing::run(host_endpoint_bind_task(cell, id, build));
  EXPECT_EQ(log->builds(), 3);
  EXPECT_FALSE(endpoint_is_live(*cell));
}

TEST(P2pHost, SilentAndGarbagePeersHoldASlotOnlyUntilTheHelloLimit) {
  LocalRelay relay;
  relay.start();
  P2pHost host;
  HostRunConfig cfg = host.config(loopback_builder(relay.url, relay.pki.ca_der));
  cfg.connection_limit = 1;
  cfg.ctx.hello_limit = 1500ms;
  host.start(std::move(cfg));
  ASSERT_TRUE(eventually([&] { return endpoint_is_live(*host.cell); }));
  const vantel::Endpoint ep = host.endpoint();
  ASSERT_TRUE(eventually([&] { return ep.relay_connected(); }));
  const vantel::EndpointAddr via_relay{ep.id(), ep.addr().relay_urls, {}};

  // Garbage at the host's socket changes nothing.
  send_garbage(ep.bound_sockets().front(), 200);

  // A peer that completes the transport handshake and then stays silent.
  P2pClient silent(relay.url, relay.pki.ca_der);
  auto held = vantel::testing::run(silent.ep.connect(via_relay, "tervin/1"), 20s);
  ASSERT_TRUE(held) << held.error().display();
  const auto held_since = std::chrono::steady_clock::now();

  // While it holds the only slot the next client is refused...
  P2pClient client(relay.url, relay.pki.ca_der);
  auto refused = client.dial(via_relay, "123456", 10s);
  EXPECT_FALSE(refused);
  // ...and once the hello limit has run out it is served.
  std::optional<Result<transport::ClientHandshakeOutcome>> served;
  ASSERT_TRUE(eventually(
      [&] {
        served = client.dial(via_relay, "123456", 10s);
        return served->has_value();
      },
      15s));
  EXPECT_GE(std::chrono::steady_clock::now() - held_since, 1000ms);
  ASSERT_TRUE(host.rec->wait_sessions(1));
  const auto reason = held->close_reason();
  EXPECT_TRUE(reason.has_value());
  transport::close_session(*served->value().started.session);
  EXPECT_TRUE(host.rec->text_copy().empty()) << host.rec->text_copy().front();
}

}  // namespace
}  // namespace tervin::ffi
