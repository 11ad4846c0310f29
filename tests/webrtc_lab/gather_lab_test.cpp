// Host candidates of a WebRTC peer inside lab namespaces: the three socket
// groups in order, and the one srflx candidate from coturn on "public"
// addresses behind a NAT router, on their own and inside the answer the
// whole set-up sends. Root and coturn only; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "async/runtime.h"
#include "support/lab_fixture.h"
#include "wan/local_network.h"
#include "wan/stun_probe.h"
#include "webrtc_p2p/gather.h"
#include "webrtc_p2p/sdp.h"
#include "webrtc_p2p/setup.h"
#include "wire/codec.h"

namespace tervin::webrtc_p2p {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;

using testing::kStunServerProgram;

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

const char* const kLabOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:offR\r\na=ice-pwd:offererpasswordoffererpw\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

class GatherLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
    if (::access(kStunServerProgram, X_OK) != 0) GTEST_SKIP() << "needs coturn (scripts/packages/stun.txt)";
    async::runtime();  // pool threads start in the root namespace
    auto l = testing::make_nat_stun_lab(lab_, "10.78.0", "5.5.6");
    lan_ = l.lan;
    nat_ = l.nat;
    pub_ = l.pub;
    turn_ = std::move(l.stun);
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

  // The whole set-up inside the LAN namespace (the machine's own addresses,
  // probed there); the candidates of the answer it sent, in their order.
  std::vector<IceCandidate> answer_candidates(double& setup_ms) {
    auto [sig_tx, sig_rx] = async::make_channel<wire::SharedBytes>(8);
    auto [in_tx, in_rx] = async::make_channel<ControlEnvelope>(8);
    auto made = testing::run_in_netns(lan_, [&] {
      asio::io_context io;
      std::optional<Result<std::shared_ptr<WebRtcBridge>>> out;
      const auto start = std::chrono::steady_clock::now();
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { out.emplace(co_await webrtc_peer_setup(kLabOffer, sig_tx, in_tx)); },
          asio::detached);
      io.run();
      setup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      return std::move(*out);
    });
    std::vector<IceCandidate> cands;
    EXPECT_TRUE(made.has_value()) << made.error().display();
    if (!made.has_value()) return cands;
    (void)made.value()->try_close();
    auto frame = sig_rx.try_recv();
    EXPECT_TRUE(frame);
    if (!frame) return cands;
    auto env = wire::decode_control_envelope(frame->span().subspan(4));
    EXPECT_TRUE(env);
    if (!env) return cands;
    const std::string sdp = env->webrtc_signal().sdp_or_candidate();
    for (std::size_t at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1)) {
      const auto end = sdp.find("\r\n", at);
      auto c = parse_candidate(sdp.substr(at + 2, end - at - 2));
      EXPECT_TRUE(c) << sdp.substr(at, end - at);
      if (c) cands.push_back(*c);
    }
    return cands;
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

TEST_F(GatherLab, AnswerOfTheWholeSetUpCarriesTheSrflxCandidateAfterTheGroups) {
  masquerade();
  std::vector<IceCandidate> cands;
  double setup_ms = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    cands = answer_candidates(setup_ms);
    if (!cands.empty() && cands.back().type == CandidateType::ServerReflexive) break;
    if (!turn_->running()) break;
    std::this_thread::sleep_for(100ms);  // coturn still starting
  }
  // Group 1 (private IPv4), no IPv6 in the lab, then loopback; then the srflx candidate.
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0].type, CandidateType::Host);
  EXPECT_EQ(cands[0].address.address(), make_address("10.78.0.2"));
  EXPECT_EQ(cands[1].type, CandidateType::Host);
  EXPECT_EQ(cands[1].address.address(), make_address("127.0.0.1"));
  EXPECT_GT(cands[0].priority, cands[1].priority);
  EXPECT_EQ(cands[2].type, CandidateType::ServerReflexive);
  EXPECT_EQ(cands[2].address.address(), make_address("5.5.6.254"));
  ASSERT_TRUE(cands[2].related);
  EXPECT_EQ(*cands[2].related, cands[0].address);
  // Waiting is bounded by the lookups' and the answers' limits; the bound
  // here only catches a missing limit, the figure is printed.
  EXPECT_LT(setup_ms, 2000.0);
  std::printf("set-up with srflx answered in %.0f ms (limits %lld + %lld ms)\n", setup_ms,
              static_cast<long long>(kSrflxDnsLimit.count()), static_cast<long long>(kSrflxAnswerWait.count()));
}

TEST_F(GatherLab, SilentStunServersCostTheAnswerWaitAndNoSrflx) {
  masquerade();
  // Addresses in the public subnet that nobody holds: the requests go out, nothing comes back.
  wan::set_stun_servers_for_testing({"5.5.6.7:3478", "5.5.6.8:3478"});
  double setup_ms = 0;
  const auto cands = answer_candidates(setup_ms);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands.back().type, CandidateType::Host);
  EXPECT_GE(setup_ms, static_cast<double>(kSrflxAnswerWait.count()));
  EXPECT_LT(setup_ms, 2000.0);
  std::printf("set-up without STUN answers took %.0f ms\n", setup_ms);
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
