// Diagnoses inside a network namespace whose overlay adapter holds
// 100.64.0.1 and whose LAN adapter holds 192.168.77.1/24. Overlay mode: a
// host there is measured without any NAT or ticket merge, and a silent
// overlay address fails at the mode's limit. A ticket listing the host's LAN
// address with its port and certificate: the same-subnet candidate reaches
// it before anything else is tried.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/diagnose_task.h"
#include "diagnostics/diagnosis_seen.h"
#include "identity/ticket.h"
#include "e2e/e2e_support.h"
#include "ffi/runtime_handle.h"
#include "support/netns_lab.h"
#include "support/runtime.h"
#include "text/json.h"

namespace tervin::diagnostics {
namespace {

using namespace std::chrono_literals;

using Seen = tervin::testing::DiagnosisSeen;

constexpr const char* kChildEnv = "TERVIN_DIAG_LAB_CHILD";

TEST(DiagnoseLabChild, OverlayMeasuredAndTimedOut) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs inside the namespace of DiagnoseLab";
  e2e::Peer* host = e2e::Peer::make("Overlay Host");
  e2e::Peer* client = e2e::Peer::make("Overlay Client");
  const std::uint16_t port = host->host(0, "246810");
  ASSERT_NE(port, 0);

  Seen* ok = Seen::make();
  ASSERT_EQ(tervin_diagnose_target_in_mode(client->rt, "100.64.0.1", port, "246810", R"({"mode":"tailscale"})",
                                           &Seen::on_stage, &Seen::on_report, ok),
            0);
  ASSERT_TRUE(testing::eventually([&] { return !ok->report().is_null(); }, 20s));
  const text::Json r = ok->report();
  EXPECT_EQ(ok->stages, (std::vector<std::string>{"stage:handshake", "stage:latency", "stage:bandwidth",
                                                  "stage:summary"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["link_mode"], "tailscale");
  EXPECT_EQ(r["remote_addr"], "100.64.0.1:" + std::to_string(port));
  EXPECT_EQ(r["local_nat_type"], "unknown");
  EXPECT_EQ(r["probe_supported"], true);

  // Nothing answers on 100.64.0.9: the attempt ends at the mode's limit.
  Seen* silent = Seen::make();
  DiagnoseTargetInput in;
  in.target = "100.64.0.9";
  in.access_code = "246810";
  in.port = port;
  in.mode = 2;
  in.options.mode = text::LinkMode::Tailscale;
  in.settings = client->rt->settings;
  in.lan_discovery = client->rt->lan_discovery;
  in.shared_host = client->rt->shared_host;
  in.counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  in.generation = 1;
  in.on_stage = &Seen::on_stage;
  in.on_report = &Seen::on_report;
  in.user_data = silent;
  in.limits.overlay_mode = 500ms;
  const auto start = std::chrono::steady_clock::now();
  testing::run(diagnose_target_task(std::move(in)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  const text::Json f = silent->report();
  EXPECT_EQ(silent->stages, std::vector<std::string>{"stage:handshake"});
  EXPECT_EQ(f["ok"], false);
  EXPECT_EQ(f["error"], "WAN / P2P error: direct connection timed out");
  EXPECT_EQ(f["link_mode"], "tailscale");

  tervin_stop_host(host->rt);
}

TEST(DiagnoseLabChild, SameSubnetCandidateFirst) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs inside the namespace of DiagnoseLab";
  e2e::Peer* host = e2e::Peer::make("Lan Host");
  e2e::Peer* client = e2e::Peer::make("Lan Client");
  const std::uint16_t port = host->host(0, "246810");
  ASSERT_NE(port, 0);
  char* id_json = tervin_get_identity_json(host->rt);
  ASSERT_NE(id_json, nullptr);
  auto id = text::parse_json(id_json);
  tervin_free_string(id_json);
  ASSERT_TRUE(id);
  identity::TervinTicket t;
  t.endpoint_id = (*id)["endpoint_id"].get<std::string>();
  t.cert_fingerprint = (*id)["cert_fingerprint"].get<std::string>();
  t.lan_quic_port = port;
  t.direct_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("10.9.9.9"), port),  // not on a local /24
                    asio::ip::udp::endpoint(asio::ip::make_address("192.168.77.1"), port)};
  auto link = identity::encode_ticket(t);
  ASSERT_TRUE(link);

  Seen* seen = Seen::make();
  ASSERT_EQ(tervin_diagnose_target(client->rt, link->c_str(), 0, "246810", &Seen::on_stage, &Seen::on_report, seen), 0);
  ASSERT_TRUE(testing::eventually([&] { return !seen->report().is_null(); }, 20s));
  const text::Json r = seen->report();
  EXPECT_EQ(r["ok"], true) << seen->reports.front();
  EXPECT_EQ(r["remote_addr"], "192.168.77.1:" + std::to_string(port));
  EXPECT_EQ(r["link_mode"], "lan");
  EXPECT_EQ(r["same_lan_subnet_missed"], false);
  EXPECT_EQ(r["host_name"], "Lan Host");
  EXPECT_EQ(r["remote_nat_type"], "udp_blocked");  // from the ticket: no public address
  EXPECT_LT(r["handshake_ms"].get<int>(), 900);
  tervin_stop_host(host->rt);
}

TEST(DiagnoseLab, InsideANamespace) {
  if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  testing::NetnsLab lab;
  const std::string ns = lab.add_ns("dlab");
  lab.add_dummy(ns, "tailscale0", "100.64.0.1/10");
  lab.add_dummy(ns, "eth1", "192.168.77.1/24");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto child = lab.spawn(ns, {self, "--gtest_filter=DiagnoseLabChild.*"}, {std::string(kChildEnv) + "=1"});
  ASSERT_EQ(child->wait(60000ms), 0) << child->output();
  EXPECT_NE(child->output().find("[  PASSED  ] 2 tests"), std::string::npos) << child->output();
}

}  // namespace
}  // namespace tervin::diagnostics
