// A host started through the C ABI inside its own namespace, the relay and
// the addressing service in a "public" one, a client in a third: the host
// publishes, takes the assigned code and serves a client through the relay.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "identity/ticket.h"
#include "p2phost/p2p_host_fixture.h"
#include "servers/stun_server.h"
#include "support/https.h"
#include "support/lab_fixture.h"
#include "vantel/fixture.h"
#include "wan/coord_client.h"

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using tervin::testing::CoordTestServer;
using tervin::testing::LabRelay;
using tervin::testing::lines_with;
using tervin::testing::NetnsLab;
using tervin::testing::pki;
using tervin::testing::RoutedLab;
using vantel::testing::eventually;

constexpr const char* kPublic = "203.0.113.1";
constexpr const char* kHostNet = "192.168.60";
constexpr const char* kHostAddr = "192.168.60.2";  // a documentation address is never published
constexpr std::uint16_t kPort = 41230;

TEST(PublishLab, HostPublishesTakesTheAssignedCodeAndServesARelayClient) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  async::runtime();  // before the first namespace switch
  RoutedLab routed({"lan0", kHostNet}, {"wan0", "198.51.100"});
  NetnsLab& lab = routed.lab;
  const std::string& pub = routed.pub;
  const std::string& host = routed.host;
  const std::string& client = routed.client;
  lab.add_dummy(pub, "svc0", std::string(kPublic) + "/32");

  // The addressing service, opened inside the public namespace.
  const auto cert = tervin::testing::issue_server_cert(pki().roots, kPublic);
  auto srv = tervin::testing::run_in_netns(pub, [&] { return std::make_unique<CoordTestServer>(cert, kPublic); });
  srv->script("/v1/register", ffi::p2phost::assign_code_reply());
  // A STUN server that reports the host's source: its public mapping.
  tervin::testing::StunReply stun_reply;
  stun_reply.report_source = true;
  auto stun = tervin::testing::run_in_netns(
      pub, [&] { return std::make_unique<tervin::testing::StunTestServer>(kPublic, stun_reply); });

  LabRelay relay(lab, pub, kPublic);
  const std::string& relay_url = relay.url;
  const std::string& ca_path = relay.ca_der_path;

  auto host_proc = lab.spawn(host, {TERVIN_P2PHOST_PEER_BIN, "host", std::to_string(kPort), srv->url(),
                                    pki().roots.cert_path, relay_url, stun->host_port()});
  ASSERT_TRUE(srv->wait_for_requests(1, 30s)) << host_proc->output();
  srv->clear_scripts();
  ASSERT_TRUE(host_proc->wait_for_output("READY", 40s)) << host_proc->output();
  const std::string out = host_proc->output();
  ASSERT_TRUE(lines_with(out, "ERROR ").empty()) << out;

  // The first registration carries the PIN proof of the code it asked for;
  // the next pass, at once, registers under the assigned code.
  ASSERT_TRUE(eventually([&] { return srv->registration("987654321").has_value(); }, 15s)) << out;
  const auto reg = *srv->registration("987654321");
  EXPECT_EQ(reg.signed_text_version, 2);
  EXPECT_EQ(reg.pin_proof_hex, wan::make_pin_proof("987654321", "123456"));
  EXPECT_GE(srv->request_count("/v1/register"), 2u);

  const auto id = nlohmann::json::parse(lines_with(out, "ID ").at(0));
  EXPECT_EQ(id["device_code"], "987654321") << id.dump();
  EXPECT_EQ(id["coord_status"], "跨网就绪（寻址服务 + 中继在线）");
  const std::string ticket_text = id["host_ticket"];
  EXPECT_EQ(reg.ticket, ticket_text);
  auto ticket = identity::parse_ticket(ticket_text);
  ASSERT_TRUE(ticket) << ticket_text;
  const std::string eid = lines_with(out, "EP_ID ").at(0);
  EXPECT_EQ(ticket->endpoint_id, eid);
  EXPECT_EQ(ticket->device_code, "987654321");
  EXPECT_EQ(lines_with(out, "EP_RELAY "), std::vector<std::string>{relay_url + "/"}) << out;
  EXPECT_EQ(lines_with(out, "TICKET_MATCH ").at(0), "yes") << out;
  // The host's LAN address on the second port is among the direct addresses,
  // and the ticket holds exactly the endpoint's.
  const auto direct = lines_with(out, "EP_DIRECT ");
  const std::string lan = std::string(kHostAddr) + ":" + std::to_string(kPort + 1);
  EXPECT_NE(std::find(direct.begin(), direct.end(), lan), direct.end()) << out;
  EXPECT_EQ(ticket->direct_addrs.size(), direct.size()) << out;

  // A client in its own namespace dials through the relay with the right code.
  auto dial = lab.spawn(client, {TERVIN_P2PHOST_PEER_BIN, "client", relay_url, ca_path, eid, "123456"});
  ASSERT_TRUE(dial->wait_for_output("DIALED", 60s)) << dial->output();
  EXPECT_EQ(lines_with(dial->output(), "DIALED ").at(0), "ok") << dial->output();
  ASSERT_TRUE(host_proc->wait_for_output("client connected: Client PC (wan_relay, ", 10s)) << host_proc->output();
  bool shaped = false;
  for (const auto& t : lines_with(host_proc->output(), "TEXT "))
    shaped = shaped || std::regex_match(t, std::regex(R"(client connected: Client PC \(wan_relay, [0-9]+ms\))"));
  EXPECT_TRUE(shaped) << host_proc->output();
}

}  // namespace
}  // namespace tervin::ffi
