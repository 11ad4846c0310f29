// Port mapping on the router: the NAT-PMP codec against byte fixtures, the
// mapper against a fault-injecting NAT-PMP server of ours on loopback, and
// (in the netns lab) an endpoint behind a router running Debian's miniupnpd,
// reached from the "public" side on the address it mapped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "support/bytes.h"
#include "support/dirs.h"
#include "vantel/fixture.h"
#include "vantel/port_mapping.h"

namespace tervin::vantel {
namespace {

using namespace std::chrono_literals;
using tervin::testing::from_hex;
using testing::eventually;
using testing::run;
using Bytes = std::vector<std::uint8_t>;

// --- codec ---

TEST(NatPmpCodec, Requests) {
  // The address request is only version 0 and opcode 0, two bytes with nothing after them.
  EXPECT_EQ(tervin::testing::to_hex(natpmp::external_address_request()), "0000");
  // Three distinct values make a swapped field or byte order visible: after two reserved zero
  // bytes come 1234, abcd and then 7200 as 00001c20, all big-endian.
  auto m = natpmp::map_udp_request(0x1234, 0xabcd, 7200);
  EXPECT_EQ(tervin::testing::to_hex(m), "000100001234abcd00001c20");
  // Suggested port 0 with lifetime 0 is the delete form; 40000 is 9c40. The mapper's stop() is
  // later checked against these same bytes.
  EXPECT_EQ(tervin::testing::to_hex(natpmp::map_udp_request(40000, 0, 0)), "000100009c40000000000000");
}

// One row of the parser table. The optional keeps two outcomes apart: bytes that are no answer at
// all, and a valid answer whose result code reports an error.
struct AnswerCase {
  const char* name;
  const char* hex;
  std::optional<natpmp::Answer> want;  // nullopt: refused
};

TEST(NatPmpCodec, AnswersTable) {
  using natpmp::ExternalAddressAnswer;
  using natpmp::MapAnswer;
  const auto ip = asio::ip::make_address_v4("198.51.100.7");
  // In the first row, 00 80 is version 0 and opcode 128 + 0, 0000 the result, 0000002a the epoch
  // 42 and c6336407 the address 198.51.100.7. A nonzero result needs only the eight bytes up to
  // the epoch, and an address behind it is not taken over. A refused mapping of full length does
  // keep its ports, while a success must be complete.
  const AnswerCase cases[] = {
      {"external ok", "008000000000002ac6336407", ExternalAddressAnswer{0, 42, ip}},
      {"external with trailing bytes", "008000000000002ac6336407ffff", ExternalAddressAnswer{0, 42, ip}},
      {"external error stops after epoch", "0080000300000010", ExternalAddressAnswer{3, 16, {}}},
      {"external error full length", "0080000200000010c6336407", ExternalAddressAnswer{2, 16, {}}},
      {"external ok cut short", "008000000000002ac633", std::nullopt},
      {"map ok", "00810000000000079c409c4100001c20", MapAnswer{0, 7, 40000, 40001, 7200}},
      {"map refused", "00810002000000079c40000000000000", MapAnswer{2, 7, 40000, 0, 0}},
      {"map out of resources short", "0081000400000007", MapAnswer{4, 7, 0, 0, 0}},
      {"map ok cut short", "00810000000000079c409c41", std::nullopt},
      {"unsupported version answer", "0080000100000000", ExternalAddressAnswer{1, 0, {}}},
      {"unsupported opcode answer", "0081000500000009", MapAnswer{5, 9, 0, 0, 0}},
      {"empty", "", std::nullopt},
      {"seven bytes", "00800000000000", std::nullopt},
      {"a request, not an answer", "000100009c409c4000001c20", std::nullopt},
      {"tcp mapping answer", "00820000000000079c409c4100001c20", std::nullopt},
      {"version 2 (PCP)", "028000000000002ac6336407", std::nullopt},
      {"garbage", "ffffffffffffffffffffffffffffffff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = from_hex(c.hex);
    auto got = natpmp::parse_answer(bytes);
    // The ASSERT lines leave the whole test, so the first row that fails them also ends the table;
    // the trace names that row.
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
      // rfind with position 0 can only match at the start, which makes this a prefix test.
      EXPECT_EQ(got.error().cause().rfind("NAT-PMP answer: ", 0), 0u) << got.error().cause();
    } else {
      ASSERT_TRUE(got) << got.error().cause();
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(natpmp::result_text(2), "not authorized");
  // A code without a text of its own still yields something readable that contains the number.
  EXPECT_EQ(natpmp::result_text(77), "result code 77");
}

// --- a fault-injecting NAT-PMP server on loopback ---

Bytes ext_answer(std::uint16_t result, std::uint32_t epoch, const char* ip) {
  // to_bytes() gives the address in network order, so its four bytes can go into the answer
  // unchanged.
  auto a = asio::ip::make_address_v4(ip).to_bytes();
  // Each cast keeps the low byte of the shifted value and is required, because braces refuse
  // narrowing. An epoch of 1000 becomes 0, 0, 3, 232.
  return {0, 128, Bytes::value_type(result >> 8), Bytes::value_type(result), Bytes::value_type(epoch >> 24),
          Bytes::value_type(epoch >> 16), Bytes::value_type(epoch >> 8), Bytes::value_type(epoch),
          a[0], a[1], a[2], a[3]};
}

// Builds the full 16-byte form, also for error results; a case that needs a short answer has to
// spell out its bytes. A lifetime of 3600 is written as 0, 0, 14, 16.
Bytes map_answer(std::uint16_t result, std::uint32_t epoch, std::uint16_t internal, std::uint16_t external,
                 std::uint32_t lifetime) {
  return {0, 129, Bytes::value_type(result >> 8), Bytes::value_type(result), Bytes::value_type(epoch >> 24),
          Bytes::value_type(epoch >> 16), Bytes::value_type(epoch >> 8), Bytes::value_type(epoch),
          Bytes::value_type(internal >> 8), Bytes::value_type(internal), Bytes::value_type(external >> 8),
          Bytes::value_type(external), Bytes::value_type(lifetime >> 24), Bytes::value_type(lifetime >> 16),
          Bytes::value_type(lifetime >> 8), Bytes::value_type(lifetime)};
}

// A datagram as the server received it, with its arrival time for checks on the resend schedule.
// The accessors check the length first, so a short datagram reads as a default value and not past
// the end.
struct Request {
  std::chrono::steady_clock::time_point at;
  Bytes bytes;
  // 0xff matches neither opcode 0 nor 1, so a handler that compares opcodes does not take a
  // one-byte datagram for a request.
  std::uint8_t op() const { return bytes.size() > 1 ? bytes[1] : 0xff; }
  std::uint16_t suggested() const { return bytes.size() >= 8 ? std::uint16_t(bytes[6] << 8 | bytes[7]) : 0; }
  std::uint32_t lifetime() const {
    // The first byte is widened before the shift: as a plain int, a value of 128 or more shifted
    // by 24 would run into the sign bit.
    return bytes.size() >= 12 ? std::uint32_t(bytes[8]) << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11] : 0;
  }
};

struct Reply {
  Bytes bytes;
  bool spoofed = false;  // sent from another port of the "gateway" host
};

// Runs a thread that records each datagram it receives and sends back whatever the current handler
// returns, in order. The handler runs on that thread, not on the test's, so what it captures
// should be held by value or be synchronized. While the server runs, replace the handler through
// set(), which takes the lock that the thread uses to copy it.
class FakeNatPmp {
 public:
  // Answers every request with what `handler` returns.
  std::function<std::vector<Reply>(const Request&)> handler = [](const Request&) { return std::vector<Reply>{}; };

  FakeNatPmp() {
    // Both sockets exist and the port is known before the thread starts, since loop() uses the
    // descriptors without a lock.
    fd_ = open_bound();
    spoof_fd_ = open_bound();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeNatPmp() {
    // The thread is joined before the sockets close, otherwise it could poll a closed descriptor.
    // An idle loop notices the flag within its 20 ms poll timeout.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(spoof_fd_);
  }
  asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  // Returns a copy, so a test can index and iterate over it while the thread goes on recording.
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::size_t count() { return requests().size(); }
  void set(std::function<std::vector<Reply>(const Request&)> h) {
    std::lock_guard lk(mu_);
    handler = std::move(h);
  }

 private:
  static int open_bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zero initialization leaves the port at 0, which lets the kernel choose a free one. Two calls
    // therefore give two different ports on the same address, as spoofed replies need.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout and a poll error both lead back to the check of stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[256];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Request r{std::chrono::steady_clock::now(), Bytes(buf, buf + n)};
      std::function<std::vector<Reply>(const Request&)> h;
      {
        std::lock_guard lk(mu_);
        // The request is recorded before any reply goes out, so once the mapper has acted on an
        // answer, count() already includes the request behind it.
        requests_.push_back(r);
        // The handler is copied under the lock and called outside it, so a slow handler does not
        // block requests() or set(). A request already past this point is still answered by the
        // old handler.
        h = handler;
      }
      for (auto& rep : h(r)) {
        ::sendto(rep.spoofed ? spoof_fd_ : fd_, rep.bytes.data(), rep.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  int fd_ = -1, spoof_fd_ = -1;
  std::uint16_t port_ = 0;
  // Guards requests_ and handler, which the test and the server thread share; stop_ is atomic
  // because it is read without this lock.
  std::mutex mu_;
  std::vector<Request> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A well-behaved router: epoch in seconds since `start`, the granted lifetime
// and external port as given.
struct Router {
  // Copies keep this start time, so every copy of one Router continues the same epoch. Swapping
  // one copy for another does not look like a restart.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Starting well above 0 leaves room for a later router whose epoch is clearly lower.
  std::uint32_t epoch_base = 1000;
  std::uint16_t external_port = 40001;
  std::uint32_t lifetime = 3600;
  std::uint32_t epoch() const {
    return epoch_base +
           std::uint32_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  }
  std::vector<Reply> operator()(const Request& r) const {
    if (r.op() == 0) return {{ext_answer(0, epoch(), "198.51.100.7")}};
    if (r.op() == 1) {
      // The internal port is echoed from the request because the mapper ignores answers that name
      // another port.
      const std::uint16_t internal = std::uint16_t(r.bytes[4] << 8 | r.bytes[5]);
      // A request with lifetime 0 is a delete and is confirmed with port 0 and lifetime 0; other
      // requests get the configured grant, whatever lifetime they asked for.
      return {{map_answer(0, epoch(), internal, r.lifetime() ? external_port : 0, r.lifetime() ? lifetime : 0)}};
    }
    return {};
  }
};

constexpr std::uint16_t kInternal = 40000;
// The port differs from kInternal on purpose: a mapper that reported its own suggestion instead of
// the grant would not match.
const asio::ip::udp::endpoint kMapped{asio::ip::make_address("198.51.100.7"), 40001};

PortMapOptions fast(const FakeNatPmp& s) {
  PortMapOptions o;
  o.gateway = s.endpoint();
  o.first_retry = 20ms;  // sends 20, 40, 80 ms apart (160 ms after the last)
  o.attempts = 4;
  // Longer than any wait in these tests, so after an unanswered round no second one starts and
  // disturbs the request counts.
  o.idle_retry = 30s;
  // Short enough for a retry after an error answer to fall within the tests' 2 s waits.
  o.error_retry = 300ms;
  o.delete_wait = 300ms;
  return o;
}

std::shared_ptr<PortMapper> make_mapper(PortMapOptions o) {
  auto m = PortMapper::create(asio::ip::make_address_v4("127.0.0.1"), kInternal, std::move(o));
  // An ASSERT cannot be used in a function that returns a value; the exception fails the calling
  // test and carries the cause.
  if (!m) throw std::runtime_error(m.error().cause());
  return *m;
}

TEST(PortMapper, NoAnswerGivesNoAddressAndNeverWaits) {
  FakeNatPmp server;
  auto t0 = std::chrono::steady_clock::now();
  auto m = make_mapper(fast(server));
  m->start();
  // The router is asked in the background: start() is back long before the
  // 300 ms of resends are through.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  // The schedule: 4 sends 20, 40, 80 ms apart, then silence.
  ASSERT_TRUE(eventually([&] { return m->last_error().find("no answer from 127.0.0.1:") != std::string::npos; }, 2s))
      << m->last_error();
  EXPECT_FALSE(m->mapped());
  // Time for a fifth send to show up, if there were one.
  std::this_thread::sleep_for(200ms);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The port is not asked for until the external address is known, so an unanswered round consists
  // of address requests alone.
  for (auto& r : reqs) EXPECT_EQ(r.op(), 0);
  auto gap = [&](int i) { return reqs[i + 1].at - reqs[i].at; };
  // The nominal gap is 20 ms, with some slack for the server thread's timing. The third gap,
  // nominally 80 ms, has to be longer than the first.
  EXPECT_GE(gap(0), 15ms);
  EXPECT_GT(gap(2), gap(0));
  run(m->stop());
}

TEST(PortMapper, MapsRenewsAtHalfTheLifetimeAndDeletesOnStop) {
  FakeNatPmp server;
  Router router;
  router.lifetime = 1;  // renewed every 500 ms
  // The server stores a copy, so later changes to router would not reach it without another set().
  server.set(router);
  auto m = make_mapper(fast(server));
  m->start();
  ASSERT_TRUE(eventually([&] { return m->mapped().has_value(); }, 2s)) << m->last_error();
  EXPECT_EQ(*m->mapped(), kMapped);  // the granted port, not the suggested one
  // Three mapping requests are the first one and two renewals.
  ASSERT_TRUE(eventually([&] {
    auto r = server.requests();
    return std::count_if(r.begin(), r.end(), [](auto& x) { return x.op() == 1; }) >= 3;
  }, 3s));
  auto reqs = server.requests();
  std::vector<Request> maps;
  for (auto& r : reqs) if (r.op() == 1) maps.push_back(r);
  EXPECT_EQ(maps[0].suggested(), kInternal);
  // The mapper asks for 7200 s and is granted 1 s; the renewal time follows the grant, not the
  // request.
  EXPECT_EQ(maps[0].lifetime(), 7200u);
  EXPECT_EQ(maps[1].suggested(), 40001);  // a renewal asks for the port it holds
  EXPECT_GE(maps[1].at - maps[0].at, 400ms);
  EXPECT_EQ(*m->mapped(), kMapped);
  run(m->stop());
  EXPECT_FALSE(m->mapped());
  auto last = server.requests().back();
  EXPECT_EQ(tervin::testing::to_hex(last.bytes), tervin::testing::to_hex(natpmp::map_udp_request(kInternal, 0, 0)));
  auto n = server.count();
  // Longer than the 500 ms renewal interval, so a timer that survived stop() would show up as
  // another request.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(server.count(), n);  // stopped means silent
}

// One kind of refusal: fault is the handler in force at first, and error is a part of the text
// expected in last_error().
struct ErrorCase {
  const char* name;
  std::function<std::vector<Reply>(const Request&)> fault;
  const char* error;
};

TEST(PortMapper, ErrorAnswersLeaveNoAddressAndAreRetried) {
  Router good;
  const ErrorCase cases[] = {
      {"mapping not authorized",
       [good](const Request& r) {
         return r.op() == 1 ? std::vector<Reply>{{map_answer(2, good.epoch(), kInternal, 0, 0)}} : good(r);
       },
       "refused the mapping: not authorized"},
      {"mapping out of resources (short answer)",
       [good](const Request& r) {
         // Only eight bytes: result 4, then the epoch as 3 * 256 + 232 = 1000. The reason must
         // survive although the ports and lifetime are absent.
         return r.op() == 1 ? std::vector<Reply>{{Bytes{0, 129, 0, 4, 0, 0, 3, 232}}} : good(r);
       },
       "refused the mapping: out of resources"},
      {"no external address", [good](const Request& r) {
         return r.op() == 0 ? std::vector<Reply>{{ext_answer(0, good.epoch(), "0.0.0.0")}} : good(r);
       },
       "has no external address: none yet"},
      {"network failure", [good](const Request& r) {
         return r.op() == 0 ? std::vector<Reply>{{ext_answer(3, good.epoch(), "0.0.0.0")}} : good(r);
       },
       "has no external address: network failure"},
      {"granted port 0", [good](const Request& r) {
         // Success with a nonzero lifetime but port 0 must not be published as a mapping either.
         return r.op() == 1 ? std::vector<Reply>{{map_answer(0, good.epoch(), kInternal, 0, 3600)}} : good(r);
       },
       "refused the mapping: no port granted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNatPmp server;
    server.set(c.fault);
    auto m = make_mapper(fast(server));
    m->start();
    ASSERT_TRUE(eventually([&] { return m->last_error().find(c.error) != std::string::npos; }, 2s)) << m->last_error();
    EXPECT_FALSE(m->mapped());
    // The router recovers: the next attempt (after the error pause) maps.
    server.set(good);
    ASSERT_TRUE(eventually([&] { return m->mapped().has_value(); }, 2s)) << m->last_error();
    // A successful mapping clears the earlier error text.
    EXPECT_EQ(m->last_error(), "");
    run(m->stop());
  }
}

TEST(PortMapper, EpochGoingBackwardsMeansTheRouterRestartedAndIsMappedAgain) {
  FakeNatPmp server;
  Router router;
  router.lifetime = 1;
  server.set(router);
  auto m = make_mapper(fast(server));
  m->start();
  ASSERT_TRUE(eventually([&] { return m->mapped().has_value(); }, 2s)) << m->last_error();
  // Taken right after the mapping appears and before the renewal due at 500 ms, so reqs[before]
  // below is the renewal's first request.
  auto before = server.count();
  // The router reboots: its epoch starts again from 0 and it forgot the mapping.
  Router rebooted;
  // The epoch drops from about 1000 to 0, while the mapper expects it to keep rising.
  rebooted.epoch_base = 0;
  rebooted.lifetime = 1;
  server.set(rebooted);
  ASSERT_TRUE(eventually([&] { return server.count() >= before + 3; }, 2s));
  std::this_thread::sleep_for(100ms);
  auto reqs = server.requests();
  // The renewal's first answer reveals the reset: the external address is
  // asked again at once and the port mapped afresh (suggesting the internal
  // port, as the old mapping is gone).
  ASSERT_GE(reqs.size(), before + 3);
  EXPECT_EQ(reqs[before].op(), 0);
  EXPECT_EQ(reqs[before + 1].op(), 0);
  EXPECT_EQ(reqs[before + 2].op(), 1);
  EXPECT_EQ(reqs[before + 2].suggested(), kInternal);
  EXPECT_TRUE(eventually([&] { return m->mapped() == kMapped; }, 1s));
  run(m->stop());
}

TEST(PortMapper, AnswersFromElsewhereOrForOtherRequestsAreIgnored) {
  FakeNatPmp server;
  Router router;
  // Before every true answer: a complete answer from another port of the
  // same host, garbage from the right port, an answer to a mapping of
  // another port; the true answer comes last.
  server.set([router](const Request& r) {
    std::vector<Reply> out;
    if (r.op() == 0) {
      out.push_back({ext_answer(0, router.epoch(), "6.6.6.6"), true});
      out.push_back({Bytes{0xde, 0xad}});
      out.push_back({map_answer(0, router.epoch(), kInternal, 666, 3600)});  // not what was asked
    } else {
      out.push_back({map_answer(0, router.epoch(), kInternal, 666, 3600), true});
      // Correct sender and correct opcode; only the internal port, 40001 instead of 40000, gives
      // it away.
      out.push_back({map_answer(0, router.epoch(), kInternal + 1, 666, 3600)});
      out.push_back({ext_answer(0, router.epoch(), "6.6.6.6")});
    }
    for (auto& x : router(r)) out.push_back(x);
    return out;
  });
  auto m = make_mapper(fast(server));
  m->start();
  ASSERT_TRUE(eventually([&] { return m->mapped().has_value(); }, 2s)) << m->last_error();
  EXPECT_EQ(*m->mapped(), kMapped);
  // One request each: the decoys were neither answers nor a reason to resend.
  std::this_thread::sleep_for(100ms);
  // One address request and one mapping request.
  EXPECT_EQ(server.count(), 2u);
  run(m->stop());
}

TEST(PortMapper, NetworkChangeDropsTheAddressAndMapsAgainAtOnce) {
  FakeNatPmp server;
  server.set(Router{});
  auto o = fast(server);
  // With doubling from 20 ms, seven sends span 1260 ms and the round lasts 2540 ms. Four sends
  // would give up after 300 ms, and the next round would come only after the 30 s idle pause, too
  // late for the wait below.
  o.attempts = 7;  // the new router answers while the mapper still resends
  auto m = make_mapper(o);
  m->start();
  ASSERT_TRUE(eventually([&] { return m->mapped().has_value(); }, 2s));
  // The new network's router is silent for now.
  server.set([](const Request&) { return std::vector<Reply>{}; });
  auto before = server.count();
  m->network_change();
  ASSERT_TRUE(eventually([&] { return !m->mapped().has_value(); }, 1s));
  ASSERT_TRUE(eventually([&] { return server.count() > before; }, 1s));  // not after the 3600 s lifetime
  Router other;
  other.external_port = 40002;
  server.set(other);
  ASSERT_TRUE(eventually([&] { return m->mapped().has_value(); }, 2s)) << m->last_error();
  // 40001 here would mean that the old mapping had come back instead of the new router's grant.
  EXPECT_EQ(m->mapped()->port(), 40002);
  run(m->stop());
}


// --- the real thing: Debian's miniupnpd on a NAT router in the lab ---

// The router: NAT for the LAN, nothing unsolicited forwarded from the WAN
// side but what miniupnpd's chains let in.
constexpr const char* kRouterRules = R"(table inet miniupnpd {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" accept
    jump forward_miniupnpd
  }
  chain forward_miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain postrouting_miniupnpd {
  }
}
)";

// The table and chain names must match kRouterRules, and the interfaces and LAN subnet must match
// the links made in the lab test. The allow line has to stand before the deny line, because the
// first matching rule decides.
constexpr const char* kMiniupnpdConf = R"(ext_ifname=wan0
listening_ip=lan0
enable_natpmp=yes
enable_upnp=no
secure_mode=yes
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=forward_miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.0.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

// Returns the first capture group of the first match, or an empty string if nothing matches; the
// expression must therefore contain a group.
std::string match(const std::string& out, const char* re) {
  std::smatch m;
  return std::regex_search(out, m, std::regex(re)) ? m[1].str() : "";
}

TEST(PortMappingLab, EndpointBehindMiniupnpdIsReachedOnItsMappedAddressAndUnmapsOnClose) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  if (::access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "needs miniupnpd (scripts/setup.sh installs it)";
  tervin::testing::NetnsLab lab;
  auto lan = lab.add_ns("lan");
  auto router = lab.add_ns("router");
  auto pub = lab.add_ns("pub");
  lab.link(lan, "eth0", "10.0.0.2/24", router, "lan0", "10.0.0.1/24");
  lab.link(router, "wan0", "11.0.0.1/24", pub, "eth0", "11.0.0.2/24");
  lab.set_forwarding(router, true);
  lab.set_route(lan, "default via 10.0.0.1");  // pub has no route into the LAN
  // Loaded before the daemon starts, because its configuration refers to these chains by name.
  lab.nft(router, kRouterRules);
  tervin::testing::TempDir dir("tervin-natpmp");
  const auto conf = (dir.path() / "miniupnpd.conf").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // miniupnpd reads it.
  std::ofstream(conf) << kMiniupnpdConf;
  auto upnpd = lab.spawn(router, {"/usr/sbin/miniupnpd", "-d", "-f", conf, "-P", (dir.path() / "pid").string()});
  // Waits until the daemon listens, so that the endpoint's first requests do not go unanswered.
  ASSERT_TRUE(upnpd->wait_for_output("Listening for NAT-PMP", 5s)) << upnpd->output();

  const auto close_file = (dir.path() / "close").string();
  auto host = lab.spawn(lan, {TERVIN_PEER_BIN, "mapped", close_file});
  ASSERT_TRUE(host->wait_for_output("MAPPED ", 10s)) << host->output() << "\nminiupnpd:\n" << upnpd->output();
  const auto out = host->output();
  const auto id = match(out, "ID ([0-9a-f]{64})");
  const auto mapped = match(out, "MAPPED ([0-9.]+:[0-9]+)");
  // This also fails if no MAPPED address was found, since the empty string does not have the
  // prefix.
  ASSERT_EQ(mapped.rfind("11.0.0.1:", 0), 0u) << out;  // the router's external address
  const auto port = mapped.substr(mapped.find(':') + 1);
  std::string rules;
  lab.sh(router, "nft list table inet miniupnpd", &rules);
  // The external port is looked up here as the internal one, so this relies on the router granting
  // the port that the endpoint suggested, its own.
  EXPECT_NE(rules.find("dnat ip to 10.0.0.2:" + port), std::string::npos) << rules;

  EXPECT_TRUE(host->wait_for_output("WATCHED " + mapped, 2s)) << host->output();  // the address watch fired
  // From the public side, the mapped address is the only way in.
  auto dial = lab.spawn(pub, {TERVIN_PEER_BIN, "dial", id, mapped});
  ASSERT_TRUE(dial->wait_for_output("ECHO ", 15s)) << dial->output() << "\nhost:\n" << host->output();
  EXPECT_NE(dial->output().find("ECHO " + mapped), std::string::npos) << dial->output();

  // A graceful close deletes the mapping at the router.
  std::ofstream(close_file) << "close";
  ASSERT_TRUE(host->wait_for_output("UNMAPPED", 5s)) << host->output();
  // Polled, because the rule may disappear from the listing slightly later than the endpoint
  // reports the unmapping.
  EXPECT_TRUE(eventually([&] {
    std::string r;
    lab.sh(router, "nft list table inet miniupnpd", &r);
    return r.find("dnat ip to 10.0.0.2:" + port) == std::string::npos;
  }, 2s)) << upnpd->output();
}

}  // namespace
}  // namespace tervin::vantel
