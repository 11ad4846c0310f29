// The pre-probe against an outside STUN server (coturn) on "public"
// addresses inside lab namespaces, from a client behind a NAT router:
// a port-keeping NAT gives one mapping, a NAT with random ports a symmetric
// one. Root and coturn only; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "http/http_fixture.h"
#include "support/lab_fixture.h"
#include "wan/stun_probe.h"

namespace tervin::wan {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

using testing::kStunServerProgram;

class StunLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
    if (::access(kStunServerProgram, X_OK) != 0) GTEST_SKIP() << "needs coturn (scripts/packages/stun.txt)";
    // The pool's threads take the namespace of the thread that starts them:
    // start them here, in the root namespace, not on the first InNetns thread.
    async::runtime();
    auto l = testing::make_nat_stun_lab(lab_, "10.77.0", "5.5.5");
    lan_ = l.lan;
    nat_ = l.nat;
    pub_ = l.pub;
    turn_ = std::move(l.stun);
    set_stun_servers_for_testing({"5.5.5.1:3478", "5.5.5.2:3478", "5.5.5.3:3478"});
  }
  void TearDown() override { set_stun_servers_for_testing({}); }

  void masquerade(bool random_ports) {
    lab_.nft(nat_, std::string("flush ruleset\n"
                               "table ip nat {\n"
                               "  chain post {\n"
                               "    type nat hook postrouting priority 100;\n"
                               "    oifname \"wan0\" masquerade") +
                       (random_ports ? " random,fully-random" : "") + "\n  }\n}\n");
  }

  // The probe with its socket bound inside the client namespace; retried
  // while the server is still starting.
  StunObservation probe_from_lan(std::size_t want_answers) {
    StunObservation obs;
    for (int attempt = 0; attempt < 20; ++attempt) {
      udp::socket sock = testing::run_in_netns(lan_, [] {
        udp::socket s(async::runtime());
        s.open(udp::v4());
        s.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
        return s;
      });
      obs = testing::run_on_runtime(stun_pre_probe_on(std::move(sock)));
      if (obs.external_addrs.size() >= want_answers || !turn_->running()) break;
      std::this_thread::sleep_for(100ms);
    }
    return obs;
  }

  testing::NetnsLab lab_;
  std::string lan_, nat_, pub_;
  std::unique_ptr<testing::LabProcess> turn_;
};

TEST_F(StunLab, PortKeepingNatGivesOneMapping) {
  masquerade(false);
  StunObservation obs = probe_from_lan(1);
  ASSERT_EQ(obs.external_addrs.size(), 1u) << turn_->output();
  EXPECT_EQ(obs.external_addrs[0].address(), make_address("5.5.5.254"));
  EXPECT_EQ(obs.external_addrs[0].port(), obs.bound_v4_port);  // masquerade keeps a free port
  EXPECT_FALSE(obs.symmetric_nat);
  EXPECT_FALSE(obs.nat_mapping_delta);
}

TEST_F(StunLab, RandomPortNatIsSymmetric) {
  masquerade(true);
  StunObservation obs = probe_from_lan(3);
  ASSERT_GE(obs.external_addrs.size(), 3u) << turn_->output();
  EXPECT_TRUE(obs.symmetric_nat);
  for (const auto& ep : obs.external_addrs) EXPECT_EQ(ep.address(), make_address("5.5.5.254"));
}

}  // namespace
}  // namespace tervin::wan
