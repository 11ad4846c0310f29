#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

#include "http/http_fixture.h"
#include "support/loopback.h"
#include "wan/https_url.h"
#include "wan/net_errors.h"
#include "wan/network_settings.h"
#include "wan/origin_ca.h"
#include "wan/server_trust.h"

namespace tervin::wan {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::CoordTestServer;
using testing::ScriptedReply;
using testing::pki;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { set_builtin_origin_ca_for_testing(pki().origin.cert_pem); }
  void TearDown() override { set_builtin_origin_ca_for_testing(""); }
  testing::TestHttpsRoots roots_;

  static HttpOutcome send(const HttpClient& c, HttpRequest r) { return testing::run_on_runtime(c.send(std::move(r))); }
  static HttpClientSettings quick() {
    HttpClientSettings s;
    s.user_agent = "Quenlor/0.8.0";
    s.total_timeout = 20s;
    s.connect_timeout = 10s;
    return s;
  }
};

// A loopback port with nothing listening.
std::uint16_t closed_port() { return testing::closed_tcp_port(); }

TEST_F(HttpClientTest, GetAndPostCarryHeadersBodyAndNoRedirect) {
  CoordTestServer srv(pki().roots_leaf);
  HttpClient client(quick());
  auto get = send(client, {"GET", srv.url() + "/health", {{"X-Sorla-Client", "abc"}}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(get));
  EXPECT_EQ(std::get<HttpResponse>(get).status, 200);
  EXPECT_EQ(std::get<HttpResponse>(get).body, R"({"ok":true})");
  ASSERT_NE(std::get<HttpResponse>(get).header("CONTENT-type"), nullptr);

  auto post = send(client, {"POST", srv.url() + "/v1/resolve-batch", {{"Content-Type", "application/json"}},
                            std::string(R"({"queries":[]})")});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(post));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(*reqs[0].header("user-agent"), "Quenlor/0.8.0");
  EXPECT_EQ(*reqs[0].header("x-sorla-client"), "abc");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(*reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"queries":[]})");

  ScriptedReply moved;
  moved.status = 302;
  moved.headers = {{"Location", srv.url() + "/health"}};
  srv.script("/moved", moved);
  auto redirect = send(client, {"GET", srv.url() + "/moved", {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(redirect));
  EXPECT_EQ(std::get<HttpResponse>(redirect).status, 302);
  EXPECT_EQ(srv.request_count("/health"), 1u);  // the redirect was not followed
}

TEST_F(HttpClientTest, ManyRequestsAtOnce) {
  CoordTestServer srv(pki().roots_leaf);
  ScriptedReply slow;
  slow.body = "{}";
  slow.delay = 300ms;
  srv.script("/slow", slow);
  HttpClient client(quick());
  std::vector<std::future<HttpOutcome>> futures;
  for (int i = 0; i < 24; ++i) {
    futures.push_back(asio::co_spawn(async::runtime(), client.send({"GET", srv.url() + "/slow", {}, std::nullopt}),
                                     asio::use_future));
  }
  int ok = 0;
  for (auto& f : futures) {
    auto o = f.get();
    if (std::holds_alternative<HttpResponse>(o) && std::get<HttpResponse>(o).status == 200) ++ok;
  }
  EXPECT_EQ(ok, 24);
  EXPECT_EQ(srv.request_count("/slow"), 24u);
}

TEST_F(HttpClientTest, OriginCaIsAddedToTheDefaultRoots) {
  CoordTestServer by_default_root(pki().roots_leaf);
  CoordTestServer by_origin_ca(pki().origin_leaf);
  struct Case {
    bool trust_origin_ca;
    bool default_root_ok;
    bool origin_ok;
  } cases[] = {{false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    HttpClientSettings s = add_builtin_origin_ca(quick(), c.trust_origin_ca);
    HttpClient client(s);
    auto a = send(client, {"GET", by_default_root.url() + "/health", {}, std::nullopt});
    auto b = send(client, {"GET", by_origin_ca.url() + "/health", {}, std::nullopt});
    EXPECT_EQ(std::holds_alternative<HttpResponse>(a), c.default_root_ok) << c.trust_origin_ca;
    EXPECT_EQ(std::holds_alternative<HttpResponse>(b), c.origin_ok) << c.trust_origin_ca;
    if (auto* e = std::get_if<HttpError>(&b)) {
      EXPECT_TRUE(classify_network_error(*e).starts_with("TLS 握手或证书校验失败 (")) << classify_network_error(*e);
    }
  }
  // A client that does not trust the origin CA must not inherit it from an
  // earlier one (no shared store, connection or session).
  HttpClient plain(quick());
  EXPECT_TRUE(std::holds_alternative<HttpError>(send(plain, {"GET", by_origin_ca.url() + "/health", {}, std::nullopt})));
}

TEST_F(HttpClientTest, UntrustedServerRefusedUnlessVerificationIsOff) {
  CoordTestServer srv(pki().untrusted_leaf);
  auto refused = send(HttpClient(add_builtin_origin_ca(quick(), true)), {"GET", srv.url() + "/health", {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<HttpError>(refused));
  EXPECT_TRUE(std::get<HttpError>(refused).is_connect());
  EXPECT_EQ(srv.request_count("/"), 0u);

  HttpClientSettings insecure = quick();
  insecure.accept_invalid_certs = true;
  auto accepted = send(HttpClient(insecure), {"GET", srv.url() + "/health", {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(accepted));
  EXPECT_EQ(std::get<HttpResponse>(accepted).status, 200);
}

TEST_F(HttpClientTest, TotalLimitAbandonsADelayingServer) {
  CoordTestServer srv(pki().roots_leaf);
  ScriptedReply never;
  never.delay = 60s;
  srv.script("/health", never);
  HttpClientSettings s = quick();
  s.total_timeout = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto out = send(HttpClient(s), {"GET", srv.url() + "/health", {}, std::nullopt});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<HttpError>(out));
  const auto& e = std::get<HttpError>(out);
  EXPECT_TRUE(e.is_timeout());
  EXPECT_TRUE(classify_network_error(e).starts_with("连接或响应超时 (operation timed out; ")) << classify_network_error(e);
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(srv.wait_for_abandoned(1, 30s));
}

TEST_F(HttpClientTest, StallInTheBodyIsABodyErrorAfterTheStatus) {
  CoordTestServer srv(pki().roots_leaf);
  ScriptedReply stall;
  stall.action = ScriptedReply::Action::StallAfterHead;
  stall.body = R"({"found":true,"device_id":"x"})";
  stall.delay = 60s;
  srv.script("/v1/resolve/", stall);
  HttpClientSettings s = quick();
  s.total_timeout = 1500ms;
  auto out = send(HttpClient(s), {"GET", srv.url() + "/v1/resolve/123456789", {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(out));
  const auto& r = std::get<HttpResponse>(out);
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.body_error.has_value());
  EXPECT_TRUE(r.body_error->is_timeout());
  EXPECT_EQ(r.body_error->display(), "error decoding response body");
}

TEST_F(HttpClientTest, OversizedBodyIsABodyError) {
  CoordTestServer srv(pki().roots_leaf);
  ScriptedReply huge;
  huge.body.assign(kMaxResponseBody + 1, 'x');
  srv.script("/huge", huge);
  auto out = send(HttpClient(quick()), {"GET", srv.url() + "/huge", {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(out));
  const auto& r = std::get<HttpResponse>(out);
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.body_error.has_value());
  EXPECT_EQ(r.body_error->causes(), std::vector<std::string>{"response body too large"});
}

TEST_F(HttpClientTest, RealFailuresFallIntoTheirClasses) {
  CoordTestServer srv(pki().roots_leaf);
  ScriptedReply reset;
  reset.action = ScriptedReply::Action::Reset;
  srv.script("/reset", reset);
  ScriptedReply close;
  close.action = ScriptedReply::Action::Close;
  srv.script("/close", close);
  CoordTestServer untrusted(pki().untrusted_leaf);
  const std::string refused_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/health";
  struct Case {
    std::string url;
    std::string category;
  } cases[] = {
      {refused_url, "无法建立网络连接 ("},
      {srv.url() + "/reset", "连接被中断或重置 ("},
      {srv.url() + "/close", "连接被中断或重置 ("},
      {untrusted.url() + "/health", "TLS 握手或证书校验失败 ("},
  };
  HttpClient client(quick());
  for (const auto& c : cases) {
    auto out = send(client, {"GET", c.url, {}, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<HttpError>(out)) << c.url;
    std::string text = classify_network_error(std::get<HttpError>(out));
    EXPECT_TRUE(text.starts_with(c.category)) << c.url << " -> " << text;
    EXPECT_TRUE(text.ends_with("[error sending request for url (" + c.url + ")]")) << text;
  }
}

TEST_F(HttpClientTest, CancellingFreesTheTransferWithoutALateCallback) {
  CoordTestServer srv(pki().roots_leaf);
  ScriptedReply never;
  never.delay = 120s;
  srv.script("/hang", never);
  HttpClient client(quick());

  // Cancelled by the losing side of a race inside a coroutine.
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    // A named request: g++ 12 mishandles brace-built temporaries inside co_await.
    HttpRequest req{"GET", srv.url() + "/hang", {}, std::nullopt};
    auto r = co_await (client.send(std::move(req)) || t.async_wait(asio::use_awaitable));
    co_return std::holds_alternative<std::monostate>(r);  // the timer won
  };
  EXPECT_TRUE(testing::run_on_runtime(race()));
  EXPECT_TRUE(srv.wait_for_abandoned(1, 30s));

  // Cancelled through a slot; the handler runs exactly once, with Cancelled.
  std::atomic<int> calls{0};
  std::promise<HttpErrorKind> kind;
  asio::cancellation_signal signal;
  client.async_send({"GET", srv.url() + "/hang", {}, std::nullopt},
                    asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(async::runtime(), [&](HttpOutcome o) {
                      if (calls++ == 0) {
                        kind.set_value(std::holds_alternative<HttpError>(o) ? std::get<HttpError>(o).kind()
                                                                            : HttpErrorKind::Other);
                      }
                    })));
  ASSERT_TRUE(srv.wait_for_requests(2, 30s));
  asio::post(async::runtime(), [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(kind.get_future().get(), HttpErrorKind::Cancelled);
  EXPECT_TRUE(srv.wait_for_abandoned(2, 30s));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (http_transfers_alive() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(http_transfers_alive(), 0u);
  // A completed request afterwards proves the curl thread went on; the
  // cancelled handler still ran only once.
  auto after = send(client, {"GET", srv.url() + "/health", {}, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(after));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsUsedAndItsCredentialsNeverShown) {
  CoordTestServer srv(pki().roots_leaf);
  const std::string proxy_port = std::to_string(closed_port());
  for (std::string proxy : {"http://alice:s3cret@127.0.0.1:" + proxy_port, "alice:s3cret@127.0.0.1:" + proxy_port}) {
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    auto out = send(HttpClient(quick()), {"GET", srv.url() + "/health", {}, std::nullopt});
    unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(std::holds_alternative<HttpError>(out)) << proxy;  // the dead proxy was used
    std::string text = classify_network_error(std::get<HttpError>(out));
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
  EXPECT_EQ(srv.request_count("/"), 0u);
}

TEST(HttpErrorText, ProxySelectionAndRedaction) {
  EnvLookup env = [](const char* n) -> std::optional<std::string> {
    std::string k(n);
    if (k == "HTTPS_PROXY") return "  ";
    if (k == "ALL_PROXY") return "socks5h://u:p@10.0.0.1:1080";
    if (k == "http_proxy") return "http://proxy:3128";
    if (k == "no_proxy") return "localhost,.lan";
    return std::nullopt;
  };
  auto https = proxy_from_environment("https://example.test/x", env);
  EXPECT_EQ(https.proxy, "socks5h://u:p@10.0.0.1:1080");  // blank HTTPS_PROXY counts as unset
  EXPECT_EQ(https.no_proxy, "localhost,.lan");
  EXPECT_EQ(proxy_from_environment("http://example.test/x", env).proxy, "http://proxy:3128");

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pass@proxy:3128", "http://proxy:3128"},
      {"user:pass@proxy:3128", "proxy:3128"},
      {"user@proxy:3128/", "proxy:3128/"},
      {"http://user:pa/ss@proxy:3128", "http://proxy:3128"},
      {"socks5://a@b:c@host:1", "socks5://host:1"},
      {"proxy:3128", "proxy:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_proxy_userinfo(c.in), c.out) << c.in;
}

TEST(HttpErrorText, CurlFailuresMapToEveryClass) {
  const std::string url = "https://203.0.113.10/v1/resolve/123456789";
  struct Case {
    int code;
    const char* buf;
    long os_errno;
    const char* category;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 8001 milliseconds", 0, "连接或响应超时"},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: coord.example", 0, "DNS 解析失败"},
      {CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: proxy.example", 0, "DNS 解析失败"},
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate", 0,
       "TLS 握手或证书校验失败"},
      {CURLE_SSL_CONNECT_ERROR, "", 0, "TLS 握手或证书校验失败"},
      {CURLE_RECV_ERROR, "OpenSSL SSL_read: Connection reset by peer, errno 104", 104, "连接被中断或重置"},
      {CURLE_SEND_ERROR, "Send failure: Broken pipe", 32, "连接被中断或重置"},
      {CURLE_GOT_NOTHING, "Empty reply from server", 0, "连接被中断或重置"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to 203.0.113.10 port 443 after 3 ms: Couldn't connect to server", 111,
       "无法建立网络连接"},
      {CURLE_SEND_ERROR, "Failed sending data to the peer", 0, "网络请求发送异常"},
      {CURLE_OUT_OF_MEMORY, "", 0, "网络异常"},
  };
  for (const auto& c : cases) {
    HttpError e = http_error_from_curl(c.code, c.buf, c.os_errno, url, false);
    std::string text = classify_network_error(e);
    EXPECT_TRUE(text.starts_with(std::string(c.category) + " (")) << c.code << ": " << text;
    EXPECT_TRUE(text.ends_with(" [error sending request for url (" + url + ")]")) << text;
  }
  // The retry rule reads these flags.
  EXPECT_TRUE(http_error_from_curl(CURLE_COULDNT_CONNECT, "", 111, url, false).is_connect());
  EXPECT_TRUE(http_error_from_curl(CURLE_OPERATION_TIMEDOUT, "", 0, url, false).is_timeout());
  EXPECT_FALSE(http_error_from_curl(CURLE_RECV_ERROR, "", 104, url, false).is_connect());
  HttpError body = http_error_from_curl(CURLE_OPERATION_TIMEDOUT, "", 0, url, true);
  EXPECT_EQ(body.kind(), HttpErrorKind::Body);
  EXPECT_TRUE(body.is_timeout());
}

TEST(HttpErrorText, CauseChainShape) {
  EXPECT_EQ(classify_network_error(HttpError(HttpErrorKind::Other, "boom")), "网络异常: boom");
  EXPECT_EQ(classify_network_error(HttpError(HttpErrorKind::Connect, "own", {"a", "", "a", "B"})),
            "无法建立网络连接 (a; B) [own]");
  // Matching is case-insensitive; the listed texts keep their case.
  EXPECT_EQ(classify_network_error(HttpError(HttpErrorKind::Request, "own", {"TLS Alert"})),
            "TLS 握手或证书校验失败 (TLS Alert) [own]");
  EXPECT_EQ(classify_network_error(HttpError(HttpErrorKind::Request, "own", {"write failed"})),
            "网络请求发送异常 (write failed) [own]");
}

TEST(HttpErrorText, CoordStatusesAndReasonPhrases) {
  struct Case {
    std::uint16_t status;
    bool ok;
    ErrorKind kind;
    const char* display;
  } cases[] = {
      {200, true, ErrorKind::Message, ""},
      {204, true, ErrorKind::Message, ""},
      {401, false, ErrorKind::Message, "设备代码不存在或访问密码错误"},
      {404, false, ErrorKind::Message, "设备代码不存在或访问密码错误"},
      {403, false, ErrorKind::Wan, "WAN / P2P error: 寻址服务访问被拦截 (HTTP 403)，请检查网络/代理或稍后重试"},
      {426, false, ErrorKind::StaticMessage, "host_update_required"},
      {429, false, ErrorKind::Message, "尝试次数过多，请稍后再试"},
      {302, false, ErrorKind::Wan, "WAN / P2P error: 寻址服务返回 HTTP 302"},
      {418, false, ErrorKind::Wan, "WAN / P2P error: 寻址服务返回 HTTP 418"},
      {500, false, ErrorKind::Wan, "WAN / P2P error: 寻址服务返回 HTTP 500"},
  };
  for (const auto& c : cases) {
    auto r = coord_error_message(c.status);
    ASSERT_EQ(r.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), c.kind) << c.status;
      EXPECT_EQ(r.error().display(), c.display) << c.status;
    }
  }
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(HttpClientSettingsTest, TheTwoAddressingClients) {
  auto n = http_client_settings(false, true);
  auto v4 = http_client_v4_settings(true, false);
  EXPECT_EQ(n.user_agent, "Quenlor/0.8.0");
  EXPECT_EQ(n.total_timeout, 12s);
  EXPECT_EQ(n.connect_timeout, 8s);
  EXPECT_FALSE(n.ipv4_only);
  EXPECT_TRUE(n.trust_origin_ca);
  EXPECT_FALSE(n.accept_invalid_certs);
  EXPECT_EQ(v4.user_agent, "Quenlor/0.8.0");
  EXPECT_EQ(v4.total_timeout, 10s);
  EXPECT_EQ(v4.connect_timeout, 6s);
  EXPECT_TRUE(v4.ipv4_only);
  EXPECT_FALSE(v4.trust_origin_ca);
  EXPECT_TRUE(v4.accept_invalid_certs);
}

TEST(OriginCa, BuiltInCertificateIsAValidP384Ca) {
  set_builtin_origin_ca_for_testing("");
  auto roots = builtin_origin_ca_roots();
  ASSERT_TRUE(roots.has_value());
  ASSERT_EQ(roots->size(), 1u);
  auto item = read_pem_items(builtin_origin_ca_pem());
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->label, "CERTIFICATE");
  EXPECT_EQ(item->der, (*roots)[0]);
  EXPECT_FALSE(read_pem_items("no pem here").has_value());

  set_builtin_origin_ca_for_testing("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(builtin_origin_ca_roots().has_value());
  auto broken = build_http_client(false, true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "WAN / P2P error: http client init failed: valid Quenlor IP CA");
  EXPECT_TRUE(build_http_client(false, false).has_value());
  set_builtin_origin_ca_for_testing("");
}

TEST(BuiltinServers, IpServerAndRedactionTables) {
  const std::vector<std::string> builtin = {"https://203.0.113.10", "https://[2001:db8::7]:8443/relay"};
  struct Case {
    const char* url;
    bool builtin;
  } cases[] = {
      {"https://203.0.113.10", true},
      {"https://203.0.113.10/", true},
      {"https://203.0.113.10:443/v1", true},
      {"https://203.0.113.10:8443", false},
      {"http://203.0.113.10", false},
      {"https://coord.example", false},
      {"https://[2001:db8::7]:8443", true},
      {"https://[2001:db8::7]", false},
      {"https://203.0.113.11", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_ip_server_among(c.url, builtin), c.builtin) << c.url;
  EXPECT_FALSE(is_builtin_ip_server_among("https://203.0.113.10", {"::bad::", "https://x.example"}));

  // Against the build's own endpoints.
  const Endpoints& e = builtin_endpoints();
  ASSERT_TRUE(parse_https_url(e.coord_url).has_value());
  EXPECT_EQ(is_builtin_ip_server(e.coord_url), parse_https_url(e.coord_url)->host_kind != UrlHostKind::Domain);
  EXPECT_FALSE(is_builtin_ip_server("http://" + parse_https_url(e.coord_url)->host));

  // Status texts hide the built-in hosts (every occurrence, bracketed IPv6 too).
  const Endpoints shown{"https://203.0.113.10", "https://[2001:db8::7]:8443", ""};
  EXPECT_EQ(redact_builtin_hosts("连接 203.0.113.10:443 失败, 203.0.113.10 无响应", shown),
            "连接 [Quenlor]:443 失败, [Quenlor] 无响应");
  EXPECT_EQ(redact_builtin_hosts("relay [2001:db8::7]:8443 down", shown), "relay [Quenlor]:8443 down");
  EXPECT_EQ(redact_builtin_hosts("nothing here", shown), "nothing here");
  // A classified error text about the built-in server is shown redacted.
  HttpError err = http_error_from_curl(CURLE_COULDNT_CONNECT,
                                       "Failed to connect to 203.0.113.10 port 443 after 2 ms", 111,
                                       "https://203.0.113.10/v1/resolve/123456789", false);
  std::string text = redact_builtin_hosts(classify_network_error(err), shown);
  EXPECT_EQ(text.find("203.0.113.10"), std::string::npos) << text;
}

}  // namespace
}  // namespace tervin::wan
