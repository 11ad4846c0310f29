// The NAT type probe against STUN responders on 127.0.0.x: the
// fault-injecting test server, and a scripted responder here that can answer
// twice or from an address that was not asked. Without a NAT every answer
// sees the socket's own address, so mappings are made up where a test needs
// "symmetric".
#include <gtest/gtest.h>

#include <memory>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "holepunch/punch.h"
#include "servers/stun_server.h"
#include "support/runtime.h"
#include "wan/address_rules.h"
#include "wan/stun.h"
#include "wan/stun_probe.h"

namespace tervin::holepunch {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using tervin::testing::StunReply;
using tervin::testing::StunTestServer;
using Clock = std::chrono::steady_clock;

udp::endpoint ep(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

// Answers every Binding Request `times` times with `mapped`, from its own
// socket or from a second one on `answer_ip`.
class ScriptedResponder {
 public:
  ScriptedResponder(const char* ip, udp::endpoint mapped, int times, const char* answer_ip = nullptr)
      : listen_(std::make_shared<udp::socket>(async::runtime(), udp::endpoint(make_address(ip), 0))),
        answer_(answer_ip ? std::make_shared<udp::socket>(async::runtime(), udp::endpoint(make_address(answer_ip), 0))
                          : listen_) {
    task_ = async::spawn(serve(listen_, answer_, mapped, times, requests_));
  }
  std::string host_port() const { return wan::socket_addr_text(listen_->local_endpoint()); }
  int requests() const { return *requests_; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<udp::socket> in, std::shared_ptr<udp::socket> out,
                                     udp::endpoint mapped, int times, std::shared_ptr<int> count) {
    std::array<std::uint8_t, 512> buf{};
    udp::endpoint from;
    for (;;) {
      const std::size_t n = co_await in->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      if (n < wan::stun::kHeaderSize) continue;
      ++*count;
      wan::stun::TransactionId id;
      std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
      const auto reply = wan::stun::MessageBuilder(wan::stun::kBindingSuccess, id).add_xor_mapped_address(mapped).bytes();
      for (int i = 0; i < times; ++i) out->send_to(asio::buffer(reply), from);
    }
  }
  std::shared_ptr<udp::socket> listen_, answer_;
  std::shared_ptr<int> requests_ = std::make_shared<int>(0);
  async::Task<void> task_;
};

class NatTypeProbe : public ::testing::Test {
 protected:
  // Never the built-in public list: names without a port resolve to nothing.
  void SetUp() override { wan::set_stun_servers_for_testing({"none", "none", "none"}); }
  void TearDown() override { wan::set_stun_servers_for_testing({"none"}); }

  StunTestServer& server(const char* ip, StunReply reply) {
    servers_.push_back(std::make_unique<StunTestServer>(ip, reply));
    return *servers_.back();
  }
  static StunReply mapping(udp::endpoint mapped, std::chrono::milliseconds delay = 0ms) {
    StunReply r;
    r.mapped = mapped;
    r.delay = delay;
    return r;
  }

  struct Probed {
    NatProbeResult result;
    Clock::duration took;
    udp::endpoint local;
  };
  Probed probe() {
    udp::socket s(async::runtime(), udp::endpoint(asio::ip::address_v4::any(), 0));
    const auto start = Clock::now();
    auto result = tervin::testing::run([](udp::socket& s) -> asio::awaitable<NatProbeResult> {
      co_return co_await nat_type_probe(s);
    }(s));
    Probed out{std::move(result), Clock::now() - start, s.local_endpoint()};
    EXPECT_TRUE(s.is_open());  // borrowed, not taken
    return out;
  }

  std::vector<std::unique_ptr<StunTestServer>> servers_;
};

TEST_F(NatTypeProbe, NoIPv4ServerMeansUnknownAndNothingSent) {
  auto& never = server("127.0.0.1", mapping(ep("5.5.5.5", 40000)));
  const auto port = std::to_string(never.endpoint().port());
  // IPv6 only, no port, and the server's port on ::1 where it does not listen.
  wan::set_stun_servers_for_testing({"[::1]:" + port, "none", "[::1]:" + port, never.host_port()});
  const auto p = probe();
  EXPECT_EQ(p.result.nat_type, "unknown");
  EXPECT_TRUE(p.result.mapped.empty());
  EXPECT_LT(p.took, 300ms);
  EXPECT_EQ(never.requests(), 0u);  // the fourth server is beyond the three asked
}

TEST_F(NatTypeProbe, OneMappingForAllIsConeAfterTheFullWait) {
  StunReply own;
  own.report_source = true;
  auto& a = server("127.0.0.1", own);
  auto& b = server("127.0.0.2", own);
  auto& c = server("127.0.0.3", own);
  wan::set_stun_servers_for_testing({a.host_port(), b.host_port(), c.host_port()});
  const auto p = probe();
  EXPECT_EQ(p.result.nat_type, "cone");
  EXPECT_EQ(p.result.mapped, std::vector<udp::endpoint>{ep("127.0.0.1", p.local.port())});
  EXPECT_GE(p.took, 420ms);
  EXPECT_EQ(a.requests() + b.requests() + c.requests(), 3u);
}

TEST_F(NatTypeProbe, ThreePortsAreSymmetricAndEndTheWaitEarly) {
  auto& a = server("127.0.0.1", mapping(ep("5.5.5.5", 40001)));
  auto& b = server("127.0.0.2", mapping(ep("5.5.5.5", 40002), 30ms));
  auto& c = server("127.0.0.3", mapping(ep("5.5.5.5", 40003), 60ms));
  wan::set_stun_servers_for_testing({a.host_port(), b.host_port(), c.host_port()});
  const auto p = probe();
  EXPECT_EQ(p.result.nat_type, "symmetric");
  EXPECT_EQ(p.result.mapped, (std::vector<udp::endpoint>{ep("5.5.5.5", 40001), ep("5.5.5.5", 40002),
                                                         ep("5.5.5.5", 40003)}));
  EXPECT_LT(p.took, 400ms);
}

TEST_F(NatTypeProbe, SamePortOnTwoAddressesIsCone) {
  auto& a = server("127.0.0.1", mapping(ep("5.5.5.5", 40000)));
  auto& b = server("127.0.0.2", mapping(ep("6.6.6.6", 40000), 20ms));
  StunReply silent;
  silent.kind = StunReply::Kind::Silent;
  auto& c = server("127.0.0.3", silent);
  wan::set_stun_servers_for_testing({a.host_port(), b.host_port(), c.host_port()});
  const auto p = probe();
  EXPECT_EQ(p.result.nat_type, "cone");
  EXPECT_EQ(p.result.mapped, (std::vector<udp::endpoint>{ep("5.5.5.5", 40000), ep("6.6.6.6", 40000)}));
}

TEST_F(NatTypeProbe, ForeignTransactionOtherSourceAndRepeatsAreIgnored) {
  StunReply foreign = mapping(ep("8.8.4.4", 8000));
  foreign.kind = StunReply::Kind::WrongTransaction;
  auto& wrong_id = server("127.0.0.1", foreign);
  ScriptedResponder elsewhere("127.0.0.2", ep("7.7.7.7", 7000), 1, "127.0.0.5");
  ScriptedResponder twice("127.0.0.3", ep("5.5.5.5", 40000), 2);
  wan::set_stun_servers_for_testing({wrong_id.host_port(), elsewhere.host_port(), twice.host_port()});
  const auto p = probe();
  EXPECT_EQ(p.result.nat_type, "cone");
  EXPECT_EQ(p.result.mapped, std::vector<udp::endpoint>{ep("5.5.5.5", 40000)});
  EXPECT_GE(p.took, 420ms);  // one answer record for three requests
  EXPECT_EQ(wrong_id.requests(), 1u);
  EXPECT_EQ(elsewhere.requests(), 1);
  EXPECT_EQ(twice.requests(), 1);
}

}  // namespace
}  // namespace tervin::holepunch
