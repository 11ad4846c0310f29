#include "webrtc_p2p/ice_agent.h"

#include <gtest/gtest.h>

#include <functional>

namespace tervin::webrtc_p2p {
namespace {

namespace stun = wan::stun;
using Clock = IceAgent::Clock;
using namespace std::chrono_literals;

const IceCredentials kHost{"hOst", "hostpasswordhostpassword"};
const IceCredentials kPeer{"pEer", "peerpasswordpeerpassword"};
const Endpoint kLocal{asio::ip::make_address("127.0.0.1"), 40000};
const Endpoint kFrom{asio::ip::make_address("127.0.0.1"), 50000};
const stun::TransactionId kTx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct CheckSpec {
  std::string username = kHost.ufrag + ":" + kPeer.ufrag;
  std::string key = kHost.pwd;
  bool integrity = true;
  bool fingerprint = true;
  bool controlling = true;
  bool controlled = false;
  bool priority = true;
  bool use_candidate = false;
  std::uint16_t type = stun::kBindingRequest;
  void (*corrupt)(stun::Bytes&) = nullptr;
};

stun::Bytes check(const CheckSpec& s) {
  stun::MessageBuilder b(s.type, kTx);
  if (!s.username.empty()) b.add_username(s.username);
  if (s.priority) b.add_priority(0x6e7f00ff);
  if (s.controlling) b.add_ice_controlling(42);
  if (s.controlled) b.add_ice_controlled(42);
  if (s.use_candidate) b.add_use_candidate();
  if (s.integrity) b.add_message_integrity(stun::short_term_key(s.key));
  if (s.fingerprint) b.add_fingerprint();
  auto bytes = std::move(b).take();
  if (s.corrupt) s.corrupt(bytes);
  return bytes;
}

IceAgent make_agent() {
  IceAgent a(kHost, kPeer, 7);
  a.add_local_socket(0, kLocal);
  return a;
}

TEST(IceAgent, AnswersValidCheckAndTriggersOwn) {
  auto agent = make_agent();
  const Clock::time_point t0{1h};
  EXPECT_EQ(agent.state(t0), IceState::Checking);
  const auto in = agent.handle_datagram(0, kFrom, check({.use_candidate = true}), t0);
  ASSERT_EQ(in.verdict, IceVerdict::Answered);
  ASSERT_TRUE(in.reply);
  EXPECT_EQ(in.reply->socket, 0u);
  EXPECT_EQ(in.reply->to, kFrom);
  auto reply = stun::parse_message(in.reply->bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply.value().type(), stun::kBindingSuccess);
  EXPECT_EQ(reply.value().transaction_id(), kTx);
  EXPECT_TRUE(stun::verify_message_integrity(reply.value(), stun::short_term_key(kHost.pwd)));
  EXPECT_TRUE(stun::verify_fingerprint(reply.value()));
  EXPECT_EQ(reply.value().xor_mapped_address(), kFrom);
  EXPECT_EQ(agent.state(t0), IceState::Connected);
  EXPECT_TRUE(agent.is_validated(0, kFrom));
  EXPECT_EQ(agent.selected(), std::make_pair(std::size_t{0}, kFrom));

  // The triggered check goes out at once, in the controlled role, keyed by the peer's password.
  const auto out = agent.poll_transmit(t0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to, kFrom);
  auto req = stun::parse_message(out->bytes);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req.value().type(), stun::kBindingRequest);
  EXPECT_EQ(req.value().username(), kPeer.ufrag + ":" + kHost.ufrag);
  EXPECT_TRUE(req.value().ice_controlled());
  EXPECT_FALSE(req.value().ice_controlling());
  EXPECT_TRUE(stun::verify_message_integrity(req.value(), stun::short_term_key(kPeer.pwd)));
  EXPECT_TRUE(stun::verify_fingerprint(req.value()));
  EXPECT_FALSE(agent.poll_transmit(t0 + 10ms));  // paced

  // Its response: wrong key or wrong source dropped, the right one measures the round trip.
  auto response = [&](const std::string& key) {
    stun::MessageBuilder b(stun::kBindingSuccess, req.value().transaction_id());
    b.add_xor_mapped_address(kLocal).add_message_integrity(stun::short_term_key(key)).add_fingerprint();
    return std::move(b).take();
  };
  EXPECT_EQ(agent.handle_datagram(0, kFrom, response(kHost.pwd), t0 + 3ms).verdict, IceVerdict::Dropped);
  const Endpoint elsewhere{asio::ip::make_address("127.0.0.1"), 50001};
  EXPECT_EQ(agent.handle_datagram(0, elsewhere, response(kPeer.pwd), t0 + 3ms).verdict, IceVerdict::Dropped);
  EXPECT_EQ(agent.handle_datagram(0, kFrom, response(kPeer.pwd), t0 + 3ms).verdict, IceVerdict::Confirmed);
  EXPECT_EQ(agent.rtt(), std::chrono::microseconds(3000));
  EXPECT_EQ(agent.handle_datagram(0, kFrom, response(kPeer.pwd), t0 + 4ms).verdict, IceVerdict::Dropped);
}

TEST(IceAgent, DropsChecksThatFailAnyTest) {
  const std::pair<std::string_view, CheckSpec> cases[] = {
      {"no integrity", {.integrity = false}},
      {"integrity under the host's key missing: peer's key", {.key = kPeer.pwd}},
      {"wrong password", {.key = "hostpasswordhostpasswore"}},
      {"no fingerprint", {.fingerprint = false}},
      {"bad fingerprint", {.corrupt = [](stun::Bytes& b) { b.back() ^= 1; }}},
      {"integrity bit flipped", {.corrupt = [](stun::Bytes& b) { b[b.size() - 9] ^= 1; }}},
      {"wrong local ufrag", {.username = "hOsx:pEer"}},
      {"wrong remote ufrag", {.username = "hOst:pEex"}},
      {"no username", {.username = ""}},
      {"peer claims the controlled role", {.controlling = false, .controlled = true}},
      {"no role", {.controlling = false}},
      {"no priority", {.priority = false}},
      {"an indication", {.type = stun::kBindingIndication}},
      {"a response to nothing", {.type = stun::kBindingSuccess}},
      {"truncated", {.corrupt = [](stun::Bytes& b) { b.resize(b.size() - 4); }}},
  };
  for (const auto& [name, fault] : cases) {
    auto agent = make_agent();
    const Clock::time_point t0{1h};
    const auto in = agent.handle_datagram(0, kFrom, check(fault), t0);
    EXPECT_EQ(in.verdict, IceVerdict::Dropped) << name;
    EXPECT_FALSE(in.reply) << name;
    EXPECT_EQ(agent.state(t0), IceState::Checking) << name;
    EXPECT_FALSE(agent.is_validated(0, kFrom)) << name;
    EXPECT_FALSE(agent.poll_transmit(t0)) << name;
  }
  auto agent = make_agent();
  const std::uint8_t dtls[] = {22, 254, 253, 0, 0};
  EXPECT_EQ(agent.handle_datagram(0, kFrom, dtls, Clock::time_point{1h}).verdict, IceVerdict::NotStun);
}

TEST(IceAgent, ConsentFreshness) {
  auto agent = make_agent();
  const Clock::time_point t0{1h};
  ASSERT_EQ(agent.handle_datagram(0, kFrom, check({}), t0).verdict, IceVerdict::Answered);
  ASSERT_TRUE(agent.poll_transmit(t0));  // triggered check, never answered
  // Valid traffic of the other protocols keeps consent; then silence ends it.
  agent.note_valid_traffic(t0 + 6s);
  EXPECT_EQ(agent.state(t0 + 15s), IceState::Connected);
  EXPECT_LE(agent.next_timeout(t0 + 15s), t0 + 16s);
  // A consent request is on the selected pair.
  std::optional<IceTransmit> consent;
  for (auto t = t0 + 5s; t < t0 + 6s && !consent; t += 50ms) {
    auto tx = agent.poll_transmit(t);
    if (tx && stun::parse_message(tx->bytes).has_value()) consent = tx;
  }
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->to, kFrom);
  EXPECT_EQ(agent.state(t0 + 16s), IceState::Disconnected);
  // For good: even a valid check is no longer answered.
  EXPECT_EQ(agent.handle_datagram(0, kFrom, check({}), t0 + 17s).verdict, IceVerdict::Dropped);
  EXPECT_EQ(agent.state(t0 + 17s), IceState::Disconnected);
}

TEST(IceAgent, RemoteCandidatesGetChecksBestFirst) {
  IceAgent agent(kHost, kPeer, 7);
  agent.add_local_socket(0, {asio::ip::make_address("10.0.0.2"), 40000});
  agent.add_local_socket(1, {asio::ip::make_address("::1"), 40001});
  agent.add_local_socket(2, kLocal);
  IceCandidate low{"1", 1, 100, {asio::ip::make_address("10.0.0.9"), 1111}, CandidateType::Host, {}};
  IceCandidate high{"2", 1, 2000000000, {asio::ip::make_address("10.0.0.8"), 2222}, CandidateType::Host, {}};
  agent.add_remote_candidate(low);
  agent.add_remote_candidate(high);
  const Clock::time_point t0{1h};
  auto first = agent.poll_transmit(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to, high.address);
  EXPECT_EQ(first->socket, 0u);  // the IPv4, non-loopback socket
  auto second = agent.poll_transmit(t0 + kIceCheckPacing);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->to, low.address);
  // Unanswered checks are retried a bounded number of times.
  int sent = 2;
  for (auto t = t0 + 100ms; t < t0 + 60s; t += 50ms) sent += agent.poll_transmit(t) ? 1 : 0;
  EXPECT_EQ(sent, 2 * kIceMaxAttempts);
}

}  // namespace
}  // namespace tervin::webrtc_p2p
