// The device's peer-to-peer endpoint: which probes run, the relay map they
// lead to, the bind on the probe's port and its one fallback; then the real
// probes against a local STUN server and a real relay.
#include <gtest/gtest.h>

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>

#include <asio/ip/v6_only.hpp>

#include "servers/stun_server.h"
#include "vantel/client_endpoint.h"
#include "vantel/fixture.h"
#include "vantel/host_ticket.h"
#include "wan/local_network.h"
#include "wan/stun_probe.h"

namespace tervin::vantel {
namespace {

using namespace testing;
using udp = asio::ip::udp;

struct ProbeLog {
  std::atomic<int> stun{0}, join{0};
  std::vector<std::string> join_urls;
  std::string join_token;
};

// Probes that record their calls and report `obs` and `answered`.
detail::EndpointBuildProbes fake_probes(std::shared_ptr<ProbeLog> log, wan::StunObservation obs,
                                        std::vector<wan::RelayEntry> answered = {}) {
  detail::EndpointBuildProbes p;
  p.stun = [log, obs](std::uint16_t) -> asio::awaitable<wan::StunObservation> {
    ++log->stun;
    co_return obs;
  };
  p.join = [log, obs, answered](std::uint16_t, std::vector<std::string> urls, bool, std::string token)
      -> asio::awaitable<std::pair<wan::StunObservation, std::vector<wan::RelayEntry>>> {
    ++log->join;
    log->join_urls = urls;
    log->join_token = token;
    co_return std::pair{obs, answered};
  };
  return p;
}

identity::DeviceIdentity device(std::string relay_url, bool direct_only = false) {
  identity::DeviceIdentity id;
  id.endpoint_key = identity::new_endpoint_key();
  id.wan_config.relay_url = std::move(relay_url);
  id.wan_config.relay_auth_token = "  tok \n";
  id.wan_config.direct_only_no_relay = direct_only;
  return id;
}

// A UDP port free on both families right now; 0 without IPv6.
std::uint16_t free_port() {
  for (int i = 0; i < 50; ++i) {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::any(), 0));
    auto p = s.local_endpoint().port();
    s.close();
    if (wan::ipv6_port_bindable(p) == p) return p;
  }
  return 0;
}

std::uint16_t bound_port(const Endpoint& ep, bool v6) {
  for (const auto& s : ep.bound_sockets()) {
    if (s.address().is_v6() == v6) return s.port();
  }
  return 0;
}

// Closed local ports: relays that are listed but never answer.
const std::string kA = "https://127.0.0.1:1/", kB = "https://127.0.0.1:2/", kC = "https://127.0.0.1:3/";

TEST(ClientEndpoint, ProbesAndRelayMapFollowTheSettings) {
  struct Case {
    const char* name;
    std::string relay_url;
    bool direct_only;
    bool probing;
    std::vector<wan::RelayEntry> answered;
    int stun, join;
    std::vector<std::string> relays;  // nullopt map shows as no URLs
  };
  const std::vector<Case> cases = {
      {"three listed, junk skipped, none answered", kA + ", " + kB + " not-a-url;" + kC, false, true, {}, 0, 1,
       {kA, kB, kC}},
      {"answered relays become the map in their order", kA + "," + kB, false, true,
       {{parse_relay_url_list(kB).at(0), std::nullopt, "tok"}}, 0, 1, {kB}},
      {"direct only: no relay contacted", kA + "," + kB, true, true, {}, 1, 0, {}},
      {"empty list: STUN alone", " ;, ", false, true, {}, 1, 0, {}},
      {"not probing: nothing runs, relays off", kA, false, false, {}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<ProbeLog>();
    auto built = run(detail::build_client_endpoint_with(device(c.relay_url, c.direct_only), 0, c.probing,
                                                        fake_probes(log, {}, c.answered)));
    ASSERT_TRUE(built) << built.error().cause();
    EXPECT_EQ(log->stun.load(), c.stun);
    EXPECT_EQ(log->join.load(), c.join);
    if (c.join) {
      EXPECT_EQ(log->join_token, "tok");
      EXPECT_EQ(log->join_urls.size(), c.relay_url.find(kC) != std::string::npos ? 3u : 2u);
    }
    std::vector<std::string> want;
    for (const auto& u : c.relays) want.push_back(parse_relay_url_list(u).at(0));
    EXPECT_EQ(built->endpoint.addr().relay_urls, want);
    EXPECT_EQ(built->observation, wan::StunObservation{});
    run(built->endpoint.close());
  }
}

TEST(ClientEndpoint, BindsOnTheProbedPortAndFallsBackOnce) {
  asio::io_context io;
  if (free_port() == 0) GTEST_SKIP() << "needs IPv6";
  {
    // [::]:P taken: IPv4 on P, IPv6 on a port the system picks.
    const std::uint16_t p = free_port();
    udp::socket v6(io, udp::v6());
    v6.set_option(asio::ip::v6_only(true));
    v6.bind(udp::endpoint(asio::ip::address_v6::any(), p));
    wan::StunObservation obs;
    obs.bound_v4_port = p;
    obs.external_addrs = {udp::endpoint(asio::ip::make_address("203.0.113.7"), p)};
    auto log = std::make_shared<ProbeLog>();
    auto built = run(detail::build_client_endpoint_with(device(""), 0, true, fake_probes(log, obs)));
    ASSERT_TRUE(built) << built.error().cause();
    EXPECT_EQ(built->observation, obs);
    EXPECT_EQ(bound_port(built->endpoint, false), p);
    EXPECT_NE(bound_port(built->endpoint, true), 0);
    EXPECT_NE(bound_port(built->endpoint, true), p);
    auto direct = built->endpoint.direct_addrs();
    EXPECT_NE(std::find(direct.begin(), direct.end(), DirectAddr{obs.external_addrs[0], DirectAddrKind::External}),
              direct.end());
    run(built->endpoint.close());
  }
  {
    // 0.0.0.0:P taken since the probe: system-chosen ports, empty observation.
    const std::uint16_t p = free_port();
    udp::socket v4(io, udp::endpoint(asio::ip::address_v4::any(), p));
    wan::StunObservation obs;
    obs.bound_v4_port = p;
    obs.external_addrs = {udp::endpoint(asio::ip::make_address("203.0.113.7"), p)};
    auto log = std::make_shared<ProbeLog>();
    auto built = run(detail::build_client_endpoint_with(device(""), 0, true, fake_probes(log, obs)));
    ASSERT_TRUE(built) << built.error().cause();
    EXPECT_EQ(built->observation, wan::StunObservation{});
    EXPECT_NE(bound_port(built->endpoint, false), 0);
    EXPECT_NE(bound_port(built->endpoint, false), p);
    for (const auto& d : built->endpoint.direct_addrs()) EXPECT_NE(d.addr, obs.external_addrs[0]);
    run(built->endpoint.close());
  }
}

TEST(ClientEndpoint, SymmetricMappingAddsTheCandidateOnTheAskedPortFirst) {
  const std::uint16_t p = free_port();
  if (p == 0) GTEST_SKIP() << "needs IPv6";
  wan::StunObservation obs;
  obs.bound_v4_port = p;
  obs.symmetric_nat = true;
  obs.external_addrs = {udp::endpoint(asio::ip::make_address("203.0.113.7"), 41000),
                        udp::endpoint(asio::ip::make_address("203.0.113.7"), 41002)};
  auto log = std::make_shared<ProbeLog>();
  auto built = run(detail::build_client_endpoint_with(device(""), p, true, fake_probes(log, obs)));
  ASSERT_TRUE(built) << built.error().cause();
  std::vector<udp::endpoint> external;
  for (const auto& d : built->endpoint.direct_addrs()) {
    if (d.kind == DirectAddrKind::External) external.push_back(d.addr);
  }
  const std::vector<udp::endpoint> want = {udp::endpoint(asio::ip::make_address("203.0.113.7"), p),
                                           obs.external_addrs[0], obs.external_addrs[1]};
  EXPECT_EQ(external, want);
  run(built->endpoint.close());
}

// The real probes: a local STUN server answers the pre-probe, a real relay
// answers the health probes, and the endpoint ends up on the probed port
// with that relay connected.
TEST(ClientEndpoint, RealProbesLeadToABoundEndpointWithItsRelay) {
  tervin::testing::StunTestServer stun("127.0.0.1");
  wan::set_stun_servers_for_testing({stun.host_port()});
  LocalRelay relay;
  relay.start();
  auto id = device("bogus, " + relay.url);
  id.wan_config.relay_auth_token = "";
  id.wan_config.allow_insecure_tls = true;  // the relay's certificate comes from a test CA
  auto built = run(build_client_endpoint(id, 0, true));
  ASSERT_TRUE(built) << built.error().cause();
  EXPECT_NE(built->observation.bound_v4_port, 0);
  EXPECT_EQ(bound_port(built->endpoint, false), built->observation.bound_v4_port);
  EXPECT_EQ(built->observation.external_addrs, std::vector<udp::endpoint>{tervin::testing::StunReply{}.mapped});
  EXPECT_EQ(built->endpoint.addr().relay_urls, parse_relay_url_list(relay.url));
  EXPECT_TRUE(eventually([&] { return built->endpoint.relay_connected(); }));
  EXPECT_GE(stun.requests(), 1u);
  run(built->endpoint.close());

  // Not probing: the relay stays unused and the STUN server unasked.
  const auto asked = stun.requests();
  auto plain = run(build_client_endpoint(id, 0, false));
  ASSERT_TRUE(plain) << plain.error().cause();
  EXPECT_EQ(plain->observation, wan::StunObservation{});
  EXPECT_TRUE(plain->endpoint.addr().relay_urls.empty());
  EXPECT_EQ(stun.requests(), asked);
  run(plain->endpoint.close());
  relay.stop();
}

}  // namespace
}  // namespace tervin::vantel
