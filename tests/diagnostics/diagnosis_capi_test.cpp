// Diagnosis through the C ABI against real hosts on loopback: a target that
// answers, one that refuses, superseded and cancelled runs, the live
// session, and the start functions' argument codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "diagnostics/diagnosis_seen.h"
#include "e2e/e2e_support.h"
#include "ffi/runtime_handle.h"
#include "identity/ticket.h"
#include "text/json.h"
#include "transport/handshake_text.h"
#include "wan/stun_probe.h"

namespace tervin::diagnostics {
namespace {

using namespace std::chrono_literals;
using e2e::Peer;
using Seen = tervin::testing::DiagnosisSeen;

int diagnose(Peer* p, const std::string& target, std::uint16_t port, const std::string& code, Seen* s) {
  return tervin_diagnose_target(p->rt, target.c_str(), port, code.c_str(), &Seen::on_stage, &Seen::on_report, s);
}

// One host for the suite; diagnostic clients leave it free for the next.
class DiagnosisCapi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A live-session diagnosis without a cached pre-probe asks STUN servers:
    // only a loopback socket that never answers.
    silent_ = new asio::io_context;
    stun_ = new asio::ip::udp::socket(*silent_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    wan::set_stun_servers_for_testing({"127.0.0.1:" + std::to_string(stun_->local_endpoint().port())});
    host_ = Peer::make("Diag Host");
    client_ = Peer::make("Diag Client");
    port_ = host_->host(0, "135790");
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite() {
    tervin_stop_host(host_->rt);
    tervin_runtime_destroy(client_->rt);
    tervin_runtime_destroy(host_->rt);
    wan::set_stun_servers_for_testing({});
  }

  static inline asio::io_context* silent_ = nullptr;
  static inline asio::ip::udp::socket* stun_ = nullptr;
  static inline Peer* host_ = nullptr;
  static inline Peer* client_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

const std::vector<std::string> kMeasured = {"stage:handshake", "stage:latency", "stage:bandwidth", "stage:summary"};

TEST_F(DiagnosisCapi, TargetThatAnswers) {
  Seen* s = Seen::make();
  ASSERT_EQ(diagnose(client_, " 127.0.0.1 ", port_, " 135790 ", s), 0);
  const text::Json r = s->wait_report();
  ASSERT_TRUE(r.is_object()) << "no report";
  auto [stages, reports] = s->snapshot();
  EXPECT_EQ(stages, kMeasured);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["is_live_session"], false);
  EXPECT_EQ(r["host_name"], "Diag Host");
  EXPECT_EQ(r["link_mode"], "lan");
  EXPECT_EQ(r["transport_protocol"], "QUIC LAN (IPv4 UDP)");
  EXPECT_EQ(r["remote_addr"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(r["probe_supported"], true);
  EXPECT_GE(r["rtt_min_ms"].get<int>(), 1);
  EXPECT_LE(r["rtt_min_ms"].get<int>(), r["rtt_avg_ms"].get<int>());
  EXPECT_LE(r["rtt_avg_ms"].get<int>(), r["rtt_max_ms"].get<int>());
  EXPECT_TRUE(r["handshake_ms"].is_number_unsigned());
  EXPECT_GT(r["downlink_mbps"].get<double>(), 0.0);
  EXPECT_EQ(r["candidate_paths_count"], 1);
  EXPECT_EQ(r.size(), 33u);
  // Nothing more after the report; the diagnosis session is not the active one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->snapshot().second, 1u);
  EXPECT_EQ(tervin_diagnose_active_session(client_->rt, nullptr, nullptr, nullptr), -3);
}

TEST_F(DiagnosisCapi, TargetThatRefuses) {
  Seen* s = Seen::make();
  ASSERT_EQ(diagnose(client_, "127.0.0.1", port_, "000000", s), 0);
  const text::Json r = s->wait_report();
  ASSERT_TRUE(r.is_object()) << "no report";
  EXPECT_EQ(s->snapshot().first, std::vector<std::string>{"stage:handshake"});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], transport::kWrongCodeText);
  EXPECT_EQ(r["link_mode"], "");
  EXPECT_EQ(r["local_nat_type"], "unknown");
  EXPECT_EQ(r["remote_nat_type"], "unknown");
  EXPECT_EQ(r["handshake_ms"], 0);
  EXPECT_EQ(r["host_target_fps"], 0);
  EXPECT_EQ(r.size(), 33u);
}

// A LAN candidate that never answers costs its 1.8 s and nothing else: the
// run goes on to the target itself, and only handshake_ms shows the wait.
TEST_F(DiagnosisCapi, SilentLanCandidateOnlyDelays) {
  asio::ip::udp::socket silent(*silent_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string options = R"({"mode":"quenlor","lan_address":"127.0.0.1","lan_port":)" +
                              std::to_string(silent.local_endpoint().port()) + R"(,"lan_discovered":true})";
  Seen* s = Seen::make();
  const std::string target = "127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(tervin_diagnose_target_in_mode(client_->rt, target.c_str(), 0, "135790", options.c_str(), &Seen::on_stage,
                                           &Seen::on_report, s),
            0);
  const text::Json r = s->wait_report();
  ASSERT_TRUE(r.is_object()) << "no report";
  EXPECT_EQ(s->snapshot().first, kMeasured);
  EXPECT_EQ(r["ok"], true);
  EXPECT_GE(r["handshake_ms"].get<int>(), 1800);
  EXPECT_LT(r["handshake_ms"].get<int>(), 1800 + 5000);
  EXPECT_EQ(r["remote_addr"], target);
  EXPECT_EQ(r["same_lan_subnet_missed"], false);
}

// Overlay mode refuses a target outside the overlay ranges at once, with
// its own failure report.
TEST_F(DiagnosisCapi, OverlayModeRefusesOtherAddresses) {
  Seen* s = Seen::make();
  ASSERT_EQ(tervin_diagnose_target_in_mode(client_->rt, "127.0.0.1", port_, "135790", R"({"mode":"tailscale"})",
                                           &Seen::on_stage, &Seen::on_report, s),
            0);
  const text::Json r = s->wait_report();
  ASSERT_TRUE(r.is_object()) << "no report";
  EXPECT_EQ(s->snapshot().first, std::vector<std::string>{"stage:handshake"});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "WAN / P2P error: invalid tailscale address");
  EXPECT_EQ(r["link_mode"], "tailscale");
  EXPECT_EQ(r["local_nat_type"], "unknown");
}

// A diagnosis superseded in the middle of its latency stage delivers nothing
// more: neither a later stage nor its report.
TEST_F(DiagnosisCapi, SupersededRunGoesQuiet) {
  for (bool by_cancel : {false, true}) {
    Seen* old_run = Seen::make();
    ASSERT_EQ(diagnose(client_, "127.0.0.1", port_, "135790", old_run), 0);
    ASSERT_TRUE(old_run->wait_stage("stage:latency"));
    Seen* new_run = Seen::make();
    if (by_cancel) {
      tervin_cancel_diagnosis(client_->rt);
    } else {
      ASSERT_EQ(diagnose(client_, "127.0.0.1", port_, "135790", new_run), 0);
      EXPECT_EQ(new_run->wait_report()["ok"], true);
    }
    std::this_thread::sleep_for(by_cancel ? 2s : 300ms);
    auto [stages, reports] = old_run->snapshot();
    EXPECT_EQ(stages, (std::vector<std::string>{"stage:handshake", "stage:latency"})) << by_cancel;
    EXPECT_EQ(reports, 0u) << by_cancel;
    if (!by_cancel) {
      EXPECT_EQ(new_run->snapshot().first, kMeasured);
    }
  }
}

TEST_F(DiagnosisCapi, LiveSession) {
  Peer* viewer = Peer::make("Diag Viewer");
  ASSERT_EQ(viewer->connect(port_, "135790"), 0);
  ASSERT_TRUE(viewer->wait_text("connected to host: Diag Host"));
  Seen* s = Seen::make();
  ASSERT_EQ(tervin_diagnose_active_session(viewer->rt, &Seen::on_stage, &Seen::on_report, s), 0);
  const text::Json r = s->wait_report();
  ASSERT_TRUE(r.is_object()) << "no report";
  EXPECT_EQ(s->snapshot().first, (std::vector<std::string>{"stage:latency", "stage:bandwidth", "stage:summary"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["is_live_session"], true);
  EXPECT_EQ(r["handshake_ms"], 0);
  EXPECT_EQ(r["probe_supported"], true);
  EXPECT_EQ(r["host_name"], "Diag Host");
  EXPECT_EQ(r["link_mode"], "lan");
  // No endpoint holds a pre-probe, so one ran during the measurement: its
  // socket was bound and no server answered.
  EXPECT_EQ(r["local_nat_type"], "udp_blocked");
  // The host record a plain-address connect keeps holds no ticket link: the
  // host's own answer stands.
  EXPECT_EQ(r["remote_nat_type"], "unknown");
  EXPECT_EQ(r["remote_has_public_ipv4"], false);

  // With a ticket link listing one public address stored for the host, the
  // next diagnosis takes its label and address facts.
  identity::TervinTicket t;
  t.endpoint_id = "unused";
  t.direct_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("5.6.7.8"), 39482)};
  auto link = identity::encode_ticket(t);
  ASSERT_TRUE(link);
  {
    auto g = viewer->rt->settings->lock();
    for (auto& [id, peer] : g->trusted_peers) {
      if (peer.device_name == "Diag Host") peer.last_ticket = *link;
    }
  }
  Seen* again = Seen::make();
  ASSERT_EQ(tervin_diagnose_active_session(viewer->rt, &Seen::on_stage, &Seen::on_report, again), 0);
  const text::Json with_ticket = again->wait_report();
  EXPECT_EQ(with_ticket["remote_nat_type"], "cone");
  EXPECT_EQ(with_ticket["remote_has_public_ipv4"], true);

  // The session goes on: a message still reaches the host.
  EXPECT_EQ(tervin_request_keyframe(viewer->rt, 4), 0);
  EXPECT_FALSE(host_->wait_event(R"("window_id":4)").empty());
  tervin_disconnect(viewer->rt);
  tervin_runtime_destroy(viewer->rt);
}

TEST(DiagnosisArgs, Codes) {
  Peer* p = Peer::make("Diag Args");
  const char kBad[] = "\xff\xfe";
  struct Row {
    const char* name;
    std::function<int()> call;
    int want;
  };
  const std::vector<Row> rows = {
      {"null handle", [] { return tervin_diagnose_target(nullptr, "h", 1, "", nullptr, nullptr, nullptr); }, -1},
      {"null target", [p] { return tervin_diagnose_target(p->rt, nullptr, 1, "", nullptr, nullptr, nullptr); }, -1},
      {"null code", [p] { return tervin_diagnose_target(p->rt, "h", 1, nullptr, nullptr, nullptr, nullptr); }, -1},
      {"target not UTF-8", [p, &kBad] { return tervin_diagnose_target(p->rt, kBad, 1, "", nullptr, nullptr, nullptr); },
       -2},
      {"code not UTF-8", [p, &kBad] { return tervin_diagnose_target(p->rt, "h", 1, kBad, nullptr, nullptr, nullptr); },
       -3},
      {"blank target", [p] { return tervin_diagnose_target(p->rt, " \t\u3000", 1, "", nullptr, nullptr, nullptr); },
       -4},
      {"null options",
       [p] { return tervin_diagnose_target_in_mode(p->rt, "h", 1, "", nullptr, nullptr, nullptr, nullptr); }, -5},
      {"unreadable options",
       [p] { return tervin_diagnose_target_in_mode(p->rt, "h", 1, "", "{\"mode\":7}", nullptr, nullptr, nullptr); },
       -5},
      {"automatic options",
       [p] {
         return tervin_diagnose_target_in_mode(p->rt, "h", 1, "", R"({"mode":"automatic"})", nullptr, nullptr,
                                               nullptr);
       },
       -5},
      {"options, null handle",
       [] {
         return tervin_diagnose_target_in_mode(nullptr, "h", 1, "", R"({"mode":"quenlor"})", nullptr, nullptr,
                                               nullptr);
       },
       -1},
      {"options, blank target",
       [p] {
         return tervin_diagnose_target_in_mode(p->rt, "", 1, "", R"({"mode":"tailscale"})", nullptr, nullptr,
                                               nullptr);
       },
       -4},
      {"live, null handle", [] { return tervin_diagnose_active_session(nullptr, nullptr, nullptr, nullptr); }, -1},
      {"live, no session", [p] { return tervin_diagnose_active_session(p->rt, nullptr, nullptr, nullptr); }, -3},
  };
  for (const auto& r : rows) EXPECT_EQ(r.call(), r.want) << r.name;
  tervin_cancel_diagnosis(nullptr);
  tervin_runtime_destroy(p->rt);
}

}  // namespace
}  // namespace tervin::diagnostics
