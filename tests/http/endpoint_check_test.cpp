// The endpoint check: the relay half's limits and close with a scripted
// peer-to-peer endpoint, and the whole check through the C ABI against the
// local addressing service.
#include "wan/endpoint_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/http_fixture.h"
#include "tervin_core.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::wan {
namespace {

using namespace std::chrono_literals;
using testing::CoordTestServer;
using testing::ScriptedReply;
using testing::pki;

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// An endpoint whose bind and relay connection behave as told.
struct Script {
  enum class Bind { Ok, Fails, Hangs } bind = Bind::Ok;
  bool connects = true;
  std::atomic<int> made{0}, closed{0};
  std::optional<RelayCheckSettings> seen;
};

class ScriptedEndpoint final : public RelayCheckEndpoint {
 public:
  explicit ScriptedEndpoint(Script& s) : s_(s) {}
  asio::awaitable<Result<void>> bind() override {
    if (s_.bind == Script::Bind::Fails) co_return CoreError::io("address in use");
    if (s_.bind == Script::Bind::Hangs) co_await nap(60s);
    co_return Result<void>();
  }
  asio::awaitable<void> relay_connected() override {
    co_await nap(s_.connects ? 20ms : 60s);
  }
  asio::awaitable<void> close() override {
    ++s_.closed;
    co_return;
  }

 private:
  Script& s_;
};

RelayCheckEndpointFactory factory_for(Script& s) {
  return [&s](const RelayCheckSettings& settings) -> std::unique_ptr<RelayCheckEndpoint> {
    ++s.made;
    s.seen = settings;
    return std::make_unique<ScriptedEndpoint>(s);
  };
}

constexpr RelayCheckLimits kShort{200ms, 300ms};

TEST(RelayConnectCheck, LimitsAndCloseTable) {
  struct Case {
    const char* name;
    Script::Bind bind;
    bool connects;
    bool want;
  } cases[] = {
      {"connected", Script::Bind::Ok, true, true},
      {"bind fails", Script::Bind::Fails, true, false},
      {"bind hangs past its limit", Script::Bind::Hangs, true, false},
      {"relay handshake never completes", Script::Bind::Ok, false, false},
  };
  for (const auto& c : cases) {
    Script s;
    s.bind = c.bind;
    s.connects = c.connects;
    const auto start = std::chrono::steady_clock::now();
    const bool got = testing::run_on_runtime(relay_connect_check("https://relay.test:8443/", "tok", factory_for(s), kShort));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.made, 1) << c.name;
    EXPECT_EQ(s.closed, 1) << c.name;  // closed on every path
    if (c.bind == Script::Bind::Hangs) {
      EXPECT_GE(took, kShort.bind) << c.name;
    }
    if (!c.connects) {
      EXPECT_GE(took, kShort.connected) << c.name;
    }
    ASSERT_TRUE(s.seen) << c.name;
    EXPECT_EQ(s.seen->relay.relay_url, "https://relay.test:8443/");
    EXPECT_EQ(s.seen->relay.access_token, "tok");
    EXPECT_FALSE(s.seen->trust_roots);  // not the built-in server
  }

  // A URL that does not parse: false without building anything; no factory: false.
  Script s;
  EXPECT_FALSE(testing::run_on_runtime(relay_connect_check("not a url", "", factory_for(s), kShort)));
  EXPECT_FALSE(testing::run_on_runtime(relay_connect_check("", "", factory_for(s), kShort)));
  EXPECT_EQ(s.made, 0);
  EXPECT_FALSE(testing::run_on_runtime(relay_connect_check("https://relay.test", "", nullptr, kShort)));
  // An empty token is no token.
  EXPECT_TRUE(testing::run_on_runtime(relay_connect_check("https://relay.test", "", factory_for(s), kShort)));
  EXPECT_EQ(s.seen->relay.access_token, std::nullopt);
}

class EndpointCheckTest : public ::testing::Test {
 protected:
  void TearDown() override { set_relay_check_endpoint_factory(nullptr); }
  testing::TestHttpsRoots roots_;
  std::string override_json(const std::string& coord, const std::string& relay) {
    return R"({"coord_url":")" + coord + R"(","relay_url":")" + relay + R"(","relay_auth_token":""})";
  }
  CoordTestServer coord_{pki().roots_leaf};
};

TEST_F(EndpointCheckTest, BitsFromBothHalves) {
  Script s;
  ScriptedReply healthy;
  healthy.body = R"({"ok":true})";
  coord_.script("/health", healthy);
  const std::string relay = "https://relay.test";
  EXPECT_EQ(testing::run_on_runtime(check_endpoints_future({coord_.url(), relay, "", false, false, false},
                                                           factory_for(s), kShort)),
            3);
  s.connects = false;
  EXPECT_EQ(testing::run_on_runtime(check_endpoints_future({coord_.url(), relay, "", false, false, false},
                                                           factory_for(s), kShort)),
            1);
  ScriptedReply text_ok;
  text_ok.body = R"({"ok":"true"})";
  coord_.script("/health", text_ok);
  s.connects = true;
  EXPECT_EQ(testing::run_on_runtime(check_endpoints_future({coord_.url(), relay, "", false, false, false},
                                                           factory_for(s), kShort)),
            2);
}

TEST_F(EndpointCheckTest, ExportChecksItsArgumentAndRunsOnAPrivateRuntime) {
  for (const char* bad : {static_cast<const char*>(nullptr), "", "not json", "[1]", "{\"coord_url\":1}",
                          "{\"coord_url\":\"http://127.0.0.1\",\"relay_url\":\"https://127.0.0.1\"}",
                          "{\"coord_url\":\"https://127.0.0.1\",\"relay_url\":\"https://127.0.0.1?x\"}",
                          "\xff\xfe"}) {
    EXPECT_EQ(tervin_check_network_endpoints(bad), -3) << (bad ? bad : "NULL");
  }
  ScriptedReply healthy;
  healthy.body = R"({"ok":true,"v":2})";
  coord_.script("/health", healthy);
  // The export installs the peer-to-peer layer's own factory: a relay port
  // that refuses turns the relay half off.
  EXPECT_EQ(tervin_check_network_endpoints(override_json(coord_.url(), "https://127.0.0.1:1").c_str()), 1);
  EXPECT_TRUE(relay_check_endpoint_factory());
  set_relay_check_endpoint_factory(nullptr);
  Script s;
  set_relay_check_endpoint_factory(factory_for(s));
  EXPECT_EQ(tervin_check_network_endpoints(override_json(coord_.url(), "https://relay.test").c_str()), 3);
  EXPECT_EQ(s.closed, 1);
  coord_.script("/health", ScriptedReply{ScriptedReply::Action::Reply, 503, "{}", {}, {}});
  EXPECT_EQ(tervin_check_network_endpoints(override_json(coord_.url(), "https://relay.test").c_str()), 2);
}

}  // namespace
}  // namespace tervin::wan
