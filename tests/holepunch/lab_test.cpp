// The whole upgrade across two NAT routers: a host and a client, each behind
// its own router, a relay and three STUN servers on the "public" side. The
// session starts over the relay and moves onto a punched direct QUIC path.
#include <gtest/gtest.h>

#include <unistd.h>

#include "servers/test_pki.h"
#include "support/lab_fixture.h"

namespace tervin::holepunch {
namespace {

using namespace std::chrono_literals;
using tervin::testing::LabProcess;
using tervin::testing::LabRelay;
using tervin::testing::lines_with;
using tervin::testing::NetnsLab;

enum class Nat { Cone, Symmetric };

// A NAT router: new inbound traffic is neither forwarded nor taken by the
// router itself (an unsolicited punch probe must not create a conntrack
// entry that changes the mapping of the flow it is meant to meet).
std::string router_rules(Nat nat) {
  std::string post = nat == Nat::Symmetric
                         ? "  oifname \"wan0\" meta l4proto udp masquerade to :40000-40127 random,fully-random\n"
                         : "";
  return "table ip punchnat {\n"
         " chain nat_out {\n  type nat hook postrouting priority 100; policy accept;\n" +
         post +
         "  oifname \"wan0\" masquerade\n }\n"
         " chain pass_through {\n  type filter hook forward priority 0; policy drop;\n"
         "  iifname \"lan0\" accept\n  ct state established,related accept\n }\n"
         " chain to_router {\n  type filter hook input priority 0; policy accept;\n"
         "  iifname \"wan0\" ct state new meta l4proto udp drop\n }\n"
         "}\n";
}

const std::string kStun = "5.5.0.1:3478,5.5.0.2:3478,5.5.0.3:3478";

struct PunchLab {
  NetnsLab lab;
  std::string pub, host_nat, client_nat, host, client;
  std::unique_ptr<LabProcess> stun;
  std::unique_ptr<LabRelay> relay;

  PunchLab(Nat host_kind, Nat client_kind) {
    pub = lab.add_ns("pub");
    host_nat = lab.add_ns("hnat");
    client_nat = lab.add_ns("cnat");
    host = lab.add_ns("host");
    client = lab.add_ns("client");
    lab.link(host_nat, "wan0", "5.5.1.2/24", pub, "h0", "5.5.1.1/24");
    lab.link(client_nat, "wan0", "5.5.2.2/24", pub, "c0", "5.5.2.1/24");
    lab.link(host, "eth0", "10.1.0.2/24", host_nat, "lan0", "10.1.0.1/24");
    lab.link(client, "eth0", "10.2.0.2/24", client_nat, "lan0", "10.2.0.1/24");
    for (const char* a : {"5.5.0.1/32", "5.5.0.2/32", "5.5.0.3/32"}) lab.add_address(pub, "lo", a);
    lab.set_route(host, "default via 10.1.0.1");
    lab.set_route(client, "default via 10.2.0.1");
    lab.set_route(host_nat, "default via 5.5.1.1");
    lab.set_route(client_nat, "default via 5.5.2.1");
    for (const auto& ns : {pub, host_nat, client_nat}) lab.set_forwarding(ns, true);
    lab.nft(host_nat, router_rules(host_kind));
    lab.nft(client_nat, router_rules(client_kind));
    stun = lab.spawn(pub, {tervin::testing::kStunServerProgram, "-n", "--stun-only", "--no-cli", "--no-tls",
                           "--no-dtls", "-m", "1", "-L", "5.5.0.1", "-L", "5.5.0.2", "-L", "5.5.0.3",
                           "--listening-port", "3478", "--log-file", "stdout", "--simple-log", "--pidfile",
                           tervin::testing::make_temp_dir("tervin-punchlab") + "/turnserver.pid"});
    relay = std::make_unique<LabRelay>(lab, pub, "5.5.0.1");
  }

  struct Outcome {
    std::string route, host_route, client_out, host_out;
    bool pong = false;
  };

  Outcome upgrade() {
    auto h = lab.spawn(host, {TERVIN_HOLEPUNCH_PEER_BIN, "host", relay->url, relay->ca_der_path, kStun});
    if (!h->wait_for_output("READY", 15s)) throw std::runtime_error("host: " + h->output());
    const std::string id = lines_with(h->output(), "ID ").at(0);
    auto c = lab.spawn(client, {TERVIN_HOLEPUNCH_PEER_BIN, "client", relay->url, relay->ca_der_path, kStun, id});
    if (!c->wait_for_output("DONE", 40s)) throw std::runtime_error("client: " + c->output());
    Outcome o;
    o.client_out = c->output();
    const auto routes = lines_with(o.client_out, "ROUTE ");
    if (!routes.empty()) o.route = routes.front();
    o.pong = !lines_with(o.client_out, "PONG ").empty();
    if (o.pong) h->wait_for_output("HOSTROUTE", 2s);
    o.host_out = h->output();
    const auto host_routes = lines_with(o.host_out, "HOSTROUTE ");
    if (!host_routes.empty()) o.host_route = host_routes.front();
    return o;
  }
};

constexpr const char* kStage1Label = "Direct QUIC Hole-Punch (IPv4 UDP)";

TEST(PunchLab, UpgradesAcrossTwoNats) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  if (::access(tervin::testing::kStunServerProgram, X_OK) != 0) GTEST_SKIP() << "needs coturn";
  struct Case {
    const char* what;
    Nat host, client;
    const char* label;
  };
  const Case cases[] = {
      {"cone host, cone client: Stage 1", Nat::Cone, Nat::Cone, kStage1Label},
      {"cone host, symmetric client: Stage 2", Nat::Cone, Nat::Symmetric,
       "Direct QUIC Hole-Punch (IPv4 Birthday UDP)"},
      // The client sprays from its Stage 1 port, whose mapping the host's sockets aim at.
      {"symmetric host, cone client: Stage 2", Nat::Symmetric, Nat::Cone,
       "Direct QUIC Hole-Punch (IPv4 Birthday UDP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = PunchLab(c.host, c.client).upgrade();
    // A symmetric NAT may by chance give the path to the peer one of the
    // ports it gave the STUN servers (3 of its 128 here), and Stage 1 then
    // succeeds; that is a true outcome, so such a run is tried once more.
    if (c.host != c.client && o.route == kStage1Label) o = PunchLab(c.host, c.client).upgrade();
    EXPECT_EQ(o.route, c.label) << o.client_out << "\nhost:\n" << o.host_out;
    EXPECT_TRUE(o.pong) << o.client_out;
    EXPECT_EQ(o.host_route, c.label) << o.host_out;
  }
}

}  // namespace
}  // namespace tervin::holepunch
