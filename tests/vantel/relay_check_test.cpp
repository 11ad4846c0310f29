// The relay program's health paths as the probes ask them, and the endpoint
// check's relay half on this layer against a real relay.
#include <gtest/gtest.h>

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>

#include "http/http_fixture.h"
#include "tervin_core.h"
#include "vantel/fixture.h"
#include "vantel/host_ticket.h"
#include "vantel/relay_check.h"
#include "wan/endpoint_check.h"
#include "wan/relay_health.h"

namespace tervin::vantel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class RelayProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    tervin::testing::clear_proxy_environment();
    relay.start({}, "secret-token");
    wan::set_http_default_roots_for_testing(relay.pki.dir + "/ca.pem");
  }
  void TearDown() override {
    wan::set_http_default_roots_for_testing("");
    relay.stop();
  }
  LocalRelay relay;
};

TEST_F(RelayProbes, EveryHealthPathAnswersAndTheRelayRanksFirst) {
  // Each path on its own, as a probe that falls through to it would ask.
  wan::HttpClient client(wan::relay_probe_client_settings(std::vector<std::string>{relay.url}, false));
  for (auto path : wan::kRelayHealthPaths) {
    wan::HttpRequest req;
    req.url = relay.url + std::string(path);
    auto out = run(client.send(req));
    auto* reply = std::get_if<wan::HttpResponse>(&out);
    ASSERT_TRUE(reply) << path << ": " << wan::http_error_text(std::get<wan::HttpError>(out));
    EXPECT_GE(reply->status, 200) << path;
    EXPECT_LT(reply->status, 300) << path;
  }
  // A dead relay listed first is left out; the live one keeps its token and
  // the QUIC discovery port (not behind a CDN front).
  const std::string dead = "https://127.0.0.1:1";
  auto entries = run(wan::endpoint_health_join({dead, relay.url}, false, "secret-token"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].relay_url, relay.url);
  EXPECT_EQ(entries[0].access_token, "secret-token");
  EXPECT_EQ(entries[0].quic_port, wan::kRelayQuicDiscoveryPort);
}

TEST_F(RelayProbes, EndpointCheckReachesTheRelayOnlyWithItsTrustAndToken) {
  RelayTls trusted{RelayTls::Mode::CustomRoots, {relay.pki.ca_der}};
  const wan::RelayCheckLimits limits{3000ms, 2000ms};
  struct Case {
    const char* name;
    std::string token;
    RelayTls trust;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"trusted certificate, right token", "secret-token", trusted, true},
      {"wrong token", "other", trusted, false},
      {"no token", "", trusted, false},
      {"certificate of an unknown CA", "secret-token", RelayTls{}, false},
      {"insecure trust accepts any certificate", "secret-token", RelayTls{RelayTls::Mode::InsecureAny, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(wan::relay_connect_check(relay.url, c.token, relay_check_factory(c.trust), limits)), c.reachable);
  }
  // Both halves: no addressing service listening, the relay reachable.
  wan::WanConfig config;
  config.coord_url = "https://127.0.0.1:1";
  config.relay_url = relay.url;
  config.relay_auth_token = "secret-token";
  EXPECT_EQ(run(wan::check_endpoints_future(config, relay_check_factory(trusted), limits)),
            wan::kEndpointCheckRelayReachable);
}

// The export itself checks with this layer, under the system's trust (here
// the test CA through OpenSSL's SSL_CERT_FILE).
TEST_F(RelayProbes, ExportReachesTheRelayThroughTheLayer) {
  ::setenv("SSL_CERT_FILE", (relay.pki.dir + "/ca.pem").c_str(), 1);
  const std::string json = R"({"coord_url":"https://127.0.0.1:1","relay_url":")" + relay.url +
                           R"(","relay_auth_token":"secret-token"})";
  EXPECT_EQ(tervin_check_network_endpoints(json.c_str()), wan::kEndpointCheckRelayReachable);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tervin::vantel
