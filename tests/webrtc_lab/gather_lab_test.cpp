// Host candidates of a WebRTC peer inside lab namespaces: the three socket
// groups in order, and the one srflx candidate from coturn on "public"
// addresses behind a NAT router. Root and coturn only; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "async/runtime.h"
#include "support/netns_lab.h"
#include "wan/local_network.h"
#include "wan/stun_probe.h"
#include "webrtc_p2p/gather.h"

namespace tervin::webrtc_p2p {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

void run_gather(HostCandidates& host) {
  std::promise<void> done;
  asio::co_spawn(
      async::new_strand(),
      [](HostCandidates& h, std::promise<void>& d) -> asio::awaitable<void> {
        co_await gather_srflx_candidate(h);
        d.set_value();
      }(host, done),
      asio::detached);
  done.get_future().get();
}

class GatherLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
    if (::access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "needs coturn (scripts/packages/stun.txt)";
    async::runtime();  // pool threads start in the root namespace
    lan_ = lab_.add_ns("lan");
    nat_ = lab_.add_ns("nat");
    pub_ = lab_.add_ns("pub");
    lab_.link(lan_, "eth0", "10.78.0.2/24", nat_, "lan0", "10.78.0.1/24");
    lab_.link(nat_, "wan0", "5.5.6.254/24", pub_, "eth0", "5.5.6.1/24");
    lab_.add_address(pub_, "eth0", "5.5.6.2/24");
    lab_.add_address(pub_, "eth0", "5.5.6.3/24");
    lab_.set_route(lan_, "default via 10.78.0.1");
    lab_.set_forwarding(nat_, true);
    turn_ = lab_.spawn(pub_, {kTurnServer, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-m", "1", "-L",
                              "5.5.6.1", "-L", "5.5.6.2", "-L", "5.5.6.3", "--listening-port", "3478", "--log-file",
                              "stdout", "--simple-log", "--pidfile", "/tmp/tervin-gatherlab-" +
                              std::to_string(::getpid()) + ".pid"});
    wan::set_stun_servers_for_testing({"5.5.6.1:3478", "5.5.6.2:3478", "5.5.6.3:3478", "5.5.6.9:3478"});
    saved_targets_ = wan::local_probe_targets();
    // Route probes only: nothing is sent to these.
    wan::set_local_probe_targets({{make_address("5.5.6.1"), 53},
                                  {asio::ip::udp::endpoint{make_address("2001:db8::1"), 53},
                                   asio::ip::udp::endpoint{make_address("2001:db8::2"), 53}}});
  }
  void TearDown() override {
    wan::set_stun_servers_for_testing({});
    if (saved_targets_) wan::set_local_probe_targets(*saved_targets_);
  }

  void masquerade() {
    lab_.nft(nat_, "table ip nat {\n  chain post {\n    type nat hook postrouting priority 100;\n"
                   "    oifname \"wan0\" masquerade\n  }\n}\n");
  }

  // Binds inside the LAN namespace and gathers; retried while coturn starts.
  HostCandidates gather(bool with_ipv4, bool want_srflx) {
    for (int attempt = 0;; ++attempt) {
      auto host = testing::run_in_netns(lan_, [&] {
        const auto v4 = with_ipv4 ? wan::probe_local_ipv4() : std::vector<asio::ip::address_v4>{};
        return bind_host_candidates(async::runtime(), v4, local_ipv6_addresses());
      });
      EXPECT_TRUE(host.has_value());
      HostCandidates h = std::move(host).value();
      const auto start = std::chrono::steady_clock::now();
      run_gather(h);
      last_gather_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const bool has_srflx = h.candidates.back().type == CandidateType::ServerReflexive;
      if (has_srflx || !want_srflx || attempt >= 20 || !turn_->running()) return h;
      std::this_thread::sleep_for(100ms);
    }
  }

  testing::NetnsLab lab_;
  std::string lan_, nat_, pub_;
  std::unique_ptr<testing::LabProcess> turn_;
  std::optional<wan::LocalProbeTargets> saved_targets_;
  double last_gather_ms_ = 0;
};

TEST_F(GatherLab, GroupsInOrderAndOneSrflxBehindNat) {
  masquerade();
  const auto h = gather(true, true);
  ASSERT_EQ(h.candidates.size(), 3u);
  EXPECT_EQ(h.candidates[0].address.address(), make_address("10.78.0.2"));
  EXPECT_EQ(h.candidates[1].address.address(), make_address("127.0.0.1"));
  EXPECT_GT(h.candidates[0].priority, h.candidates[1].priority);
  ASSERT_EQ(h.stun_socket, 0u);
  const auto& srflx = h.candidates[2];
  EXPECT_EQ(srflx.type, CandidateType::ServerReflexive);
  EXPECT_EQ(srflx.address.address(), make_address("5.5.6.254"));
  EXPECT_EQ(srflx.related, h.sockets[0].local);
  // Written into the answer as it is read back.
  const auto line = parse_candidate(format_candidate(srflx));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->address, srflx.address);
  // Only the first three servers of the setting are asked.
  std::printf("srflx step took %.0f ms (limits %lld + %lld ms)\n", last_gather_ms_,
              static_cast<long long>(kSrflxDnsLimit.count()), static_cast<long long>(kSrflxAnswerWait.count()));
}

TEST_F(GatherLab, PrivateMappedAddressIsPassedOver) {
  // No NAT: coturn sees and returns the LAN address, which is local scope.
  lab_.set_route(pub_, "10.78.0.0/24 via 5.5.6.254");
  const auto h = gather(true, false);
  ASSERT_EQ(h.candidates.size(), 2u);
  EXPECT_EQ(h.candidates.back().type, CandidateType::Host);
}

TEST_F(GatherLab, WithoutPrivateIpv4OnlyLoopbackAndNoStun) {
  masquerade();
  const auto h = gather(false, false);
  ASSERT_EQ(h.candidates.size(), 1u);
  EXPECT_EQ(h.candidates[0].address.address(), make_address("127.0.0.1"));
  EXPECT_FALSE(h.stun_socket);
}

}  // namespace
}  // namespace tervin::webrtc_p2p
