// Relay health probes against local HTTPS servers. The servers here are the
// scripted test HTTPS server answering the three health paths; a test of the
// real relay program only swaps the URL (every probe takes a base URL).
#include "wan/relay_health.h"

#include <gtest/gtest.h>

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/http_fixture.h"
#include "support/loopback.h"
#include "servers/stun_server.h"
#include "wan/network_settings.h"
#include "wan/origin_ca.h"
#include "wan/server_trust.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::wan {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::CoordTestServer;
using testing::ScriptedReply;
using testing::pki;

ScriptedReply status(int code, std::chrono::milliseconds delay = 0ms,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = code;
  r.body = "x";
  r.delay = delay;
  r.headers = std::move(headers);
  return r;
}

std::uint16_t closed_port() { return testing::closed_tcp_port(); }

class RelayHealthTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_builtin_origin_ca_for_testing("");
    set_stun_servers_for_testing({});
  }
  testing::TestHttpsRoots roots_;

  // A relay whose health paths answer as scripted (unscripted paths: 404).
  std::unique_ptr<CoordTestServer> relay(std::vector<std::pair<std::string, ScriptedReply>> paths,
                                         const testing::ServerCert& cert = pki().roots_leaf) {
    auto s = std::make_unique<CoordTestServer>(cert);
    for (auto& [p, r] : paths) s->script(p, r);
    return s;
  }

  std::optional<HealthProbeResult> probe(const std::string& url, std::size_t index = 0, std::string token = "") {
    HttpClient client(relay_probe_client_settings(std::vector<std::string>{url}, false));
    return testing::run_on_runtime(probe_endpoint_health(client, url, index, std::move(token)));
  }

  std::vector<RelayEntry> join(std::vector<std::string> urls, bool insecure = false, std::string token = "") {
    return testing::run_on_runtime(endpoint_health_join(std::move(urls), insecure, std::move(token)));
  }
};

TEST_F(RelayHealthTest, PathsTriedInOrderFirst2xxCounts) {
  auto r = relay({{"/healthz", status(404)}, {"/ping", status(200, 60ms)}});
  auto got = probe(r->url() + "//", 4, "tok");
  ASSERT_TRUE(got);
  EXPECT_GE(got->rtt_ms, 60u);  // the "/ping" request's own time
  EXPECT_EQ(got->index, 4u);
  EXPECT_EQ(got->entry.relay_url, r->url() + "//");
  EXPECT_EQ(got->entry.quic_port, kRelayQuicDiscoveryPort);
  EXPECT_EQ(got->entry.access_token, "tok");
  auto reqs = r->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/healthz");
  EXPECT_EQ(reqs[1].target, "/ping");
  ASSERT_NE(reqs[1].header("user-agent"), nullptr);
  EXPECT_EQ(*reqs[1].header("user-agent"), "Quenlor/0.8.0");

  // Redirects are not followed and do not count; the third path answers.
  auto r3 = relay({{"/healthz", status(302, 0ms, {{"Location", "/ping"}})}, {"/ping", status(500)},
                   {"/generate_204", status(204)}});
  auto third = probe(r3->url());
  ASSERT_TRUE(third);
  EXPECT_EQ(r3->request_count("/"), 3u);

  auto dead = relay({{"/healthz", status(503)}, {"/ping", status(404)}, {"/generate_204", status(301)}});
  EXPECT_FALSE(probe(dead->url()));
  EXPECT_FALSE(probe("https://127.0.0.1:" + std::to_string(closed_port())));
}

TEST_F(RelayHealthTest, CdnFrontedRelayHasNoQuicPort) {
  auto r = relay({{"/healthz", status(200, 0ms, {{"CF-RAY", "8a1b2c3d4e5f-FRA"}})}});
  auto got = probe(r->url());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entry.quic_port, std::nullopt);
  EXPECT_EQ(got->entry.access_token, std::nullopt);  // empty token: none
}

TEST_F(RelayHealthTest, JoinRanksByRoundTripAndDropsTheDead) {
  auto slow = relay({{"/healthz", status(200, 80ms)}});
  auto fast = relay({{"/healthz", status(200, 30ms)}});
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed_port());
  auto got = join({dead, slow->url(), fast->url()});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].relay_url, fast->url());
  EXPECT_EQ(got[1].relay_url, slow->url());
  EXPECT_TRUE(join({}).empty());
  EXPECT_TRUE(join({dead}).empty());

  // Equal times keep the list order.
  std::vector<HealthProbeResult> tied = {{30, 2, {"c", {}, {}}}, {30, 0, {"a", {}, {}}}, {10, 1, {"b", {}, {}}}};
  auto ranked = rank_health_results(tied);
  EXPECT_EQ(ranked[0].relay_url, "b");
  EXPECT_EQ(ranked[1].relay_url, "a");
  EXPECT_EQ(ranked[2].relay_url, "c");
}

TEST_F(RelayHealthTest, UntrustedCertificateOnlyWithInsecureTls) {
  auto r = relay({{"/healthz", status(200)}}, pki().untrusted_leaf);
  EXPECT_TRUE(join({r->url()}).empty());
  auto got = join({r->url()}, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].relay_url, r->url());
}

TEST_F(RelayHealthTest, NoClientMeansEveryRelayUnprobed) {
  // The built-in relay is an IP server: its origin CA is needed, and an
  // unusable one means no client. Nothing is sent (the address is not on this machine).
  set_builtin_origin_ca_for_testing("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  const std::string builtin = default_relay_url();
  ASSERT_TRUE(is_builtin_ip_server(builtin));
  ASSERT_FALSE(builtin_origin_ca_roots());
  auto got = join({builtin, builtin + "/"}, false, "t");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], detect_cloudflare_front(builtin, nullptr, "t"));
  EXPECT_EQ(got[1].relay_url, builtin + "/");
}

TEST_F(RelayHealthTest, GivingUpAbortsTheProbes) {
  auto r = relay({{"/healthz", status(200, 10s)}});
  auto bounded = [](std::vector<std::string> urls) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
    auto res = co_await (endpoint_health_join(std::move(urls), false, std::string()) ||
                         t.async_wait(asio::use_awaitable));
    co_return res.index() == 1;
  };
  EXPECT_TRUE(testing::run_on_runtime(bounded(std::vector<std::string>{r->url()})));
  // Gone at once, not at the 3.5 s limit of the request.
  EXPECT_TRUE(r->wait_for_abandoned(1, 2s));
  EXPECT_EQ(r->request_count("/"), 1u);
}

TEST_F(RelayHealthTest, BuildJoinRunsStunAndProbesTogether) {
  testing::StunReply reply;
  testing::StunTestServer stun("127.0.0.1", reply);
  set_stun_servers_for_testing({stun.host_port()});
  auto r = relay({{"/healthz", status(200)}});
  auto [obs, relays] = testing::run_on_runtime(endpoint_build_join(0, {r->url()}, false, ""));
  EXPECT_NE(obs.bound_v4_port, 0);
  EXPECT_EQ(obs.external_addrs.size(), 1u);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].relay_url, r->url());
}

}  // namespace
}  // namespace tervin::wan
