// The relay race of a target diagnosis against a host reachable only through
// its peer-to-peer endpoint on the real relay (loopback): a measured report,
// the race's own limit, and an abort during the race.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "async/task.h"
#include "connect/p2p_host_fixture.h"
#include "diagnostics/diagnose_task.h"
#include "diagnostics/diagnosis_seen.h"
#include "host/host_test_support.h"
#include "identity/ticket.h"
#include "text/json.h"
#include "vantel/fixture.h"

namespace tervin::diagnostics {
namespace {

using namespace std::chrono_literals;
using connect::testing::P2pHost;
using host::testing::Device;
using vantel::testing::LocalRelay;
using vantel::testing::local_settings;
using Seen = tervin::testing::DiagnosisSeen;

class DiagnoseRace : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.start();
    client_.id->wan_config.relay_url = relay_.url;
    client_.id->wan_config.coord_url.clear();
    settings_ = std::make_shared<ffi::SettingsCell>(identity::clone_device_identity(*client_.id));
  }

  DiagnoseTargetInput input(std::string target, Seen& seen) {
    DiagnoseTargetInput in;
    in.target = std::move(target);
    in.access_code = "123456";
    in.settings = settings_;
    in.lan_discovery = std::make_shared<ffi::LanDiscoveryCell>();
    in.shared_host = cell_;
    in.counter = counter_;
    in.generation = counter_->load();
    in.on_stage = &Seen::on_stage;
    in.on_report = &Seen::on_report;
    in.user_data = &seen;
    in.stun = []() -> asio::awaitable<wan::StunObservation> {
      wan::StunObservation o;
      o.bound_v4_port = 40000;
      o.external_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("5.6.7.8"), 40000)};
      co_return o;
    };
    in.build = [url = relay_.url, ca = relay_.pki.ca_der](
                   identity::DeviceIdentity) -> asio::awaitable<Result<vantel::BuiltEndpoint>> {
      auto ep = vantel::Endpoint::bind(local_settings(url, ca));
      if (!ep) co_return std::move(ep).error();
      co_return vantel::BuiltEndpoint{*ep, {}};
    };
    return in;
  }

  std::string link_of(const identity::TervinTicket& t) {
    auto link = identity::encode_ticket(t);
    if (!link) throw std::runtime_error(link.error().display());
    return *link;
  }

  void TearDown() override {
    if (auto r = ffi::endpoint_handle_clone(*cell_)) vantel::testing::run(r->endpoint->close_gracefully());
  }

  LocalRelay relay_;
  Device client_{"Diag PC"};
  std::shared_ptr<ffi::SettingsCell> settings_;
  std::shared_ptr<ffi::SharedHostCell> cell_ = std::make_shared<ffi::SharedHostCell>();
  DiagGeneration counter_ = std::make_shared<std::atomic<std::uint64_t>>(7);
};

TEST_F(DiagnoseRace, RelayedHostIsMeasured) {
  P2pHost host(relay_);
  Seen seen;
  vantel::testing::run(diagnose_target_task(input(link_of(host.ticket(relay_.url)), seen)), 60s);

  ASSERT_EQ(seen.reports.size(), 1u);
  auto r = text::parse_json(seen.reports.front());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << seen.reports.front();
  // Probes through a relay on a loaded machine may miss their limit; the
  // stages follow from what was answered.
  const bool probed = (*r)["probe_supported"] == true;
  std::vector<std::string> want = {"stage:handshake"};
  // A route relayed at the end was relayed at the start: the run waited for a direct one.
  const bool waited = seen.stages.size() > 1 && seen.stages[1] == "stage:path";
  EXPECT_TRUE(waited || (*r)["link_mode"] != "wan_relay");
  if (waited) want.push_back("stage:path");
  want.push_back("stage:latency");
  if (probed) want.push_back("stage:bandwidth");
  want.push_back("stage:summary");
  EXPECT_EQ(seen.stages, want);
  EXPECT_EQ((*r)["host_name"], "Host PC");
  EXPECT_EQ((*r)["local_nat_type"], "cone");  // the pre-probe run beside the measurement
  // The host answers "unknown"; its ticket lists no public address.
  EXPECT_EQ((*r)["remote_nat_type"], "udp_blocked");
  EXPECT_NE((*r)["transport_protocol"], "");
  EXPECT_EQ((*r)["downlink_mbps"].get<double>() > 0.0, probed);
}

TEST_F(DiagnoseRace, RaceLimit) {
  // A key the relay has never seen: nothing ever answers the race.
  vantel::Endpoint gone = tervin::testing::bind_endpoint(local_settings(relay_.url, relay_.pki.ca_der));
  identity::TervinTicket t;
  t.endpoint_id = vantel::endpoint_id_text(gone.id());
  t.relay_urls = {relay_.url};
  vantel::testing::run(gone.close());

  Seen seen;
  DiagnoseTargetInput in = input(link_of(t), seen);
  in.limits.race = 400ms;
  const auto start = std::chrono::steady_clock::now();
  vantel::testing::run(diagnose_target_task(std::move(in)), 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(seen.stages, std::vector<std::string>{"stage:handshake"});
  ASSERT_EQ(seen.reports.size(), 1u);
  auto r = text::parse_json(seen.reports.front());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["error"], std::string(kTextRaceTimeout));
  EXPECT_EQ((*r)["remote_nat_type"], "udp_blocked");  // the resolved ticket merged in

  // Superseded and aborted during the race: the task ends at once, silently.
  Seen quiet;
  auto task = async::spawn(diagnose_target_task(input(link_of(t), quiet)));
  ASSERT_TRUE(tervin::testing::eventually([&] {
    std::lock_guard lk(quiet.mu);
    return !quiet.stages.empty();
  }));
  std::this_thread::sleep_for(200ms);
  counter_->fetch_add(1);
  task.abort();
  EXPECT_TRUE(tervin::testing::eventually([&] { return task.is_finished(); }, 3s));
  std::lock_guard lk(quiet.mu);
  EXPECT_EQ(quiet.stages, std::vector<std::string>{"stage:handshake"});
  EXPECT_TRUE(quiet.reports.empty());
}

// An endpoint that takes the connection and never answers the Hello: the
// handshake's own limit ends the run.
TEST_F(DiagnoseRace, HandshakeLimitAfterTheRace) {
  vantel::Endpoint mute = tervin::testing::bind_endpoint(local_settings(relay_.url, relay_.pki.ca_der));
  vantel::testing::run(mute.relay_connected_wait(), 10s);
  auto held = std::make_shared<std::vector<vantel::Connection>>();
  auto hold = [](vantel::Endpoint ep, std::shared_ptr<std::vector<vantel::Connection>> keep) -> asio::awaitable<void> {
    for (;;) {
      auto in = co_await ep.accept();
      if (!in) co_return;
      auto conn = co_await in->accept();
      if (conn) keep->push_back(*conn);
    }
  };
  auto holder = async::spawn(hold(mute, held));
  identity::TervinTicket t;
  t.endpoint_id = vantel::endpoint_id_text(mute.id());
  t.relay_urls = {relay_.url};

  Seen seen;
  DiagnoseTargetInput in = input(link_of(t), seen);
  in.limits.race_handshake = 400ms;
  vantel::testing::run(diagnose_target_task(std::move(in)), 30s);
  EXPECT_EQ(seen.stages, std::vector<std::string>{"stage:handshake"});
  ASSERT_EQ(seen.reports.size(), 1u);
  auto r = text::parse_json(seen.reports.front());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], std::string(kTextRaceHandshakeTimeout));
  EXPECT_FALSE(held->empty());  // the race itself succeeded
  holder.abort();
  vantel::testing::run(mute.close());
}

// Direct-only settings and a ticket without a direct address: the run ends
// before any relay is asked.
TEST_F(DiagnoseRace, DirectOnlyWithoutDirectAddresses) {
  {
    auto g = settings_->lock();
    g->wan_config.direct_only_no_relay = true;
  }
  identity::TervinTicket t;
  Device far{"Far PC"};
  t.endpoint_id = identity::endpoint_id_text(*far.id);
  t.relay_urls = {relay_.url};
  Seen seen;
  vantel::testing::run(diagnose_target_task(input(link_of(t), seen)), 30s);
  ASSERT_EQ(seen.reports.size(), 1u);
  auto r = text::parse_json(seen.reports.front());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], std::string(kTextDirectOnly));
  EXPECT_EQ((*r)["remote_nat_type"], "udp_blocked");  // reported with the resolved ticket
  EXPECT_FALSE(ffi::endpoint_handle_clone(*cell_));     // no client endpoint was built
}

}  // namespace
}  // namespace tervin::diagnostics
