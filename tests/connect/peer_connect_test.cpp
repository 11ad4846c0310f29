// The peer-to-peer path of the connect task against a real relay and the
// local addressing service, all on loopback: the shared client endpoint and
// its leases, the device-code connect through the relay with its texts and
// record, and the re-query of a stale ticket.
#include "connect/peer_connect.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "connect/p2p_host_fixture.h"
#include "connect/connect_task.h"
#include "ffi/flow_glue.h"
#include "host/host_test_support.h"
#include "http/http_fixture.h"
#include "identity/codes.h"
#include "servers/coord_server.h"
#include "transport/attempt_limiter.h"
#include "transport/handshake_text.h"
#include "vantel/fixture.h"
#include "wan/http_client.h"

namespace tervin::connect {
namespace {

using namespace host::testing;
using tervin::testing::CoordTestServer;
using tervin::testing::ScriptedReply;
using tervin::testing::pki;
using vantel::testing::LocalRelay;
using vantel::testing::local_settings;
using tervin::connect::testing::P2pHost;

class PeerConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { relay_.start(); }

  // A client device behind the runtime's cells, with a builder that binds
  // on loopback with the test relay and counts its builds.
  struct Client {
    Device device{"Client PC"};
    std::shared_ptr<ffi::SettingsCell> settings;
    std::shared_ptr<ffi::SharedHostCell> cell = std::make_shared<ffi::SharedHostCell>();
    std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
    EndpointBuilder build;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<std::vector<LeasePtr>> leases = std::make_shared<std::vector<LeasePtr>>();
    std::atomic<bool> current{true};
    ScratchDir inbox;

    Client(LocalRelay& relay, const std::string& coord_url) {
      device.id->wan_config.relay_url = relay.url;
      device.id->wan_config.coord_url = coord_url;
      settings = std::make_shared<ffi::SettingsCell>(identity::clone_device_identity(*device.id));
      build = [builds = builds, url = relay.url,
               ca = relay.pki.ca_der](identity::DeviceIdentity) -> asio::awaitable<Result<vantel::BuiltEndpoint>> {
        builds->fetch_add(1);
        auto ep = vantel::Endpoint::bind(local_settings(url, ca));
        if (!ep) co_return std::move(ep).error();
        co_return vantel::BuiltEndpoint{*ep, {}};
      };
    }
    ConnectInput inputs(std::string target, std::string code) {
      ConnectInput in;
      in.target = std::move(target);
      in.access_code = std::move(code);
      in.identity = ffi::identity_access(settings);
      in.is_current = [this] { return current.load(); };
      in.status = rec->status();
      in.install = [installer = rec->installer(), leases = leases](transport::StartedSession s, std::string t,
                                                                   std::string e, LeasePtr lease) {
        leases->push_back(std::move(lease));
        installer(std::move(s), std::move(t), std::move(e));
      };
      in.peer = shared_peer_paths(cell, settings, build);
      in.local = LocalFacts{[] { return std::vector<asio::ip::address_v4>{}; }, [] { return false; }};
      in.config.data_dir = inbox.path;
      return in;
    }
    std::vector<std::string> connect(ConnectInput in) {
      const auto before = rec->text_copy().size();
      run([](ConnectInput in) -> asio::awaitable<bool> {
        co_await connect_task(std::move(in));
        co_return true;
      }(std::move(in)));
      auto all = rec->text_copy();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    std::optional<identity::TrustedPeer> peer(const std::string& id) {
      auto g = settings->lock();
      auto it = g->trusted_peers.find(id);
      if (it == g->trusted_peers.end()) return std::nullopt;
      return it->second;
    }
  };

  void serve_code(const identity::TervinTicket& t) {
    auto link = identity::encode_ticket(t);
    ASSERT_TRUE(link);
    ScriptedReply r;
    r.body = R"({"found":true,"online":true,"device_code":"123456789","ticket":")" + *link + R"("})";
    srv_.script("/v1/resolve/", r);
  }

  tervin::testing::TestHttpsRoots roots_;
  LocalRelay relay_;
  CoordTestServer srv_{pki().roots_leaf};
};

TEST_F(PeerConnectTest, DeviceCodeThroughTheRelay) {
  P2pHost host(relay_);
  Client client(relay_, srv_.url());
  const auto ticket = host.ticket(relay_.url);
  serve_code(ticket);

  const auto started = std::chrono::steady_clock::now();
  auto texts = client.connect(client.inputs("123-456-789", "123456"));
  ASSERT_TRUE(client.rec->wait_sessions(1));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "正在连接寻址服务验证设备码 123 456 789...");
  EXPECT_EQ(texts[1], "正在初始化本机打洞组件并探测本地 NAT 公网映射...");
  EXPECT_EQ(texts[2], "正在通过加密中继节点寻呼远端主机...");
  EXPECT_TRUE(texts[3].starts_with("网络隧道已打通（加密中继 · ")) << texts[3];
  {
    std::lock_guard lk(client.rec->mu);
    const auto& ok = client.rec->install_texts[0].first;
    EXPECT_TRUE(ok.starts_with("connected to host: Host PC (")) << ok;
    EXPECT_TRUE(ok.ends_with("ms)")) << ok;
  }
  EXPECT_LT(took, std::chrono::seconds(10));
  // The record of a race ending: code text, the ticket, its relay.
  auto rec = client.peer(host.device.id->device_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->device_code, "123456789");
  EXPECT_EQ(rec->last_ticket, *identity::encode_ticket(ticket));
  EXPECT_EQ(rec->last_relay_url, relay_.url);
  EXPECT_EQ(rec->cert_fingerprint, host.device.id->cert_fingerprint);
  // The session holds the endpoint.
  EXPECT_EQ(client.cell->client_uses.load(), 1u);
  ASSERT_EQ(client.leases->size(), 1u);
  EXPECT_TRUE(client.leases->front());

  // Again with the endpoint live: no preparation text, no new endpoint.
  auto again = client.connect(client.inputs("123456789", "123456"));
  ASSERT_TRUE(client.rec->wait_sessions(2));
  ASSERT_EQ(again.size(), 3u) << ::testing::PrintToString(again);
  EXPECT_EQ(again[1], "正在通过加密中继节点寻呼远端主机...");
  EXPECT_EQ(client.builds->load(), 1);
  client.leases->clear();
  EXPECT_EQ(client.cell->client_uses.load(), 0u);
}

TEST_F(PeerConnectTest, WrongAccessCodeOverTheRelayIsFinal) {
  P2pHost host(relay_);
  Client client(relay_, srv_.url());
  serve_code(host.ticket(relay_.url));
  auto texts = client.connect(client.inputs("123456789", "999999"));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "connect failed: 设备代码不存在或访问密码错误");
  for (const auto& t : texts) EXPECT_EQ(t.find("第 2 次"), std::string::npos) << t;
  EXPECT_EQ(srv_.request_count("/v1/resolve-endpoint/"), 0u);
}

// A newer attempt starting while this one runs its handshake: nothing more
// is shown, the finished session is closed instead of installed, no record
// is written and the endpoint's lease goes back.
TEST_F(PeerConnectTest, SupersededDuringTheHandshakeIsSilent) {
  P2pHost host(relay_);
  Client client(relay_, srv_.url());
  serve_code(host.ticket(relay_.url));
  auto in = client.inputs("123456789", "123456");
  in.status = [st = client.rec->status(), &client](std::string_view t) {
    st(t);
    if (t.starts_with("网络隧道已打通")) client.current = false;
  };
  auto texts = client.connect(std::move(in));
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with("网络隧道已打通")) << ::testing::PrintToString(texts);
  std::lock_guard lk(client.rec->mu);
  EXPECT_TRUE(client.rec->sessions.empty());
  EXPECT_FALSE(client.peer(host.device.id->device_id));
  EXPECT_EQ(client.cell->client_uses.load(), 0u);
}

TEST_F(PeerConnectTest, EnsureClientEndpointSharesAndReplaces) {
  Client client(relay_, "");
  // Two callers on an empty cell: one build, two leases.
  auto both = vantel::testing::run([](Client& c) -> asio::awaitable<std::pair<Result<EndpointAndLease>,
                                                                               Result<EndpointAndLease>>> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (ensure_client_endpoint(c.cell, c.settings, c.build) &&
                       ensure_client_endpoint(c.cell, c.settings, c.build));
    co_return std::pair<Result<EndpointAndLease>, Result<EndpointAndLease>>(std::move(std::get<0>(r)),
                                                                            std::move(std::get<1>(r)));
  }(client));
  ASSERT_TRUE(both.first && both.second);
  EXPECT_EQ(client.builds->load(), 1);
  EXPECT_EQ(both.first->endpoint.id(), both.second->endpoint.id());
  EXPECT_EQ(client.cell->client_uses.load(), 2u);
  const auto first_id = both.first->endpoint.id();
  auto first_ep = both.first->endpoint;

  // Relay settings changed while leases are alive: the same endpoint.
  {
    auto g = client.settings->lock();
    g->wan_config.relay_url = relay_.url + " ";
    g->wan_config.enable_public_fallback = !g->wan_config.enable_public_fallback;
  }
  auto kept = vantel::testing::run(ensure_client_endpoint(client.cell, client.settings, client.build));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->endpoint.id(), first_id);
  both.first->lease.reset();
  both.second->lease.reset();
  kept->lease.reset();
  EXPECT_EQ(client.cell->client_uses.load(), 0u);

  // Changed and unused: the old one is closed before the new one is built.
  auto fresh = vantel::testing::run(ensure_client_endpoint(client.cell, client.settings, client.build));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->endpoint.id(), first_id);
  EXPECT_TRUE(first_ep.is_closed());
  EXPECT_EQ(client.builds->load(), 2);
}

// A pasted ticket that fails leads to the re-query at the addressing
// service; the newer ticket is taken only for the same endpoint id, and only
// then is a second attempt made (on a rebuilt endpoint: nobody held the old
// one). Without relays of its own the client has no path at all here, so
// both attempts fail at once.
TEST_F(PeerConnectTest, FailedTicketIsReQueried) {
  P2pHost host(relay_);
  const auto stale = host.ticket(relay_.url);
  const std::string link = *identity::encode_ticket(stale);
  auto same = stale;
  same.device_name = "Host PC (moved)";
  same.cert_fingerprint = std::string(64, 'e');
  auto other = stale;
  other.endpoint_id = std::string(64, 'f');
  struct Case {
    const char* name;
    identity::TervinTicket reply;
    bool second;
  };
  const Case cases[] = {{"same host", same, true}, {"another host", other, false}};
  for (const auto& c : cases) {
    Client client(relay_, srv_.url());
    {
      auto g = client.settings->lock();
      g->wan_config.relay_url = "";
    }
    ScriptedReply r;
    r.body = R"({"found":true,"online":true,"ticket":")" + *identity::encode_ticket(c.reply) + R"("})";
    srv_.script("/v1/resolve-endpoint/", r);
    const auto before = srv_.request_count("/v1/resolve-endpoint/" + stale.endpoint_id);
    auto texts = client.connect(client.inputs(link, "123456"));
    EXPECT_EQ(srv_.request_count("/v1/resolve-endpoint/" + stale.endpoint_id) - before, 1u) << c.name;
    std::vector<std::string> expected{"正在解析跨网连接串并提取候选路由...",
                                      "正在初始化本机打洞组件并探测本地 NAT 公网映射...",
                                      "正在通过加密中继节点寻呼远端主机...",
                                      "原连接串可能已变更，正在向寻址服务查询最新地址..."};
    if (c.second) {
      expected.push_back("已获取最新在线地址，正在初始化第 2 次穿透重连...");
      expected.push_back("正在通过加密中继节点寻呼远端主机...");
    }
    ASSERT_EQ(texts.size(), expected.size() + 1) << c.name << ::testing::PrintToString(texts);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end() - 1), expected) << c.name;
    EXPECT_EQ(texts.back(),
              "connect failed: WAN / P2P error: peer-to-peer / relay connect failed: QUIC connect error: no relay and "
              "no direct address to try（无中继地址，候选直连IP=0）")
        << c.name;
    EXPECT_EQ(client.builds->load(), c.second ? 2 : 1) << c.name;
    EXPECT_EQ(client.cell->client_uses.load(), 0u);
  }
}

}  // namespace
}  // namespace tervin::connect
