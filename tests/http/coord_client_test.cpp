#include <gtest/gtest.h>

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "http/http_fixture.h"
#include "support/loopback.h"
#include "identity/device_identity.h"
#include "text/encoding.h"
#include "wan/coord_client.h"
#include "wan/coord_health.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::wan {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::CoordTestServer;
using testing::ScriptedReply;
using testing::pki;

constexpr const char* kOwnEndpoint = "abababababababababababababababababababababababababababababababab";

// An Ed25519 key of the test, standing in for the identity's endpoint key.
struct TestKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~TestKey() { EVP_PKEY_free(key); }
  std::array<std::uint8_t, 32> public_key() const {
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key, out.data(), &len);
    return out;
  }
  Result<std::array<std::uint8_t, 64>> sign(std::string_view msg) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return Result<std::array<std::uint8_t, 64>>(sig);
  }
};

ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::uint16_t closed_port() { return testing::closed_tcp_port(); }

class CoordClientTest : public ::testing::Test {
 protected:
  void TearDown() override { set_http_resolve_overrides_for_testing({}, {}); }
  testing::TestHttpsRoots roots_;

  CoordHostIdentity host(std::string code = "123456789") {
    CoordHostIdentity id;
    id.device_code = std::move(code);
    id.device_id = "dev-1";
    id.device_name = "书房电脑";
    id.endpoint_public_key = key_.public_key();
    id.sign = [this](std::string_view m) { return key_.sign(m); };
    return id;
  }

  Result<CoordRegisterResp> register_host(const std::string& url, std::optional<std::string> pin,
                                          CoordHostIdentity id) {
    return testing::run_on_runtime(coord_register(url, false, std::move(id), std::move(pin), "tervin://ticket"));
  }
  Result<CoordResolveResp> by_code(const std::string& url, std::string code, std::string pin) {
    return testing::run_on_runtime(resolve_device_code(kOwnEndpoint, url, std::move(code), std::move(pin), false));
  }

  CoordTestServer srv_{pki().roots_leaf};
  TestKey key_;
};

TEST(PinProof, DigitsTrimmingAndRefusals) {
  const std::string expected = "7f60852d85bd7785cd1be2866a95d9ed24cef1e31f787866ae3d60d6053836b6";
  EXPECT_EQ(make_pin_proof("123456789", "654321"), expected);
  EXPECT_EQ(make_pin_proof("123 456-789", " 654321\t"), expected);
  EXPECT_EQ(make_pin_proof("1234567890", "654321"), "");
  EXPECT_EQ(make_pin_proof("12345678", "654321"), "");
  EXPECT_EQ(make_pin_proof("123456789", "  "), "");
  EXPECT_EQ(coord_base("  https://c.example/base///  "), "https://c.example/base");
}

TEST_F(CoordClientTest, RegistrationSignsV1WithoutPinAndV2WithPin) {
  auto v1 = register_host(srv_.url() + "//", std::nullopt, host("111222333"));
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  EXPECT_TRUE(v1->ok);
  EXPECT_EQ(v1->assigned_code, "111222333");
  auto stored1 = srv_.registration("111222333");
  ASSERT_TRUE(stored1.has_value());
  EXPECT_EQ(stored1->signed_text_version, 1);
  EXPECT_EQ(stored1->pin_proof_hex, "");
  EXPECT_EQ(stored1->device_name, "书房电脑");

  auto v2 = register_host(srv_.url(), "654321", host("123456789"));
  ASSERT_TRUE(v2.has_value()) << v2.error().display();
  auto stored2 = srv_.registration("123456789");
  ASSERT_TRUE(stored2.has_value());
  EXPECT_EQ(stored2->signed_text_version, 2);
  EXPECT_EQ(stored2->pin_proof_hex, make_pin_proof("123456789", "654321"));

  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/register");
  EXPECT_EQ(*reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(*reqs[0].header("user-agent"), "Quenlor/0.8.0");

  // A signature the service cannot verify is refused with its status and body.
  CoordHostIdentity forged = host("999888777");
  forged.sign = [](std::string_view) { return Result<std::array<std::uint8_t, 64>>(std::array<std::uint8_t, 64>{}); };
  auto bad = register_host(srv_.url(), "654321", forged);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            R"(WAN / P2P error: coord register HTTP 401 Unauthorized: {"ok":false,"assigned_code":"","message":"invalid signature"})");
  EXPECT_FALSE(srv_.registration("999888777").has_value());

  // The device identity's own endpoint key signs the same way.
  identity::DeviceIdentity device;
  device.device_code = "444555666";
  device.device_id = "dev-2";
  device.device_name = "laptop";
  device.endpoint_key = identity::new_endpoint_key();
  auto own = testing::run_on_runtime(coord_register(srv_.url(), false, device, "112233", "tervin://t2"));
  ASSERT_TRUE(own.has_value()) << own.error().display();
  auto stored3 = srv_.registration("444555666");
  ASSERT_TRUE(stored3.has_value());
  EXPECT_EQ(stored3->endpoint_id, identity::endpoint_id_text(device));
  EXPECT_EQ(stored3->signed_text_version, 2);
}

TEST_F(CoordClientTest, RegistrationReplies) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
    bool ok;
  } cases[] = {
      {200, R"({"ok":false,"assigned_code":"","message":"busy"})", "", false},
      {200, R"({"ok":true,"assigned_code":"555666777","extra":1})", "", true},
      {200, R"({"ok":true})", "WAN / P2P error: coord register decode failed: error decoding response body: ", false},
      {200, R"({"ok":true,"ok":false,"assigned_code":"1"})",
       "WAN / P2P error: coord register decode failed: error decoding response body: ", false},
      {200, "not json", "WAN / P2P error: coord register decode failed: error decoding response body: ", false},
      {500, "\xff oops", "WAN / P2P error: coord register HTTP 500 Internal Server Error: \xef\xbf\xbd oops", false},
      {302, "", "WAN / P2P error: coord register HTTP 302 Found: ", false},
  };
  for (const auto& c : cases) {
    srv_.script("/v1/register", reply(c.status, c.body));
    auto r = register_host(srv_.url(), std::nullopt, host());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().display();
      EXPECT_EQ(r->ok, c.ok);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.body << " -> " << r.error().display();
    }
  }
  auto empty = register_host("  / ", std::nullopt, host());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "WAN / P2P error: coord_url is empty");
}

TEST_F(CoordClientTest, ResolveByCodeSendsBothHeadersAndChecksThePin) {
  ASSERT_TRUE(register_host(srv_.url(), "654321", host()).has_value());
  auto found = by_code(srv_.url() + "/", "123 456-789", " 654321 ");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->device_id, "dev-1");
  EXPECT_EQ(found->ticket, "tervin://ticket");
  auto last = srv_.requests().back();
  EXPECT_EQ(last.target, "/v1/resolve/123456789");
  EXPECT_EQ(*last.header("x-tervin-pin-proof"), make_pin_proof("123456789", "654321"));
  EXPECT_EQ(*last.header("x-sorla-client"), kOwnEndpoint);

  auto wrong = by_code(srv_.url(), "123456789", "000000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Message);
  EXPECT_EQ(wrong.error().display(), "设备代码不存在或访问密码错误");

  // Refused before any request.
  const std::size_t before = srv_.requests().size();
  for (auto [code, pin] : {std::pair{"1234567890", "654321"}, std::pair{"123456789", ""}}) {
    auto r = by_code(srv_.url(), code, pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "设备代码不存在或访问密码错误");
  }
  auto no_base = by_code(" ", "123456789", "654321");
  ASSERT_FALSE(no_base.has_value());
  EXPECT_EQ(no_base.error().display(), "WAN / P2P error: 未配置设备码寻址服务器地址 (coord_url)");
  EXPECT_EQ(srv_.requests().size(), before);
}

TEST_F(CoordClientTest, LookupStatusesAndBodiesMapToTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string display;
  } cases[] = {
      {401, "{}", "设备代码不存在或访问密码错误"},
      {404, "{}", "设备代码不存在或访问密码错误"},
      {403, "{}", "WAN / P2P error: 寻址服务访问被拦截 (HTTP 403)，请检查网络/代理或稍后重试"},
      {426, "{}", "host_update_required"},
      {429, "{}", "尝试次数过多，请稍后再试"},
      {500, "{}", "WAN / P2P error: 寻址服务返回 HTTP 500"},
      {302, "", "WAN / P2P error: 寻址服务返回 HTTP 302"},
      {200, R"({"found":false})", "设备代码不存在或访问密码错误"},
      {200, "{oops", "WAN / P2P error: 解析寻址响应失败: error decoding response body: "},
      {200, R"({"found":true,"device_id":"a","device_id":"b"})",
       "WAN / P2P error: 解析寻址响应失败: error decoding response body: "},
      {200, R"({"device_id":"a"})", "WAN / P2P error: 解析寻址响应失败: error decoding response body: "},
  };
  for (const auto& c : cases) {
    srv_.script("/v1/resolve/", reply(c.status, c.body));
    auto r = by_code(srv_.url(), "123456789", "654321");
    ASSERT_FALSE(r.has_value()) << c.status << " " << c.body;
    EXPECT_TRUE(r.error().display().starts_with(c.display)) << c.status << " " << c.body << " -> " << r.error().display();
  }
  EXPECT_EQ(srv_.request_count("/v1/resolve/"), std::size(cases));  // no retries, no redirects followed
  EXPECT_EQ(srv_.request_count("/health"), 0u);

  // A found record with online false, a null error and unknown keys is a success.
  srv_.script("/v1/resolve/", reply(200, R"({"found":true,"online":false,"error":null,"new_key":[1]})"));
  auto ok = by_code(srv_.url(), "123456789", "654321");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_FALSE(ok->online);
  EXPECT_FALSE(ok->error.has_value());
}

TEST_F(CoordClientTest, ResolveByEndpointSendsOnlyTheClientHeader) {
  ASSERT_TRUE(register_host(srv_.url(), std::nullopt, host()).has_value());
  std::string id = text::hex_encode(std::span<const std::uint8_t>(key_.public_key()));
  std::string shouted = id;
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = testing::run_on_runtime(resolve_device_endpoint(kOwnEndpoint, srv_.url(), "  " + shouted + "\n", false));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->found);
  auto last = srv_.requests().back();
  EXPECT_EQ(last.target, "/v1/resolve-endpoint/" + id);
  EXPECT_EQ(*last.header("x-sorla-client"), kOwnEndpoint);
  EXPECT_EQ(last.header("x-tervin-pin-proof"), nullptr);

  auto unknown = testing::run_on_runtime(resolve_device_endpoint(kOwnEndpoint, srv_.url(), std::string(64, 'c'), false));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->found);  // returned to the caller, not an error

  const std::size_t before = srv_.requests().size();
  auto short_id = testing::run_on_runtime(resolve_device_endpoint(kOwnEndpoint, srv_.url(), "abc", false));
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().display(), "设备代码不存在或访问密码错误");
  EXPECT_EQ(srv_.requests().size(), before);
}

TEST_F(CoordClientTest, BatchSendsAtMost32AndTreatsFailureStatusAsEmpty) {
  ASSERT_TRUE(register_host(srv_.url(), "654321", host()).has_value());
  std::vector<CoordResolveQuery> queries;
  queries.push_back({"first", "", "123456789", make_pin_proof("123456789", "654321")});
  for (int i = 1; i < 40; ++i) queries.push_back({"q" + std::to_string(i), std::string(64, 'd'), "", ""});
  auto r = testing::run_on_runtime(coord_resolve_batch(srv_.url(), queries, false));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->size(), 32u);
  EXPECT_TRUE(r->at("first").found);
  EXPECT_EQ(r->at("first").device_name, "书房电脑");
  EXPECT_FALSE(r->at("q31").found);
  EXPECT_EQ(r->count("q32"), 0u);
  auto sent = nlohmann::ordered_json::parse(srv_.requests().back().body);
  ASSERT_EQ(sent["queries"].size(), 32u);
  EXPECT_EQ(sent["queries"][0].dump(),
            R"({"id":"first","endpoint_id":"","device_code":"123456789","pin_proof_hex":")" +
                make_pin_proof("123456789", "654321") + R"("})");

  srv_.script("/v1/resolve-batch", reply(503, "down"));
  auto down = testing::run_on_runtime(coord_resolve_batch(srv_.url(), queries, false));
  ASSERT_TRUE(down.has_value());
  EXPECT_TRUE(down->empty());

  srv_.script("/v1/resolve-batch",
              reply(200, R"({"items":[{"id":"a","found":true},{"id":"b"},{"id":"a","found":false,"online":true}]})"));
  auto dup = testing::run_on_runtime(coord_resolve_batch(srv_.url(), queries, false));
  ASSERT_TRUE(dup.has_value());
  ASSERT_EQ(dup->size(), 2u);
  EXPECT_FALSE(dup->at("a").found);  // the later item wins
  EXPECT_TRUE(dup->at("a").online);

  srv_.script("/v1/resolve-batch", reply(200, R"({"items":[{"found":true}]})"));
  auto bad = testing::run_on_runtime(coord_resolve_batch(srv_.url(), queries, false));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("WAN / P2P error: 解析批量寻址响应失败: error decoding response body: "))
      << bad.error().display();

  const std::size_t before = srv_.requests().size();
  auto none = testing::run_on_runtime(coord_resolve_batch("", {}, false));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(srv_.requests().size(), before);
}

TEST_F(CoordClientTest, Ipv4RetryFollowsOnlyAConnectFailure) {
  ASSERT_TRUE(register_host(srv_.url(), "654321", host()).has_value());
  const std::string port = std::to_string(srv_.port());
  // The name leads normal clients to ::1, where nothing listens on this port,
  // and the IPv4-only client to the service.
  set_http_resolve_overrides_for_testing({"coord.test:" + port + ":[::1]"}, {"coord.test:" + port + ":127.0.0.1"});
  const std::string named = "https://coord.test:" + port;
  auto retried = by_code(named, "123456789", "654321");
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  EXPECT_TRUE(retried->found);
  EXPECT_EQ(srv_.request_count("/v1/resolve/"), 1u);

  // A reply, even 500, is never retried.
  set_http_resolve_overrides_for_testing({}, {});
  srv_.script("/v1/resolve/", reply(500, "{}"));
  EXPECT_FALSE(by_code(srv_.url(), "123456789", "654321").has_value());
  EXPECT_EQ(srv_.request_count("/v1/resolve/"), 2u);

  // Both attempts fail: the two classifications side by side.
  const std::string dead = "https://[::1]:" + std::to_string(closed_port());
  auto both = by_code(dead, "123456789", "654321");
  ASSERT_FALSE(both.has_value());
  const std::string& text = both.error().display();
  EXPECT_TRUE(text.starts_with("WAN / P2P error: 查询寻址服务失败: 无法建立网络连接 (tcp connect error")) << text;
  EXPECT_NE(text.find("] (IPv4 回退失败: 无法建立网络连接 ("), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(")])")) << text;
}

TEST_F(CoordClientTest, TimeLimitsHoldAndATimeOutIsRetriedOnce) {
  ScriptedReply hang;
  hang.delay = 90s;
  srv_.script("/v1/resolve-endpoint/", hang);
  auto start = std::chrono::steady_clock::now();
  auto r = testing::run_on_runtime(resolve_device_endpoint(kOwnEndpoint, srv_.url(), std::string(64, 'e'), false));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().display();
  EXPECT_TRUE(text.starts_with("WAN / P2P error: 查询寻址服务失败: 连接或响应超时 (operation timed out; ")) << text;
  EXPECT_NE(text.find("(IPv4 回退失败: 连接或响应超时 (operation timed out; "), std::string::npos) << text;
  // 12 s for the first attempt, 10 s for the IPv4 one; far below the delay.
  EXPECT_GE(took, 21s);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(srv_.request_count("/v1/resolve-endpoint/"), 2u);
  EXPECT_TRUE(srv_.wait_for_abandoned(2, 30s));
}

TEST_F(CoordClientTest, PinProofsTravelOnlyOverVerifiedTls) {
  CoordTestServer untrusted(pki().untrusted_leaf);
  // The insecure switch is honoured where no proof is sent...
  auto by_endpoint =
      testing::run_on_runtime(resolve_device_endpoint(kOwnEndpoint, untrusted.url(), std::string(64, 'f'), true));
  ASSERT_TRUE(by_endpoint.has_value()) << by_endpoint.error().display();
  auto plain_batch = testing::run_on_runtime(
      coord_resolve_batch(untrusted.url(), {{"x", std::string(64, 'f'), "", ""}}, true));
  ASSERT_TRUE(plain_batch.has_value()) << plain_batch.error().display();
  const std::size_t seen = untrusted.requests().size();
  EXPECT_EQ(seen, 2u);
  // ...and ignored where a proof would go out.
  auto code = testing::run_on_runtime(resolve_device_code(kOwnEndpoint, untrusted.url(), "123456789", "654321", true));
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(code.error().display().starts_with("WAN / P2P error: 查询寻址服务失败: TLS 握手或证书校验失败 ("))
      << code.error().display();
  auto proof_batch = testing::run_on_runtime(coord_resolve_batch(
      untrusted.url(), {{"x", "", "123456789", make_pin_proof("123456789", "654321")}}, true));
  EXPECT_FALSE(proof_batch.has_value());
  auto reg = testing::run_on_runtime(coord_register(untrusted.url(), true, host(), "654321", "tervin://t"));
  EXPECT_FALSE(reg.has_value());
  EXPECT_EQ(untrusted.requests().size(), seen);
}

TEST_F(CoordClientTest, CancellingALookupAbandonsTheRequest) {
  ScriptedReply hang;
  hang.delay = 120s;
  srv_.script("/v1/resolve/", hang);
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    std::string url = srv_.url();
    auto r = co_await (resolve_device_code(kOwnEndpoint, url, "123456789", "654321", false) ||
                       t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(testing::run_on_runtime(race()));
  EXPECT_TRUE(srv_.wait_for_abandoned(1, 30s));
  EXPECT_EQ(srv_.request_count("/v1/resolve/"), 1u);  // no retry after the cancel
}

TEST_F(CoordClientTest, HealthCheckWantsABooleanOk) {
  struct Case {
    int status;
    std::string body;
    bool healthy;
  } cases[] = {
      {200, R"({"ok":true})", true},
      {200, R"({"ok":true,"version":"1.2"})", true},
      {200, R"({"ok":"true"})", false},
      {200, R"({"ok":false})", false},
      {200, R"({"status":"fine"})", false},
      {200, "ok", false},
      {200, R"({"ok":true,"ok":true})", false},
      {200, R"([true])", false},
      {503, R"({"ok":true})", false},
  };
  for (const auto& c : cases) {
    srv_.script("/health", reply(c.status, c.body));
    EXPECT_EQ(testing::run_on_runtime(coord_health_check(srv_.url())), c.healthy) << c.status << " " << c.body;
  }
  EXPECT_EQ(srv_.requests().back().header("user-agent"), nullptr);
  EXPECT_FALSE(testing::run_on_runtime(coord_health_check("https://127.0.0.1:" + std::to_string(closed_port()))));
  CoordTestServer untrusted(pki().untrusted_leaf);
  EXPECT_FALSE(testing::run_on_runtime(coord_health_check(untrusted.url())));
}

}  // namespace
}  // namespace tervin::wan
