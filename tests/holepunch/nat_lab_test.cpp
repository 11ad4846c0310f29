// The building blocks through real NAT routers in lab namespaces: two LANs,
// each behind a Linux NAT that lets in only answers to what went out, and a
// "public" network with an outside STUN server (coturn) on three addresses.
// The NAT probe names the NAT kind, and two Stage 1 probe loops aimed at
// each other's mapped address open both NATs. Root and coturn only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "holepunch/punch.h"
#include "holepunch/punch_sockets.h"
#include "support/lab_fixture.h"
#include "support/runtime.h"
#include "wan/stun_probe.h"

namespace tervin::holepunch {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;

enum class Nat { PortKeeping, RandomPorts };

class PunchNatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
    if (::access(tervin::testing::kStunServerProgram, X_OK) != 0) GTEST_SKIP() << "needs coturn";
    async::runtime();  // pool threads start in the root namespace
    auto a = tervin::testing::make_nat_stun_lab(lab_, "10.71.1", "5.71.0");
    lan_a_ = a.lan;
    nat_a_ = a.nat;
    pub_ = a.pub;
    stun_ = std::move(a.stun);
    lan_b_ = lab_.add_ns("lanb");
    nat_b_ = lab_.add_ns("natb");
    lab_.link(lan_b_, "eth0", "10.71.2.2/24", nat_b_, "lan0", "10.71.2.1/24");
    lab_.link(nat_b_, "wan0", "5.72.0.254/24", pub_, "eth1", "5.72.0.1/24");
    lab_.set_route(lan_b_, "default via 10.71.2.1");
    lab_.set_forwarding(nat_b_, true);
    lab_.set_route(nat_a_, "default via 5.71.0.1");
    lab_.set_route(nat_b_, "default via 5.72.0.1");
    lab_.set_forwarding(pub_, true);
    wan::set_stun_servers_for_testing({"5.71.0.1:3478", "5.71.0.2:3478", "5.71.0.3:3478"});
  }
  void TearDown() override { wan::set_stun_servers_for_testing({"none"}); }

  // New inbound traffic is dropped at the router itself too: an early probe
  // must not make a conntrack entry that would move the later mapping.
  void nat(const std::string& ns, Nat kind) {
    const std::string how = kind == Nat::PortKeeping ? "masquerade"
                                                     : "meta l4proto udp masquerade to :40000-40127 random,fully-random";
    lab_.nft(ns, "flush ruleset\n"
                 "table ip nat {\n"
                 "  chain post {\n"
                 "    type nat hook postrouting priority 100;\n"
                 "    oifname \"wan0\" " + how + "\n"
                 "  }\n"
                 "}\n"
                 "table ip filter {\n"
                 "  chain input {\n"
                 "    type filter hook input priority 0;\n"
                 "    iifname \"wan0\" ct state new drop\n"
                 "  }\n"
                 "  chain forward {\n"
                 "    type filter hook forward priority 0; policy drop;\n"
                 "    iifname \"lan0\" accept\n"
                 "    ct state established,related accept\n"
                 "  }\n"
                 "}\n");
  }

  udp::socket socket_in(const std::string& ns) {
    return tervin::testing::run_in_netns(ns, [] {
      udp::socket s(async::runtime());
      s.open(udp::v4());
      s.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
      return s;
    });
  }

  // Retried while the STUN server is still starting.
  NatProbeResult probe(udp::socket& s) {
    NatProbeResult r;
    for (int attempt = 0; attempt < 20; ++attempt) {
      r = tervin::testing::run([](udp::socket& s) -> asio::awaitable<NatProbeResult> {
        co_return co_await nat_type_probe(s);
      }(s));
      if (!r.mapped.empty() || !stun_->running()) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }

  tervin::testing::NetnsLab lab_;
  std::string lan_a_, nat_a_, lan_b_, nat_b_, pub_;
  std::unique_ptr<tervin::testing::LabProcess> stun_;
};

TEST_F(PunchNatLab, ProbeNamesTheNatKind) {
  nat(nat_a_, Nat::PortKeeping);
  nat(nat_b_, Nat::RandomPorts);
  auto a = socket_in(lan_a_);
  const auto cone = probe(a);
  EXPECT_EQ(cone.nat_type, "cone") << stun_->output();
  EXPECT_EQ(cone.mapped, std::vector<udp::endpoint>{udp::endpoint(make_address("5.71.0.254"), a.local_endpoint().port())});

  auto b = socket_in(lan_b_);
  const auto symmetric = probe(b);
  EXPECT_EQ(symmetric.nat_type, "symmetric");
  EXPECT_GE(symmetric.mapped.size(), 2u);
  for (const auto& m : symmetric.mapped) {
    EXPECT_EQ(m.address(), make_address("5.72.0.254"));
    EXPECT_GE(m.port(), 40000);
    EXPECT_LE(m.port(), 40127);
  }
}

TEST_F(PunchNatLab, StageOneLoopsOpenBothNats) {
  nat(nat_a_, Nat::PortKeeping);
  nat(nat_b_, Nat::PortKeeping);
  auto a = socket_in(lan_a_), b = socket_in(lan_b_);
  const auto ma = probe(a), mb = probe(b);
  ASSERT_EQ(ma.mapped.size(), 1u) << stun_->output();
  ASSERT_EQ(mb.mapped.size(), 1u);
  PunchKey key;
  key.fill(0x5a);
  const std::uint64_t nonce = 77;

  // One side alone gets nothing through: the far NAT lets in only answers.
  auto lone = socket_in(lan_a_);
  EXPECT_FALSE(tervin::testing::run(holepunch_probe_loop(std::move(lone), mb.mapped, 300ms, key, nonce, 1)));

  auto host = async::spawn(holepunch_probe_loop(std::move(a), mb.mapped, 1250ms, key, nonce, 1));
  auto client = async::spawn(probe_loop_task(std::move(b), ma.mapped, key, nonce));
  auto both = test::join_both(host, client);
  ASSERT_TRUE(both.first);
  ASSERT_TRUE(both.second);
  EXPECT_EQ(both.first->partner, mb.mapped[0]);
  EXPECT_EQ(both.second->partner, ma.mapped[0]);

  // The punched path carries traffic both ways once the leftovers are gone.
  drain_punch_socket(both.first->socket);
  drain_punch_socket(both.second->socket);
  const std::string hello = "over the punched path";
  both.first->socket.send_to(asio::buffer(hello), both.first->partner);
  both.second->socket.send_to(asio::buffer(hello), both.second->partner);
  for (auto* hit : {&*both.first, &*both.second}) {
    std::array<char, 64> buf{};
    udp::endpoint from;
    const auto n = tervin::testing::run([](PunchHit& h, std::array<char, 64>& buf, udp::endpoint& from)
                                            -> asio::awaitable<std::size_t> {
      for (;;) {
        const auto n = co_await h.socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        if (n != 32) co_return n;  // late probes may still arrive
      }
    }(*hit, buf, from), std::chrono::seconds(5));
    EXPECT_EQ(std::string(buf.data(), n), hello);
    EXPECT_EQ(from, hit->partner);
  }
}

}  // namespace
}  // namespace tervin::holepunch
