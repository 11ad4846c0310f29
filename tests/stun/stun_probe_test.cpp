// The STUN pre-probe: the lenient response parser and the mapping list as
// tables, the round's deadlines on an injected clock, and whole probes
// against fault-injecting STUN servers on loopback (127.0.0.x: the probe
// keeps one target per IP).
#include "wan/stun_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "http/http_fixture.h"
#include "servers/stun_server.h"

namespace tervin::wan {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using stun::Bytes;
using testing::StunReply;
using testing::StunTestServer;
using Kind = StunReply::Kind;
using namespace std::chrono_literals;

// Twelve distinct bytes, so an id read from the wrong offset cannot match. The hand-written
// datagram at the end of the parser test carries the same bytes at offset 8.
const stun::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Both endpoints lie outside the private, loopback and documentation ranges that the round
// refuses, so a wrongly chosen kDecoy shows up as a wrong value instead of being filtered out.
const udp::endpoint kPublic{make_address("1.2.3.4"), 40000};
const udp::endpoint kDecoy{make_address("9.9.9.9"), 9999};

// Builds a header with the given type and id, then lets `fill` append attributes in the order
// under test. An empty `fill` leaves a header without any attribute.
Bytes response(std::uint16_t type, const stun::TransactionId& id, const std::function<void(stun::MessageBuilder&)>& fill) {
  stun::MessageBuilder b(type, id);
  fill(b);
  return b.bytes();
}

TEST(StunBindingResponse, LenientParserTable) {
  auto xor_v4 = [](stun::MessageBuilder& b) { b.add_xor_mapped_address(kPublic); };
  Bytes ok = response(stun::kBindingSuccess, kId, xor_v4);
  // Works on a copy of `ok`, so each case breaks one thing in an otherwise valid message. The
  // offsets used are those of the STUN header: type at 0, length at 2, cookie at 4, transaction id
  // at 8, attributes from 20.
  auto edited = [&](std::function<void(Bytes&)> f) {
    Bytes b = ok;
    f(b);
    return b;
  };
  const udp::endpoint v6{make_address("2001:db8::7"), 5000};
  // `want` is nullopt where the parser must reject the datagram or finds no address it can use.
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<udp::endpoint> want;
  } cases[] = {
      {"xor v4", ok, kPublic},
      {"error response", response(stun::kBindingError, kId, xor_v4), std::nullopt},
      {"wrong cookie", edited([](Bytes& b) { b[5] ^= 1; }), std::nullopt},
      {"foreign transaction", response(stun::kBindingSuccess, stun::TransactionId{}, xor_v4), std::nullopt},
      {"declared length beyond datagram", edited([](Bytes& b) { b.pop_back(); }), std::nullopt},
      {"length below 4", response(stun::kBindingSuccess, kId, [](auto&) {}), std::nullopt},
      {"trailing bytes after the message", edited([](Bytes& b) { b.insert(b.end(), {0xde, 0xad}); }), kPublic},
      {"plain only", response(stun::kBindingSuccess, kId, [](auto& b) { b.add_mapped_address(kPublic); }), kPublic},
      {"plain then xor", response(stun::kBindingSuccess, kId,
                                  [](auto& b) { b.add_mapped_address(kDecoy).add_xor_mapped_address(kPublic); }),
       kPublic},
      {"xor then plain", response(stun::kBindingSuccess, kId,
                                  [](auto& b) { b.add_xor_mapped_address(kPublic).add_mapped_address(kDecoy); }),
       kPublic},
      {"older xor code point", response(stun::kBindingSuccess, kId,
                                        [](auto& b) { b.add_xor_mapped_address(kPublic, stun::attr::kXorMappedAddressOld); }),
       kPublic},
      {"last xor wins", response(stun::kBindingSuccess, kId,
                                 [](auto& b) { b.add_xor_mapped_address(kDecoy).add_xor_mapped_address(kPublic); }),
       kPublic},
      {"last plain wins", response(stun::kBindingSuccess, kId,
                                   [](auto& b) { b.add_mapped_address(kDecoy).add_mapped_address(kPublic); }),
       kPublic},
      {"xor v6", response(stun::kBindingSuccess, kId, [&](auto& b) { b.add_xor_mapped_address(v6); }), v6},
      {"value too short for its family",
       response(stun::kBindingSuccess, kId, [](auto& b) { b.add(stun::attr::kXorMappedAddress, Bytes{0, 1, 0xa1, 0x47}); }),
       std::nullopt},
      {"unknown family", response(stun::kBindingSuccess, kId,
                                  [](auto& b) { b.add(stun::attr::kMappedAddress, Bytes{0, 3, 0, 1, 1, 2, 3, 4}); }),
       std::nullopt},
      // An attribute overrunning the message ends the walk; what came before counts.
      {"walk stops at an overrun", edited([](Bytes& b) {
         // An attribute header of type 0x0020 that declares 0x40 = 64 value bytes, with only 4
         // following.
         b.insert(b.end(), {0x00, 0x20, 0x00, 0x40, 0, 1, 0, 0});
         // Raises the header's length from 12 (4 bytes of attribute header and 8 of value) to 20.
         // Without this the new bytes would lie behind the message and merely repeat the trailing
         // bytes case.
         b[3] = static_cast<std::uint8_t>(b[3] + 8);
       }),
       kPublic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stun_binding_response(c.datagram, kId), c.want) << c.name;
  }
  // The Part's example: port bytes 0xA1 0x47 decode to 32853 (192.0.2.1, RFC 5769).
  Bytes sample = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                  0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  // The port is XORed with the cookie's upper half: 0xA147 ^ 0x2112 = 0x8055 = 32853. The address
  // takes the whole cookie: 0xE112A643 ^ 0x2112A442 = 0xC0000201. The parser returns this
  // documentation address; refusing such mappings is the round's work.
  EXPECT_EQ(parse_stun_binding_response(sample, kId), udp::endpoint(make_address("192.0.2.1"), 32853));
}

// Keeps the order of the list, which matters because the results below are compared element by
// element.
std::vector<StunRecord> records(std::initializer_list<std::pair<const char*, udp::endpoint>> list) {
  std::vector<StunRecord> out;
  for (const auto& [target, mapped] : list) out.push_back({make_address(target), mapped});
  return out;
}

udp::endpoint ep(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

TEST(StunMappings, CollectTable) {
  EXPECT_EQ(collect_stun_mappings({}), StunObservation{});

  // Two targets that saw the same endpoint give one entry, not two.
  auto same = collect_stun_mappings(records({{"7.7.7.1", kPublic}, {"7.7.7.2", kPublic}}));
  EXPECT_EQ(same.external_addrs, std::vector<udp::endpoint>{kPublic});
  EXPECT_FALSE(same.symmetric_nat);
  EXPECT_FALSE(same.nat_mapping_delta);

  // The step is 40002 - 40000 = 2. The list must hold the two observed ports first, then four more
  // steps up from the last one (40004 to 40010), then one step below the first (39998).
  auto stepping = collect_stun_mappings(records({{"7.7.7.1", ep("1.2.3.4", 40000)}, {"7.7.7.2", ep("1.2.3.4", 40002)}}));
  EXPECT_TRUE(stepping.symmetric_nat);
  EXPECT_EQ(stepping.nat_mapping_delta, 2);
  std::vector<udp::endpoint> want;
  for (std::uint16_t p : {40000, 40002, 40004, 40006, 40008, 40010, 39998}) want.push_back(ep("1.2.3.4", p));
  EXPECT_EQ(stepping.external_addrs, want);

  // Different IPs: symmetric, both listed, no pattern on one address.
  auto apart = collect_stun_mappings(records({{"7.7.7.1", ep("1.2.3.4", 40000)}, {"7.7.7.2", ep("5.6.7.8", 40000)}}));
  EXPECT_TRUE(apart.symmetric_nat);
  EXPECT_FALSE(apart.nat_mapping_delta);
  EXPECT_EQ(apart.external_addrs, (std::vector<udp::endpoint>{ep("1.2.3.4", 40000), ep("5.6.7.8", 40000)}));
}

TEST(StunProbeRound, DeadlinesAndWhatCounts) {
  using Clock = StunProbeRound::Clock;
  // Any fixed instant will do: the round takes the time as an argument, so the test never sleeps.
  const Clock::time_point t0{};
  const udp::endpoint a = ep("7.7.7.1", 3478), b = ep("7.7.7.2", 3478), c = ep("7.7.7.3", 3478);
  // The ids differ in their first byte. on_datagram() gets no sender address, so the id is what
  // ties an answer to its target.
  const stun::TransactionId ia{1}, ib{2}, ic{3};
  auto answer = [](const stun::TransactionId& id, const udp::endpoint& mapped) {
    return response(stun::kBindingSuccess, id, [&](auto& m) { m.add_xor_mapped_address(mapped); });
  };

  StunProbeRound r;
  r.add_pending(a, ia);
  r.add_pending(b, ib);
  r.add_pending(c, ic);
  r.start(t0);
  // The deadline itself already counts as finished: 579 ms is still waiting, 580 ms is over.
  EXPECT_EQ(r.deadline(), t0 + 580ms);
  EXPECT_FALSE(r.finished(t0 + 579ms));
  EXPECT_TRUE(r.finished(t0 + 580ms));

  // Ignored: unknown transaction, private / loopback / documentation mappings.
  EXPECT_FALSE(r.on_datagram(answer(stun::TransactionId{9}, kPublic), t0 + 10ms));
  // These answers carry the id of a pending target. Refusing them must not use that target up,
  // since the same id is accepted with a public mapping at 50 ms.
  for (const char* local : {"192.168.1.20", "10.0.0.2", "127.0.0.1", "169.254.1.1", "192.0.2.1"}) {
    EXPECT_FALSE(r.on_datagram(answer(ia, ep(local, 40000)), t0 + 20ms)) << local;
  }
  // Refused answers must not shorten the wait either; otherwise a useless reply could cut off a
  // good one still on its way.
  EXPECT_EQ(r.deadline(), t0 + 580ms);

  // The first usable answer cuts the wait to 110 ms from then.
  EXPECT_TRUE(r.on_datagram(answer(ia, kPublic), t0 + 50ms));
  // 50 ms + 110 ms = 160 ms, earlier than the original 580 ms.
  EXPECT_EQ(r.deadline(), t0 + 160ms);
  EXPECT_FALSE(r.on_datagram(answer(ia, kDecoy), t0 + 60ms));  // one record per target
  EXPECT_TRUE(r.on_datagram(answer(ib, kPublic), t0 + 70ms));
  // The second answer, at 70 ms, does not move the deadline to 180 ms: the shorter wait runs from
  // the first usable answer.
  EXPECT_EQ(r.deadline(), t0 + 160ms);
  EXPECT_FALSE(r.finished(t0 + 71ms));
  EXPECT_TRUE(r.on_datagram(answer(ic, kPublic), t0 + 80ms));
  EXPECT_TRUE(r.finished(t0 + 80ms));  // three answers end it at once
  // An ASSERT, because the next line indexes the records. Three entries also show that the
  // repeated answer for the first target added none.
  ASSERT_EQ(r.records().size(), 3u);
  EXPECT_EQ(r.records()[0].target, a.address());
}

// Each live test first calls serve() to start the servers and point the probe at them, then
// probe() to run it and time it.
class StunProbeLive : public ::testing::Test {
 protected:
  // The server list lives outside the fixture, so it is reset here to keep one test's addresses
  // from the next. TearDown runs before the members are destroyed, so the list is reset while the
  // servers still exist.
  void TearDown() override { set_stun_servers_for_testing({}); }

  // Servers on 127.0.0.1, .2, ... with the given replies; the probe asks them.
  void serve(std::vector<StunReply> replies) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      servers_.push_back(std::make_unique<StunTestServer>("127.0.0." + std::to_string(i + 1), replies[i]));
      list.push_back(servers_.back()->host_port());
    }
    set_stun_servers_for_testing(std::move(list));
  }

  struct Timed {
    StunObservation obs;
    std::chrono::milliseconds took;
  };
  // Port 0 leaves the choice of the local port to the system. The time includes starting the
  // coroutine and handing its result back, so upper limits in the tests need slack while lower
  // ones hold exactly.
  Timed probe(std::uint16_t port = 0) {
    const auto start = std::chrono::steady_clock::now();
    StunObservation obs = testing::run_on_runtime(stun_pre_probe(port));
    return {obs, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  std::vector<std::unique_ptr<StunTestServer>> servers_;
};

StunReply reply(Kind kind, udp::endpoint mapped = kPublic, std::chrono::milliseconds delay = 0ms) {
  StunReply r;
  r.kind = kind;
  r.mapped = mapped;
  r.delay = delay;
  return r;
}

TEST_F(StunProbeLive, ThreeAnswersEndTheWaitAtOnce) {
  // The silent server proves that the third answer ends the round, rather than the last target
  // having replied.
  serve({reply(Kind::Xor), reply(Kind::XorThenPlain), reply(Kind::PlainThenXor), reply(Kind::Silent)});
  auto [obs, took] = probe();
  EXPECT_NE(obs.bound_v4_port, 0);
  EXPECT_EQ(obs.external_addrs, std::vector<udp::endpoint>{kPublic});  // XOR wins in either order
  EXPECT_FALSE(obs.symmetric_nat);
  EXPECT_LT(took, 560ms);  // well before the 580 ms wait, though one server stays silent
  // The silent server is counted too: every target is asked, and none is asked twice.
  for (const auto& s : servers_) EXPECT_EQ(s->requests(), 1u);
}

TEST_F(StunProbeLive, OneAnswerCutsTheWaitTo110Ms) {
  serve({reply(Kind::Silent), reply(Kind::Xor, kPublic, 50ms), reply(Kind::Silent)});
  auto [obs, took] = probe();
  EXPECT_EQ(obs.external_addrs, std::vector<udp::endpoint>{kPublic});
  // The answer leaves its server after 50 ms and the shortened wait adds 110 ms, so anything below
  // 160 ms means that the probe did not wait for further answers.
  EXPECT_GE(took, 160ms);
  EXPECT_LT(took, 560ms);
}

TEST_F(StunProbeLive, NoUsableAnswerWaitsTheFull580Ms) {
  // Every fault at once: none of these may count, and none ends the wait.
  serve({reply(Kind::Error), reply(Kind::WrongCookie), reply(Kind::WrongTransaction),
         reply(Kind::LengthBeyondDatagram), reply(Kind::Xor, ep("192.168.7.7", 40000))});
  // The last server's reply is well formed and only its mapping is private, so this run covers the
  // round's filter as well as the parser's checks.
  auto [obs, took] = probe();
  EXPECT_TRUE(obs.external_addrs.empty());
  EXPECT_NE(obs.bound_v4_port, 0);
  EXPECT_GE(took, 580ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(StunProbeLive, SteppingPortsGiveTheSymmetricPrediction) {
  // The 20 ms delay makes port 40000 arrive first. In the other order the step would come out as
  // -2 and the prediction would run the other way.
  serve({reply(Kind::Xor, ep("1.2.3.4", 40000)), reply(Kind::Plain, ep("1.2.3.4", 40002), 20ms)});
  auto [obs, took] = probe();
  EXPECT_TRUE(obs.symmetric_nat);
  EXPECT_EQ(obs.nat_mapping_delta, 2);
  // Two observed ports and five predicted ones.
  EXPECT_EQ(obs.external_addrs.size(), 7u);
}

TEST_F(StunProbeLive, PortsAndNamesTheProbeIsGiven) {
  serve({reply(Kind::XorOld)});
  // A free port is bound as asked and reported.
  udp::endpoint freed;
  {
    asio::io_context io;
    // Binding port 0 lets the system pick a free port. The socket closes at the end of this block,
    // before the probe binds the same number.
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::any(), 0));
    freed = s.local_endpoint();
  }
  auto [obs, took] = probe(freed.port());
  EXPECT_EQ(obs.bound_v4_port, freed.port());
  EXPECT_EQ(obs.external_addrs, std::vector<udp::endpoint>{kPublic});
  {
    // The probe has let go of the port: the endpoint can bind it next.
    asio::io_context io;
    // Opened without binding, so that a port still held is reported through `ec` instead of an
    // exception from the constructor.
    udp::socket again(io, udp::v4());
    std::error_code ec;
    again.bind(udp::endpoint(asio::ip::address_v4::any(), freed.port()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // A port in use: empty observation with port 0, no request sent.
  asio::io_context io;
  // Must stay open while the probe runs, as it is what makes the bind fail.
  udp::socket busy(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  auto [none, t2] = probe(busy.local_endpoint().port());
  EXPECT_EQ(none, StunObservation{});
  // Still the one request of the first probe above.
  EXPECT_EQ(servers_[0]->requests(), 1u);

  // Names that give no target (no port, nothing listening is irrelevant): empty with the bound port.
  set_stun_servers_for_testing({"no-port-here", ":3478"});
  auto [empty, t3] = probe();
  EXPECT_TRUE(empty.external_addrs.empty());
  EXPECT_NE(empty.bound_v4_port, 0);
  // With no target to ask, the probe must return without sitting out the 580 ms wait.
  EXPECT_LT(t3, 500ms);

  // Two names of one IP are one target.
  set_stun_servers_for_testing({servers_[0]->host_port(), "127.0.0.1:" + std::to_string(servers_[0]->endpoint().port())});
  probe();
  // One request from the first probe and one from this one; asking the same IP twice would make it
  // 3.
  EXPECT_EQ(servers_[0]->requests(), 2u);
}

TEST(StunDnsLookup, FirstIpv4AnswerOrNothing) {
  // Literals only: nothing here may reach a resolver.
  EXPECT_EQ(testing::run_on_runtime(dns_lookup_with_timeout("127.0.0.9:1")), ep("127.0.0.9", 1));
  // A well-formed host and port, but an IPv6 address gives no target because only IPv4 counts.
  EXPECT_EQ(testing::run_on_runtime(dns_lookup_with_timeout("[::1]:3478")), std::nullopt);
  EXPECT_EQ(testing::run_on_runtime(dns_lookup_with_timeout("no-port")), std::nullopt);
}

}  // namespace
}  // namespace tervin::wan
