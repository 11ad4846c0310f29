// The Stage 2 routines on loopback: the spray aimed only at the test's own
// sockets (never at ports of other programs), the many-sockets run with its
// resend and receivers, and the two meeting each other.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "async/channel.h"
#include "async/task.h"
#include "holepunch/punch.h"
#include "holepunch/punch_sockets.h"
#include "holepunch/punch_tasks.h"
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

constexpr std::uint64_t kNonce = 0x0badc0ffee0ddf00ULL;
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

std::vector<udp::socket> sinks(std::size_t n) {
  std::vector<udp::socket> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(loopback_socket());
  return out;
}
std::vector<std::uint16_t> ports_of(const std::vector<udp::socket>& s) {
  std::vector<std::uint16_t> out;
  for (const auto& x : s) out.push_back(x.local_endpoint().port());
  return out;
}

TEST(BirthdaySpray, ProbesEveryPortTwiceThenListensUntilTheDeadline) {
  auto targets = sinks(9);
  const auto start = Clock::now();
  EXPECT_FALSE(testing::run(
      birthday_spray(loopback_socket(), kLoopback, ports_of(targets), start + 700ms, test_key(), kNonce)));
  EXPECT_GE(Clock::now() - start, 700ms);
  for (auto& t : targets) {
    const auto got = received(t, 0ms);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(verified(got, kNonce), std::vector<ProbeFields>(2, ProbeFields{kKindProbe, 2, 1}));
  }
}

TEST(BirthdaySpray, VerifiedProbeEndsItWithThreeReplies) {
  auto targets = sinks(3);
  auto spray = loopback_socket(), forger = loopback_socket(), partner = loopback_socket();
  const auto spray_addr = spray.local_endpoint();
  const std::vector<std::uint8_t> junk(100, 0x42);
  forger.send_to(asio::buffer(junk), spray_addr);
  auto other_key = build_punch_probe(test_key(0x99), kKindProbe, 2, 1, kNonce);
  test::send(forger, other_key, spray_addr);
  auto genuine = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(290ms);  // inside the second pass
    test::send(partner, build_punch_probe(test_key(), kKindProbe, 2, 1, kNonce), spray_addr);
  });
  const auto start = Clock::now();
  auto hit = testing::run(birthday_spray(std::move(spray), kLoopback, ports_of(targets), start + 3200ms, test_key(), kNonce));
  genuine.get();
  ASSERT_TRUE(hit);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(hit->partner, partner.local_endpoint());
  EXPECT_EQ(hit->socket.local_endpoint(), spray_addr);
  EXPECT_EQ(verified(received(partner), kNonce), std::vector<ProbeFields>(3, ProbeFields{kKindReply, 2, 2}));
  EXPECT_TRUE(received(forger, 0ms).empty());
  for (auto& t : targets) EXPECT_GE(received(t, 0ms).size(), 1u);
}

TEST(BirthdayManySockets, NothingToDo) {
  const udp::endpoint v4{kLoopback, 9}, v6{make_address("::1"), 9};
  struct Case {
    const char* name;
    std::vector<udp::endpoint> candidates;
    std::size_t sockets;
  } cases[] = {{"no sockets", {v4}, 0}, {"no candidates", {}, 4}, {"only IPv6", {v6}, 4}};
  for (const auto& c : cases) {
    const auto start = Clock::now();
    EXPECT_FALSE(testing::run(birthday_many_sockets(c.candidates, c.sockets, 3200ms, test_key(), kNonce))) << c.name;
    EXPECT_LT(Clock::now() - start, 200ms) << c.name;
  }
}

TEST(BirthdayManySockets, ProbesResendsAndKeepsTheAnsweredSocket) {
  auto candidate = loopback_socket();
  const auto cand_addr = candidate.local_endpoint();
  std::promise<udp::endpoint> chosen;
  auto peer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(850ms);  // past the 650 ms resend
    const auto got = received(candidate, 0ms);
    const auto probes = verified(got, kNonce);
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(probes.size(), 16u);
    std::vector<udp::endpoint> first, second;
    for (std::size_t i = 0; i < got.size() && i < probes.size(); ++i)
      (probes[i].sequence == 1 ? first : second).push_back(got[i].from);
    EXPECT_EQ(first.size(), 8u);
    EXPECT_EQ(std::set<udp::endpoint>(first.begin(), first.end()).size(), 8u);
    EXPECT_EQ(second, first);  // the resend goes out socket by socket in the same order
    const auto target = first.size() > 3 ? first[3] : cand_addr;
    chosen.set_value(target);
    test::send(candidate, build_punch_probe(test_key(), kKindProbe, 2, 1, kNonce), target);
  });
  const std::vector<udp::endpoint> candidates = {cand_addr, {make_address("::1"), 9}};
  const auto start = Clock::now();
  auto hit = testing::run(birthday_many_sockets(candidates, 8, 3200ms, test_key(), kNonce));
  peer.get();
  const auto target = chosen.get_future().get();
  ASSERT_TRUE(hit);
  EXPECT_LT(Clock::now() - start, 2000ms);
  EXPECT_EQ(hit->partner, cand_addr);
  EXPECT_EQ(hit->socket.local_endpoint().port(), target.port());
  const auto replies = received(candidate);
  EXPECT_EQ(verified(replies, kNonce), std::vector<ProbeFields>(3, ProbeFields{kKindReply, 2, 1}));
  for (const auto& r : replies) EXPECT_EQ(r.from, target);
}

TEST(BirthdayManySockets, WithoutAnswerClosesEverySocketAndSkipsTheLateResend) {
  auto candidate = loopback_socket();
  const auto start = Clock::now();
  EXPECT_FALSE(testing::run(birthday_many_sockets({candidate.local_endpoint()}, 4, 300ms, test_key(), kNonce)));
  EXPECT_LT(Clock::now() - start, 600ms);
  std::this_thread::sleep_for(start + 800ms - Clock::now());
  const auto got = received(candidate, 0ms);
  EXPECT_EQ(verified(got, kNonce), std::vector<ProbeFields>(4, ProbeFields{kKindProbe, 2, 1}));
  for (const auto& d : got) {
    udp::socket again(async::runtime());
    again.open(udp::v4());
    std::error_code ec;
    again.bind(udp::endpoint(asio::ip::address_v4::any(), d.from.port()), ec);
    EXPECT_FALSE(ec) << "port " << d.from.port() << " still held";
  }
}

TEST(BirthdayManySockets, DroppedRunStopsItsTasksAndFreesEverySocket) {
  auto candidate = loopback_socket();
  const auto start = Clock::now();
  {
    auto run = async::spawn(birthday_many_sockets({candidate.local_endpoint()}, 4, 5000ms, test_key(), kNonce));
    std::this_thread::sleep_for(100ms);
  }
  const auto got = received(candidate, 0ms);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& d : got) {
    EXPECT_TRUE(testing::eventually([&] {
      udp::socket again(async::runtime());
      again.open(udp::v4());
      std::error_code ec;
      again.bind(udp::endpoint(asio::ip::address_v4::any(), d.from.port()), ec);
      return !ec;
    }, 1000ms)) << "port " << d.from.port() << " still held";
  }
  std::this_thread::sleep_for(start + 800ms - Clock::now());
  EXPECT_TRUE(received(candidate, 0ms).empty());  // the resend went with the run
}

TEST(PunchTasks, ReceiverSkipsForeignDataAndReportsOnce) {
  auto shared = std::make_shared<udp::socket>(loopback_socket());
  auto peer = loopback_socket();
  const auto addr = shared->local_endpoint();
  auto [tx, rx] = async::make_channel<SocketReport>(4);
  auto task = async::spawn(socket_receiver_task(shared, tx, test_key(), kNonce, 5));
  { auto ours = std::move(tx); }
  const std::vector<std::uint8_t> junk(100, 1);
  peer.send_to(asio::buffer(junk), addr);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  test::send(peer, build_punch_probe(test_key(), kKindReply, 2, 2, kNonce), addr);
  auto report = testing::run(rx.recv());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->first, 5u);
  EXPECT_EQ(report->second, peer.local_endpoint());
  EXPECT_EQ(verified(received(peer), kNonce), std::vector<ProbeFields>(3, ProbeFields{kKindReply, 2, 1}));
  EXPECT_FALSE(testing::run(rx.recv()));  // it ended and let go of its sender
}

TEST(Birthday, SprayMeetsManySockets) {
  auto spray = loopback_socket();
  const auto spray_addr = spray.local_endpoint();
  auto targets = sinks(6);
  const auto deadline = Clock::now() + 3200ms;
  auto sprayer = async::spawn(birthday_spray(std::move(spray), kLoopback, ports_of(targets), deadline, test_key(), kNonce));
  auto many = async::spawn(birthday_many_sockets({spray_addr}, 16, 3200ms, test_key(), kNonce));
  auto both = join_both(sprayer, many);
  ASSERT_TRUE(both.first);
  ASSERT_TRUE(both.second);
  EXPECT_EQ(both.second->partner, spray_addr);
  EXPECT_EQ(both.first->partner.port(), both.second->socket.local_endpoint().port());
}

}  // namespace
}  // namespace tervin::holepunch
