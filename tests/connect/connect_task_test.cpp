#include "connect/connect_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <asio/steady_timer.hpp>

#include "async/task.h"
#include "host/host_tasks.h"
#include "host/host_test_support.h"
#include "http/http_fixture.h"
#include "identity/codes.h"
#include "quic/plain.h"
#include "servers/coord_server.h"
#include "wan/coord_client.h"
#include "wan/http_client.h"
#include "wan/address_rules.h"

namespace tervin::connect {
namespace {

using namespace host::testing;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using tervin::testing::CoordTestServer;
using tervin::testing::ScriptedReply;
using tervin::testing::pki;

const std::string kEndpointA(64, 'a');

ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Client {
  Device device{"Client PC"};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ScratchDir inbox;
  std::atomic<bool> current{true};
  std::optional<discovery::DiscoveredTable> table;
  std::string last_peer;

  // No built-in server: nothing leaves this machine.
  Client() { set_coord(""); }
  void set_coord(const std::string& url) {
    std::lock_guard lk(*device.mu);
    device.id->wan_config.coord_url = url;
    device.id->wan_config.relay_url = "https://relay.test.invalid";
  }
  void trust(identity::TrustedPeer p) {
    std::lock_guard lk(*device.mu);
    device.id->trusted_peers[p.device_id] = std::move(p);
  }
  ConnectInput inputs(std::string target, std::string code) {
    ConnectInput in;
    in.target = std::move(target);
    in.access_code = std::move(code);
    in.identity = device.access;
    in.is_current = [this] { return current.load(); };
    in.status = rec->status();
    auto installer = rec->installer();
    in.install = [installer](transport::StartedSession s, std::string t, std::string e, LeasePtr) {
      installer(std::move(s), std::move(t), std::move(e));
    };
    in.discovered = [this] { return table; };
    in.set_last_peer = [this](const std::string& id) { last_peer = id; };
    in.local = LocalFacts{[] { return std::vector<asio::ip::address_v4>{}; }, [] { return false; }};
    in.config.data_dir = inbox.path;
    return in;
  }
  std::vector<std::string> connect(ConnectInput in) {
    run([](ConnectInput in) -> asio::awaitable<bool> {
      co_await connect_task(std::move(in));
      co_return true;
    }(std::move(in)));
    return rec->text_copy();
  }
};

class ConnectTaskTest : public ::testing::Test {
 protected:
  tervin::testing::TestHttpsRoots roots_;
  CoordTestServer srv_{pki().roots_leaf};
};

// The device code goes to the addressing service with the PIN proof; its
// refusals end the attempt with their texts and no connect.
TEST_F(ConnectTaskTest, DeviceCodeLookupOutcomes) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool with_trusted;  // a trusted peer with an endpoint id and a stored ticket
    std::vector<std::string> tail;  // texts after the lookup text
    std::size_t endpoint_lookups;
  };
  const std::string cache = "寻址服务未命中，正在使用本地缓存地址尝试重连...";
  const std::string relay_tail = "（目标中继=https://relay.test.invalid/，候选直连IP=0）";
  const Case cases[] = {
      {"not found", 200, R"({"found":false})", false, {"connect failed: 设备代码不存在或访问密码错误"}, 0},
      {"wrong code", 403, R"({"error":"not_found"})", false, {}, 0},
      {"too many", 429, "{}", true, {"connect failed: 尝试次数过多，请稍后再试"}, 0},
      {"malformed", 200, "{oops", false, {}, 0},
      {"duplicate key", 200, R"({"found":true,"device_id":"a","device_id":"b"})", false, {}, 0},
      {"service down", 503, "down", true,
       {"正在通过已信任设备密钥获取 123 456 789 最新在线地址...", cache,
        "connect failed: WAN / P2P error: 连接超时：双方中继或直连 UDP 不可达" + relay_tail},
       1},
  };
  for (const auto& c : cases) {
    Client client;
    client.set_coord(srv_.url());
    if (c.with_trusted) {
      identity::TrustedPeer p;
      p.device_id = "host-9";
      p.device_name = "书房电脑";
      p.device_code = "123456789";
      p.endpoint_id = kEndpointA;
      client.trust(p);
    }
    srv_.clear_scripts();
    srv_.script("/v1/resolve/", reply(c.status, c.body));
    srv_.script("/v1/resolve-endpoint/", reply(503, "down"));
    const auto before = srv_.requests().size();
    const auto before_ep = srv_.request_count("/v1/resolve-endpoint/");
    auto texts = client.connect(client.inputs("123 456 789", "654321"));
    ASSERT_GE(texts.size(), 2u) << c.name;
    EXPECT_EQ(texts[0], "正在连接寻址服务验证设备码 123 456 789...") << c.name;
    if (!c.tail.empty()) {
      EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()), c.tail) << c.name << "\n" << [&] {
        std::string all;
        for (auto& t : texts) all += t + "\n";
        return all;
      }();
    } else {
      EXPECT_EQ(texts.size(), 2u) << c.name;
      EXPECT_TRUE(texts.back().starts_with("connect failed: ")) << c.name << ": " << texts.back();
    }
    // Exactly one failure text.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const auto& t) { return t.starts_with("connect failed"); }),
              1)
        << c.name;
    EXPECT_EQ(srv_.request_count("/v1/resolve-endpoint/") - before_ep, c.endpoint_lookups) << c.name;
    auto reqs = srv_.requests();
    ASSERT_GT(reqs.size(), before) << c.name;
    const auto& code_req = reqs[before];
    EXPECT_TRUE(code_req.target.starts_with("/v1/resolve/123456789")) << code_req.target;
    ASSERT_NE(code_req.header("x-tervin-pin-proof"), nullptr) << c.name;
    EXPECT_EQ(*code_req.header("x-tervin-pin-proof"), wan::make_pin_proof("123456789", "654321"));
    std::lock_guard lk(client.rec->mu);
    EXPECT_TRUE(client.rec->sessions.empty()) << c.name;
  }
}

TEST_F(ConnectTaskTest, DeviceCodeWithoutAccessCodeOrServiceMakesNoRequest) {
  Client client;
  client.set_coord(srv_.url());
  auto texts = client.connect(client.inputs("123456789", ""));
  EXPECT_EQ(texts, std::vector<std::string>{"connect failed: 设备代码不存在或访问密码错误"});
  Client unset;
  auto t2 = unset.connect(unset.inputs("123456789", "654321"));
  EXPECT_EQ(t2, std::vector<std::string>{"connect failed: 未配置 9 位设备码寻址服务地址：请在网络设置中配置协调服务地址，"
                                         "或直接粘贴跨网连接串"});
  EXPECT_EQ(srv_.requests().size(), 0u);
}

// A ticket for a host whose id is not a key, or bytes that are no ticket,
// end after the parsing text.
TEST_F(ConnectTaskTest, BadTicketsEndAfterTheParsingText) {
  identity::TervinTicket t;
  t.endpoint_id = "not-a-key";
  auto link = identity::encode_ticket(t);
  ASSERT_TRUE(link);
  for (const std::string& target : {std::string("tervin://%%%%"), *link}) {
    Client client;
    auto texts = client.connect(client.inputs(target, "123456"));
    ASSERT_EQ(texts.size(), 2u) << target;
    EXPECT_EQ(texts[0], "正在解析跨网连接串并提取候选路由...");
    EXPECT_TRUE(texts[1].starts_with("connect failed: WAN / P2P error: ")) << texts[1];
  }
}

// A host found only in the discovered table is reached on the LAN first.
TEST_F(ConnectTaskTest, LanFirstReachesADiscoveredHost) {
  LoopbackHost host;
  Client client;
  discovery::DiscoveredPeer peer;
  peer.device_id = host.device.id->device_id;
  peer.device_name = "Host PC";
  peer.addresses = {make_address("127.0.0.1")};
  peer.port = host.port;
  peer.device_code = "987654321";
  client.table = discovery::DiscoveredTable{{peer.device_id, peer}};
  auto texts = client.connect(client.inputs("987654321", "123456"));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "发现同局域网设备 Host PC (127.0.0.1)，正在建立局域网高速直连...");
  ASSERT_TRUE(client.rec->wait_sessions(1));
  {
    std::lock_guard lk(client.rec->mu);
    EXPECT_EQ(client.rec->install_texts[0].first, "connected to host: Host PC (局域网直连)");
  }
  EXPECT_EQ(client.last_peer, host.device.id->device_id);
  auto rec = client.device.peer(host.device.id->device_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->device_code, "987654321");
  EXPECT_EQ(rec->cert_fingerprint, host.device.id->cert_fingerprint);
  EXPECT_EQ(rec->last_lan_ip, "127.0.0.1");

  // A wrong access code there ends the attempt: no wide-area steps.
  Client wrong;
  wrong.table = client.table;
  wrong.set_coord(srv_.url());
  auto t2 = wrong.connect(wrong.inputs("987654321", "000000"));
  ASSERT_EQ(t2.size(), 2u);
  EXPECT_EQ(t2[1], "connect failed: 设备代码不存在或访问密码错误");
  EXPECT_EQ(srv_.requests().size(), 0u);
}

TEST_F(ConnectTaskTest, SilentLanHostFallsBackToTheWideArea) {
  asio::ip::udp::socket sock(async::runtime(), asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  Client client;
  discovery::DiscoveredPeer peer;
  peer.device_id = "host-x";
  peer.device_name = "Quiet";
  peer.addresses = {make_address("127.0.0.1")};
  peer.port = sock.local_endpoint().port();
  peer.device_code = "987654321";
  client.table = discovery::DiscoveredTable{{peer.device_id, peer}};
  const auto start = std::chrono::steady_clock::now();
  auto texts = client.connect(client.inputs("987654321", "123456"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "局域网直连未响应，正在自动切换跨网穿透通道...");
  EXPECT_TRUE(texts[2].starts_with("connect failed: 未配置 9 位设备码")) << texts[2];
  EXPECT_LT(took, 5s);
}

// Plain and stored addresses: the record the table asks for, and none for
// the stored-address ending.
TEST_F(ConnectTaskTest, PlainAndStoredAddressEndings) {
  LoopbackHost host;
  Client client;
  const std::string p = std::to_string(host.port);
  auto texts = client.connect(client.inputs("127.0.0.1:" + p, "123456"));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "正在向 127.0.0.1:" + p + " 发起 QUIC 加密握手与身份验证...");
  ASSERT_TRUE(client.rec->wait_sessions(1));
  auto rec = client.device.peer(host.device.id->device_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->last_ticket, "127.0.0.1:" + p);
  const auto stamp = rec->last_connected_ms;
  // A trusted peer with only a stored address is dialled there; nothing is
  // written.
  {
    std::lock_guard lk(*client.device.mu);
    client.device.id->trusted_peers[host.device.id->device_id].endpoint_id.clear();
  }
  auto t2 = client.connect(client.inputs(host.device.id->device_id, "123456"));
  ASSERT_EQ(t2.size(), 4u);
  EXPECT_EQ(t2[1], "正在查询已信任设备 Host PC 的最新在线地址...");
  EXPECT_EQ(t2[2], "正在解析历史直连地址 127.0.0.1:" + p + "...");
  EXPECT_EQ(t2[3], "正在向 127.0.0.1:" + p + " 发起 QUIC 加密握手与身份验证...");
  ASSERT_TRUE(client.rec->wait_sessions(2));
  {
    std::lock_guard lk(client.rec->mu);
    EXPECT_EQ(client.rec->install_texts[1].first, "connected to host: Host PC");
  }
  EXPECT_EQ(client.device.peer(host.device.id->device_id)->last_connected_ms, stamp);

  // Mode 1 refuses an overlay address; mode 2 refuses anything else.
  auto in1 = client.inputs("100.64.0.7:" + p, "123456");
  in1.mode = 1;
  auto t3 = client.connect(std::move(in1));
  EXPECT_EQ(t3.back(), "connect failed: WAN / P2P error: select Tailscale for this address");
  auto in2 = client.inputs("127.0.0.1:" + p, "123456");
  in2.mode = 2;
  auto t4 = client.connect(std::move(in2));
  EXPECT_EQ(t4.back(), "connect failed: WAN / P2P error: invalid tailscale address");
}

// Nothing of a superseded attempt reaches the user, and its session closes.
TEST_F(ConnectTaskTest, SupersededAttemptIsSilent) {
  LoopbackHost host;
  Client client;
  client.current = false;
  auto texts = client.connect(client.inputs("127.0.0.1:" + std::to_string(host.port), "123456"));
  EXPECT_TRUE(texts.empty());
  std::lock_guard lk(client.rec->mu);
  EXPECT_TRUE(client.rec->sessions.empty());
  EXPECT_FALSE(client.device.peer(host.device.id->device_id));
}

// A QUIC host that completes the transport handshake but never answers the
// session handshake.
struct SilentHost {
  Device device{"Silent PC"};
  quic::Endpoint endpoint;
  std::uint16_t port = 0;
  SilentHost() {
    auto ep = quic::bind_quic_endpoint(device.server_identity(), {make_address("127.0.0.1"), 0});
    if (!ep) throw std::runtime_error(ep.error().display());
    endpoint = *ep;
    port = endpoint.local_endpoint().port();
    task = async::spawn(hold(endpoint));
  }
  ~SilentHost() { endpoint.close(0, "host stopped"); }
  static asio::awaitable<void> hold(quic::Endpoint ep) {
    std::vector<quic::Connection> held;
    while (auto incoming = co_await ep.accept()) {
      auto c = co_await incoming->accept();
      if (c) held.push_back(std::move(*c));
    }
  }
  async::Task<void> task;
};

// The flow's limits seen through its limit seam: every limit it arms is
// recorded; those listed in `pass` pass at once, the others never do.
struct Limits {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> armed;
  std::vector<std::chrono::milliseconds> pass;
  LimitWait wait() {
    return [this](std::chrono::milliseconds limit) -> asio::awaitable<void> {
      bool passes;
      {
        std::lock_guard lk(mu);
        armed.push_back(limit);
        passes = std::find(pass.begin(), pass.end(), limit) != pass.end();
      }
      if (passes) co_return;
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      co_await never.async_wait(asio::use_awaitable);
    };
  }
};

// When the first attempt fails, the second attempt runs only for a failed
// direct handshake, a live endpoint or a fresh address, under its 22 s
// limit; a refusal by the host is final. The same-subnet candidate of the
// ticket is dialled on a loopback host instead; nothing leaves this machine.
TEST_F(ConnectTaskTest, SecondAttemptConditionsAndLimits) {
  enum class Direct { None, Silent, Real };
  enum class Second { Hangs, Fails };
  struct Case {
    const char* name;
    Direct direct;
    const char* code;
    bool live;
    std::vector<std::chrono::milliseconds> pass;
    Second second;
    std::chrono::milliseconds peer_limit;
    std::vector<std::chrono::milliseconds> armed;
    std::vector<std::string> tail;  // the last texts, in order
  };
  const std::string retry(kTextSecondRebuild);
  const std::string suffix = "（目标中继=https://relay.test.invalid/，候选直连IP=1）";
  const std::string suffix0 = "（目标中继=https://relay.test.invalid/，候选直连IP=0）";
  const std::vector<Case> cases = {
      {"direct handshake times out, retry times out", Direct::Silent, "123456", false, {12s, 22s}, Second::Hangs,
       22s, {12s, 22s}, {retry, "connect failed: WAN / P2P error: " + std::string(kTextSecondAttemptTimeout) + suffix}},
      {"wrong access code is final", Direct::Real, "000000", false, {}, Second::Hangs, 22s, {12s},
       {"connect failed: 设备代码不存在或访问密码错误"}},
      {"peer failure on a live endpoint retries", Direct::None, "123456", true, {}, Second::Fails, 14s, {22s},
       {retry, "connect failed: WAN / P2P error: second path down" + suffix0}},
      {"peer failure on a cold endpoint is final", Direct::None, "123456", false, {}, Second::Fails, 22s, {},
       {"connect failed: WAN / P2P error: peer path down" + suffix0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHost real;
    SilentHost silent;
    Client client;
    identity::TervinTicket t;
    t.endpoint_id = kEndpointA;
    t.device_id = "ticket-host";
    if (c.direct != Direct::None) {
      identity::SocketAddr sa;
      ASSERT_TRUE(wan::parse_socket_addr("10.77.0.9:4000", sa));
      t.direct_addrs.push_back(sa);
      t.lan_quic_port = 4000;
      t.cert_fingerprint =
          c.direct == Direct::Silent ? silent.device.id->cert_fingerprint : real.device.id->cert_fingerprint;
    }
    auto in = client.inputs(*identity::encode_ticket(t), c.code);
    in.local.private_v4 = [] { return std::vector<asio::ip::address_v4>{make_address_v4("10.77.0.1")}; };
    const std::uint16_t local_port = c.direct == Direct::Silent ? silent.port : real.port;
    in.dial_direct = [local_port](DirectCandidate d) {
      EXPECT_EQ(d.target, asio::ip::udp::endpoint(make_address("10.77.0.9"), 4000));
      d.target = {make_address("127.0.0.1"), local_port};
      return race_direct(std::move(d));
    };
    Limits limits;
    limits.pass = c.pass;
    in.wait_limit = limits.wait();
    std::optional<std::chrono::milliseconds> peer_limit;
    int second_calls = 0;
    in.peer.endpoint_live = c.live;
    in.peer.candidate = [&peer_limit](vantel::EndpointAddr, PeerCandidate p,
                                      TextSink) -> asio::awaitable<CandidateOutcome> {
      peer_limit = p.limit;
      CandidateOutcome out;
      out.tag = CandidateOutcomeTag::PeerFailed;
      out.error = CoreError::wan("peer path down");
      co_return out;
    };
    in.peer.second_connect = [&second_calls, &c](vantel::EndpointAddr,
                                                 TextSink) -> asio::awaitable<Result<PeerLink>> {
      ++second_calls;
      if (c.second == Second::Fails) co_return CoreError::wan("second path down");
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      co_await never.async_wait(asio::use_awaitable);
      co_return CoreError::wan("unreachable");
    };
    auto texts = client.connect(std::move(in));
    EXPECT_EQ(peer_limit, c.peer_limit);
    EXPECT_EQ(limits.armed, c.armed);
    EXPECT_EQ(second_calls, c.tail.front() == retry ? 1 : 0);
    ASSERT_GE(texts.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(c.tail.size()), texts.end()), c.tail)
        << texts.back();
    std::lock_guard lk(client.rec->mu);
    EXPECT_TRUE(client.rec->sessions.empty());
  }
}

// Direct candidates: a silent target fails with the candidate's own text
// at its limit.
TEST(DirectCandidates, SilentTargetsTimeOutWithTheirTexts) {
  asio::ip::udp::socket sock(async::runtime(), asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target = sock.local_endpoint();
  struct Case {
    asio::awaitable<CandidateOutcome> (*fn)(std::optional<std::string>, asio::ip::udp::endpoint);
    const char* text;
    bool lan;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{race_lan_direct, "lan direct timeout", true, 1'200ms},
                        {race_tailscale_direct, "tailscale direct timeout", false, 2'000ms}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto out = run(c.fn(std::string(64, 'b'), target));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.tag, CandidateOutcomeTag::DirectFailed);
    EXPECT_EQ(out.lan, c.lan);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->display(), std::string("WAN / P2P error: ") + c.text);
    EXPECT_GE(took, c.limit - 50ms);
    EXPECT_LT(took, c.limit + 1'500ms);
  }
}

TEST(DirectCandidates, ConnectedCandidateCarriesTheFingerprintAndRefusesAnotherHost) {
  LoopbackHost host;
  auto ok = run(race_public_direct(host.device.id->cert_fingerprint, {make_address("127.0.0.1"), host.port}));
  ASSERT_EQ(ok.tag, CandidateOutcomeTag::DirectConnected);
  EXPECT_EQ(ok.fingerprint, host.device.id->cert_fingerprint);
  auto bad = run(race_public_direct(std::string(64, 'c'), {make_address("127.0.0.1"), host.port}));
  EXPECT_EQ(bad.tag, CandidateOutcomeTag::DirectFailed);
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->display().find("fingerprint mismatch"), std::string::npos) << bad.error->display();
}

}  // namespace
}  // namespace tervin::connect
