// The Stage 1 probe loop, the drain and the small punch tasks on real
// loopback sockets.
#include <gtest/gtest.h>

#include <future>

#include "async/task.h"
#include "holepunch/punch.h"
#include "holepunch/punch_sockets.h"
#include "support/runtime.h"

namespace tervin::holepunch {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using test::join_both;
using test::loopback_socket;
using test::received;
using test::test_key;
using test::verified;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kNonce = 0x1234567890abcdefULL;

std::optional<PunchHit> run_loop(udp::socket s, std::vector<udp::endpoint> candidates, std::chrono::milliseconds limit,
                                 PunchKey key = test_key()) {
  return testing::run(holepunch_probe_loop(std::move(s), std::move(candidates), limit, key, kNonce, 1));
}

TEST(ProbeLoop, EmptyCandidatesEndAtOnce) {
  const auto start = Clock::now();
  EXPECT_FALSE(run_loop(loopback_socket(), {}, 1250ms));
  EXPECT_LT(Clock::now() - start, 200ms);
}

TEST(ProbeLoop, WithoutPartnerSendsNineteenBurstsToEveryCandidate) {
  auto a = loopback_socket(), b = loopback_socket();
  const auto start = Clock::now();
  EXPECT_FALSE(run_loop(loopback_socket(), {a.local_endpoint(), b.local_endpoint()}, 1250ms));
  EXPECT_GE(Clock::now() - start, 1260ms);
  for (auto* sink : {&a, &b}) {
    const auto got = received(*sink);
    const auto probes = verified(got, kNonce);
    ASSERT_EQ(probes.size(), 19u);
    ASSERT_EQ(got.size(), 19u);
    for (std::size_t i = 0; i < probes.size(); ++i)
      EXPECT_EQ(probes[i], (ProbeFields{kKindProbe, 1, static_cast<std::uint16_t>(i + 1)}));
  }
}

TEST(ProbeLoop, WaitingProbeIsAnsweredBeforeAnyProbeGoesOut) {
  auto loop = loopback_socket(), partner = loopback_socket(), candidate = loopback_socket();
  const auto loop_addr = loop.local_endpoint();
  test::send(partner, build_punch_probe(test_key(), kKindProbe, 1, 9, kNonce), loop_addr);
  const auto hit = run_loop(std::move(loop), {candidate.local_endpoint()}, 1250ms);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->partner, partner.local_endpoint());
  EXPECT_EQ(hit->socket.local_endpoint(), loop_addr);
  EXPECT_EQ(verified(received(partner), kNonce), std::vector<ProbeFields>(3, ProbeFields{kKindReply, 1, 1}));
  EXPECT_TRUE(received(candidate, 0ms).empty());
}

TEST(ProbeLoop, ForgedDatagramIsIgnoredAndAnyVerifiedSenderIsThePartner) {
  auto loop = loopback_socket(), candidate = loopback_socket(), forger = loopback_socket(),
       elsewhere = loopback_socket();
  const auto loop_addr = loop.local_endpoint();
  auto forged = build_punch_probe(test_key(), kKindProbe, 1, 1, kNonce);
  forged[20] ^= 1;
  test::send(forger, forged, loop_addr);
  test::send(forger, build_punch_probe(test_key(0x11), kKindProbe, 1, 1, kNonce), loop_addr);  // other key
  auto genuine = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(180ms);
    test::send(elsewhere, build_punch_probe(test_key(), kKindReply, 1, 4, kNonce), loop_addr);
  });
  const auto hit = run_loop(std::move(loop), {candidate.local_endpoint()}, 1250ms);
  genuine.get();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->partner, elsewhere.local_endpoint());
  EXPECT_TRUE(received(forger).empty());
  const auto probes = verified(received(candidate, 0ms), kNonce);
  ASSERT_GE(probes.size(), 2u);
  // The reply carries the latest probe's sequence plus one.
  const auto replies = verified(received(elsewhere, 0ms), kNonce);
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies)
    EXPECT_EQ(r, (ProbeFields{kKindReply, 1, static_cast<std::uint16_t>(probes.back().sequence + 1)}));
}

TEST(ProbeLoop, TwoLoopsFindEachOther) {
  for (int round = 0; round < 3; ++round) {
    auto a = loopback_socket(), b = loopback_socket();
    const auto a_addr = a.local_endpoint(), b_addr = b.local_endpoint();
    // The host's loop against the client's leg (1.15 s), started a little apart.
    auto host = async::spawn(holepunch_probe_loop(std::move(a), {b_addr}, 1250ms, test_key(), kNonce, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
    auto client = async::spawn(probe_loop_task(std::move(b), {a_addr}, test_key(), kNonce));
    auto both = join_both(host, client);
    ASSERT_TRUE(both.first) << round;
    ASSERT_TRUE(both.second) << round;
    EXPECT_EQ(both.first->partner, b_addr);
    EXPECT_EQ(both.second->partner, a_addr);
  }
}

TEST(ProbeLoop, AbortedLoopClosesItsSocket) {
  auto loop = loopback_socket(), candidate = loopback_socket();
  const auto loop_addr = loop.local_endpoint();
  {
    auto task = async::spawn(holepunch_probe_loop(std::move(loop), {candidate.local_endpoint()}, 5000ms, test_key(),
                                                  kNonce, 1));
    std::this_thread::sleep_for(100ms);
  }
  // The port is free again once the dropped loop let go of its socket.
  EXPECT_TRUE(testing::eventually([&] {
    udp::socket again(async::runtime());
    again.open(udp::v4());
    std::error_code ec;
    again.bind(loop_addr, ec);
    return !ec;
  }, 1000ms));
}

TEST(DrainPunchSocket, ThrowsAwayAtMostThirtyTwo) {
  auto s = loopback_socket(), from = loopback_socket();
  const auto probe = build_punch_probe(test_key(), 1, 1, 1, kNonce);
  for (int i = 0; i < 40; ++i) test::send(from, probe, s.local_endpoint());
  std::this_thread::sleep_for(20ms);
  drain_punch_socket(s);
  EXPECT_FALSE(s.non_blocking());  // left as it was found
  EXPECT_EQ(received(s, 0ms).size(), 8u);
  drain_punch_socket(s);  // nothing waiting: returns at once
  EXPECT_TRUE(received(s, 0ms).empty());
}

TEST(PunchTasks, StunServerLookupTakesIPv4Only) {
  struct Case {
    const char* server;
    std::optional<udp::endpoint> want;
  } cases[] = {
      {"127.0.0.9:3478", udp::endpoint(make_address("127.0.0.9"), 3478)},
      {"localhost:3479", udp::endpoint(make_address("127.0.0.1"), 3479)},
      {"[::1]:3478", std::nullopt},
      {"no-port", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::run(stun_server_lookup_task(c.server)), c.want) << c.server;
}

}  // namespace
}  // namespace tervin::holepunch
