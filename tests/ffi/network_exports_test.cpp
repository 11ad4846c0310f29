// The server settings exports and the direct-only preference of a runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ffi/fake_endpoint.h"
#include "ffi/runtime_handle.h"
#include "identity/test_util.h"
#include "text/json.h"
#include "wan/network_settings.h"

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using identity::test::read_file;
using identity::test::TempDir;
using identity::test::write_file;

std::string take(char* p) {
  std::string s = p ? p : "<null>";
  tervin_free_string(p);
  return s;
}

TEST(NetworkExports, ManagedConfigHoldsTheBuiltInUrlsOnly) {
  const std::string j = take(tervin_get_managed_wan_config_json());
  const auto c = wan::default_network_settings();
  EXPECT_EQ(j, text::dump_json_compact(text::Json{{"coord_url", c.coord_url}, {"relay_url", c.relay_url}}));
  EXPECT_EQ(j.find("relay_auth_token"), std::string::npos);
  if (!c.relay_auth_token.empty()) {
    EXPECT_EQ(j.find(c.relay_auth_token), std::string::npos);
  }
}

TEST(NetworkExports, OverrideRoundTripsThroughTheFileAndAppliesOnNextLoad) {
  TempDir dir;
  const auto builtin = wan::default_network_settings();
  const std::string d = dir.path().string();
  EXPECT_EQ(take(tervin_get_network_override_json(d.c_str())),
            wan::write_network_override_json({builtin.coord_url, builtin.relay_url, ""}));

  ASSERT_EQ(tervin_set_network_override_json(
                d.c_str(), R"({"coord_url":" https://coord.test/ ","relay_url":"https://relay.test","relay_auth_token":" tok "})"),
            0);
  const std::string saved = R"({"coord_url":"https://coord.test","relay_url":"https://relay.test","relay_auth_token":"tok"})";
  EXPECT_EQ(take(tervin_get_network_override_json(d.c_str())), saved);  // the user's own token is shown

  RuntimeHandle* h = tervin_runtime_create_with_dir("t", d.c_str());
  ASSERT_NE(h, nullptr);
  {
    const auto cfg = settings_snapshot(*h).wan_config;
    EXPECT_EQ(cfg.coord_url, "https://coord.test");
    EXPECT_EQ(cfg.relay_url, "https://relay.test");
    EXPECT_EQ(cfg.relay_auth_token, "tok");
  }
  tervin_runtime_destroy(h);

  write_file(dir.path() / "network-override.json", "{not json");
  EXPECT_EQ(take(tervin_get_network_override_json(d.c_str())), "<null>");
  EXPECT_EQ(take(tervin_get_network_override_json("")), "<null>");
  EXPECT_EQ(take(tervin_get_network_override_json("\xff")), "<null>");
}

TEST(NetworkExports, RefusedOverridesLeaveTheFileAsItWas) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(tervin_set_network_override_json(d.c_str(), R"({"coord_url":"https://c.test"})"), 0);
  const std::string before = read_file(dir.path() / "network-override.json");

  const std::string long_token(513, 'a');
  struct Case {
    const char* dir;
    const char* text;
    int32_t result;
  };
  const std::string long_json = R"({"relay_auth_token":")" + long_token + "\"}";
  const Case cases[] = {
      {d.c_str(), nullptr, -3},
      {d.c_str(), "{not json", -3},
      {d.c_str(), R"({"coord_url":"http://c.test"})", -3},
      {d.c_str(), R"({"relay_url":"https://user@r.test"})", -3},
      {d.c_str(), R"({"coord_url":"https://a.test","coord_url":"https://b.test"})", -3},
      {d.c_str(), R"({"relay_auth_token":"a b"})", -3},
      {d.c_str(), R"({"relay_auth_token":7})", -3},
      {d.c_str(), long_json.c_str(), -3},
      {"", R"({"coord_url":"bad"})", -3},  // the text is judged first
      {"", R"({"coord_url":"https://c.test"})", -4},
      {"\xff", R"({"coord_url":"https://c.test"})", -4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tervin_set_network_override_json(c.dir, c.text), c.result) << (c.text ? c.text : "NULL");
    EXPECT_EQ(read_file(dir.path() / "network-override.json"), before);
  }
  // A directory that cannot be created: saving fails.
  write_file(dir.path() / "plain", "x");
  EXPECT_EQ(tervin_set_network_override_json((dir.path() / "plain" / "sub").c_str(), "{}"), -4);
  // 512 printable characters are fine.
  const std::string ok_json = R"({"relay_auth_token":")" + std::string(512, '~') + "\"}";
  EXPECT_EQ(tervin_set_network_override_json(d.c_str(), ok_json.c_str()), 0);
}

using testing::FakeEndpoint;

TEST(NetworkExports, DirectOnlySwitchSavesAndClosesAnUnusedEndpoint) {
  TempDir dir;
  RuntimeHandle* h = tervin_runtime_create_with_dir("t", dir.path().c_str());
  ASSERT_NE(h, nullptr);
  const auto identity_file = dir.path() / "identity.json";

  EXPECT_EQ(tervin_set_wan_config_json(nullptr, "{}"), -1);
  EXPECT_EQ(tervin_set_wan_config_json(h, nullptr), -1);
  EXPECT_EQ(tervin_set_wan_config_json(h, "{\"x\":\"\xff\"}"), -2);
  for (const char* bad : {"{", R"({"direct_only_no_relay":1})", R"({"direct_only_no_relay":null})",
                          R"({"direct_only_no_relay":true,"direct_only_no_relay":true})"}) {
    EXPECT_EQ(tervin_set_wan_config_json(h, bad), -3) << bad;
  }

  auto ep = std::make_shared<FakeEndpoint>();
  auto closed = ep->done.get_future();
  *h->shared_host->endpoint_slot.lock() = EndpointRecord{ep};
  const std::string stored = read_file(identity_file);

  // The current value: nothing saved, nothing closed.
  EXPECT_EQ(tervin_set_wan_config_json(h, R"({"direct_only_no_relay":false,"other":1})"), 0);
  EXPECT_EQ(tervin_set_wan_config_json(h, "{}"), 0);
  EXPECT_EQ(read_file(identity_file), stored);

  // In use: saved, the endpoint stays.
  h->shared_host->client_uses.fetch_add(1);
  EXPECT_EQ(tervin_set_wan_config_json(h, R"({"direct_only_no_relay":true})"), 0);
  EXPECT_TRUE(settings_snapshot(*h).wan_config.direct_only_no_relay);
  EXPECT_NE(read_file(identity_file), stored);
  EXPECT_EQ(closed.wait_for(300ms), std::future_status::timeout);
  h->shared_host->client_uses.fetch_sub(1);

  // Unused: closed in the background.
  EXPECT_EQ(tervin_set_wan_config_json(h, "{}"), 0);
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(settings_snapshot(*h).wan_config.direct_only_no_relay);
  EXPECT_FALSE(h->shared_host->endpoint_slot.lock()->has_value());

  h->settings->poison_for_testing();
  EXPECT_EQ(tervin_set_wan_config_json(h, R"({"direct_only_no_relay":true})"), -4);
  tervin_runtime_destroy(h);
}

TEST(NetworkChange, DebounceTable) {
  struct Case {
    std::uint64_t last, now;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, false},           {0, 399, false},         {0, 400, true},
      {10'000, 10'399, false}, {10'000, 10'400, true},  {10'000, 9'000, false},  // clock set back
      {10'000, 10'000, false}, {10'000, 99'999, true},
  };
  for (const auto& c : cases) {
    std::atomic<std::uint64_t> last{c.last};
    EXPECT_EQ(accept_network_change(last, c.now), c.accepted) << c.last << " " << c.now;
    EXPECT_EQ(last.load(), c.accepted ? c.now : c.last);
  }
  EXPECT_GT(wall_clock_ms(), 1'600'000'000'000u);
}

class ProbingEndpoint : public FakeEndpoint {
 public:
  void network_changed() override { ++told; }
  asio::awaitable<wan::StunObservation> stun_pre_probe() override {
    wan::StunObservation o;
    if (answer) o.external_addrs.push_back(*answer);
    ++probes;
    co_return o;
  }
  std::atomic<int> told{0};
  std::atomic<int> probes{0};
  std::optional<asio::ip::udp::endpoint> answer;
};

TEST(NetworkChange, InUseEndpointIsToldAndReprobedUnusedOneIsClosed) {
  auto cell = std::make_shared<SharedHostCell>();
  const asio::ip::udp::endpoint first(asio::ip::make_address("198.51.100.7"), 4000);
  const asio::ip::udp::endpoint second(asio::ip::make_address("198.51.100.8"), 4001);
  auto ep = std::make_shared<ProbingEndpoint>();
  wan::StunObservation stored;
  stored.external_addrs.push_back(first);
  *cell->endpoint_slot.lock() = EndpointRecord{ep, stored};
  auto stored_addrs = [&] { return (*cell->endpoint_slot.lock())->pre_probe.external_addrs; };
  auto wait_probes = [&](int n) {
    for (int i = 0; i < 2000 && ep->probes.load() < n; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);  // the slot update follows the probe
  };

  // A host registered, no bound endpoint: the time is taken, nothing else.
  auto empty = std::make_shared<SharedHostCell>();
  empty->host_registrations = 1;
  EXPECT_EQ(notify_network_change(empty, 1'000), NetworkChangeAction::Nothing);
  EXPECT_EQ(empty->last_network_change_ms.load(), 1'000u);

  cell->host_registrations = 1;
  EXPECT_EQ(notify_network_change(cell, 1'000), NetworkChangeAction::Reprobe);
  EXPECT_EQ(notify_network_change(cell, 1'399), NetworkChangeAction::Dropped);
  wait_probes(1);
  EXPECT_EQ(ep->told.load(), 1);
  EXPECT_EQ(stored_addrs(), std::vector<asio::ip::udp::endpoint>{first});  // no answer: kept

  ep->answer = second;
  cell->host_registrations = 0;
  cell->client_uses = 1;
  EXPECT_EQ(notify_network_change(cell, 1'400), NetworkChangeAction::Reprobe);
  wait_probes(2);
  for (int i = 0; i < 2000 && stored_addrs().front() != second; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ep->told.load(), 2);
  EXPECT_EQ(stored_addrs(), std::vector<asio::ip::udp::endpoint>{second});

  cell->client_uses = 0;
  auto closed = ep->done.get_future();
  EXPECT_EQ(notify_network_change(cell, 2'000), NetworkChangeAction::Shutdown);
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(cell->endpoint_slot.lock()->has_value());

  // Through the export: a NULL handle is ignored; a notice debounces for the handle.
  tervin_notify_network_change(nullptr);
  TempDir dir;
  RuntimeHandle* h = tervin_runtime_create_with_dir("t", dir.path().c_str());
  ASSERT_NE(h, nullptr);
  tervin_notify_network_change(h);
  const auto taken = h->shared_host->last_network_change_ms.load();
  EXPECT_GT(taken, 0u);
  tervin_notify_network_change(h);
  EXPECT_EQ(h->shared_host->last_network_change_ms.load(), taken);
  tervin_runtime_destroy(h);
}

TEST(NetworkSettings, EndpointKeyIgnoresTheServiceUrlAndSurroundingSpace) {
  wan::WanConfig a;
  a.coord_url = "https://c1.test";
  a.relay_url = "https://r.test";
  a.relay_auth_token = "t";
  wan::WanConfig b = a;
  b.coord_url = "https://c2.test";
  b.relay_url = " https://r.test\n";
  b.relay_auth_token = " t ";
  EXPECT_EQ(wan::normalize_wan_preferences(a), wan::normalize_wan_preferences(b));
  for (auto change : {+[](wan::WanConfig& c) { c.relay_url = "https://r2.test"; },
                      +[](wan::WanConfig& c) { c.relay_auth_token = "u"; },
                      +[](wan::WanConfig& c) { c.enable_public_fallback = true; },
                      +[](wan::WanConfig& c) { c.allow_insecure_tls = true; },
                      +[](wan::WanConfig& c) { c.direct_only_no_relay = true; }}) {
    wan::WanConfig c = a;
    change(c);
    EXPECT_NE(wan::normalize_wan_preferences(a), wan::normalize_wan_preferences(c));
  }
}

}  // namespace
}  // namespace tervin::ffi
