#include "connect/plain_connect.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "host/host_tasks.h"
#include "host/host_test_support.h"
#include "quic/plain.h"
#include "wan/address_rules.h"

namespace tervin::connect {
namespace {

using namespace host::testing;
using asio::ip::make_address;

TEST(PlainConnectRules, ResolveLiteralsWithoutTheResolver) {
  struct Case {
    const char* host;
    const char* ip;
  };
  const Case cases[] = {{"[fe80::1]", "fe80::1"},      {" 192.168.1.20 ", "192.168.1.20"},
                        {"::1", "::1"},                {"\t10.0.0.5\n", "10.0.0.5"},
                        {"[::ffff:1.2.3.4]", "::ffff:1.2.3.4"}};
  for (const auto& c : cases) {
    auto r = run(resolve_target_addrs(c.host, 4000));
    ASSERT_TRUE(r) << c.host << ": " << r.error().display();
    EXPECT_EQ(r->address(), make_address(c.ip)) << c.host;
    EXPECT_EQ(r->port(), 4000);
  }
  EXPECT_EQ(wan::socket_addr_text({make_address("fe80::1"), 4000}), "[fe80::1]:4000");
  EXPECT_EQ(wan::socket_addr_text({make_address("10.0.0.5"), 7}), "10.0.0.5:7");
}

TEST(PlainConnectRules, TargetKinds) {
  struct Case {
    const char* target;
    bool general;
  };
  const Case cases[] = {
      {"tervin://abc", true},     {"TERVIN://abc", false},    {"123 456 789", true},  {"123-456-789", true},
      {"12345678", false},        {"1234567890", false},      {"192.168.1.20", false}, {"10.10.10.100", false},
      {"172.16.0.100", false},    {"192.168.1.20:5000", false}, {"host.example", false}, {"123456789", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ticket_or_device_code(c.target), c.general) << c.target;
}

TEST(PlainConnectRules, PeerRecordByAddressClass) {
  Device me("Me");
  tervin::v1::HelloAck ack;
  ack.set_device_id("host-1");
  ack.set_device_name("Host PC");
  auto lan = plain_address_peer_record(*me.id, ack, std::string("ab"), std::string("k"), "10.0.0.5", 4000,
                                       {make_address("10.0.0.5"), 4000}, 77);
  EXPECT_EQ(lan.last_lan_ip, "10.0.0.5");
  EXPECT_EQ(lan.last_tailscale_ip, "");
  EXPECT_EQ(lan.last_ticket, "10.0.0.5:4000");
  EXPECT_EQ(lan.cert_fingerprint, "ab");
  EXPECT_EQ(lan.endpoint_id, "k");
  EXPECT_EQ(lan.inbound_endpoint_id, "");
  EXPECT_EQ(lan.last_connected_ms, 77u);

  auto ts = plain_address_peer_record(*me.id, ack, std::nullopt, std::nullopt, "100.64.1.2", 4000,
                                      {make_address("100.64.1.2"), 4000}, 1);
  EXPECT_EQ(ts.last_tailscale_ip, "100.64.1.2");
  EXPECT_EQ(ts.last_lan_ip, "");
  EXPECT_EQ(ts.cert_fingerprint, "");

  auto mapped = plain_address_peer_record(*me.id, ack, std::nullopt, std::nullopt, "x", 1,
                                          {make_address("::ffff:100.64.1.2"), 1}, 1);
  EXPECT_EQ(mapped.last_tailscale_ip, "100.64.1.2");

  auto pub = plain_address_peer_record(*me.id, ack, std::nullopt, std::nullopt, "8.8.8.8", 1, {make_address("8.8.8.8"), 1}, 1);
  EXPECT_EQ(pub.last_lan_ip, "");
  EXPECT_EQ(pub.last_tailscale_ip, "");

  // A stored device code is kept.
  identity::TrustedPeer stored;
  stored.device_id = "host-1";
  stored.device_code = "123456789";
  me.id->trusted_peers["host-1"] = stored;
  EXPECT_EQ(plain_address_peer_record(*me.id, ack, std::nullopt, std::nullopt, "h", 1, {make_address("10.0.0.5"), 1}, 1)
                .device_code,
            "123456789");
}

// What a plain-address connect stores as the host's address, by link mode
// and by what was stored before.
TEST(PlainConnectRules, PeerRecordLastTicket) {
  tervin::v1::HelloAck ack;
  ack.set_device_id("host-1");
  ack.set_device_name("Host PC");
  struct Case {
    const char* stored;  // nullptr: no record yet
    std::uint8_t mode;
    const char* host;
    const char* dialled;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, 0, "pc.example", "10.0.0.5", "pc.example:39481"},
      {nullptr, 0, "fe80::1", "fe80::1", "[fe80::1]:39481"},
      {nullptr, 1, "[2001:db8::7]", "2001:db8::7", "[2001:db8::7]:39481"},
      {"tervin://abc", 0, "10.0.0.5", "10.0.0.5", "tervin://abc"},
      {"tervin://abc", 1, "10.0.0.5", "10.0.0.5", "tervin://abc"},
      {"10.9.9.9:1", 0, "10.0.0.5", "10.0.0.5", "10.0.0.5:39481"},
      {"10.9.9.9:1", 1, "10.0.0.5", "10.0.0.5", "10.0.0.5:39481"},
      {"100.64.0.9:1", 2, "100.64.1.2", "100.64.1.2", "100.64.0.9:1"},
      {"", 2, "100.64.1.2", "100.64.1.2", "100.64.1.2:39481"},
  };
  for (const auto& c : cases) {
    Device me("Me");
    if (c.stored) {
      identity::TrustedPeer stored;
      stored.device_id = "host-1";
      stored.last_ticket = c.stored;
      me.id->trusted_peers["host-1"] = stored;
    }
    auto p = plain_address_peer_record(*me.id, ack, std::nullopt, std::nullopt, c.host, 39481,
                                       {make_address(c.dialled), 39481}, 1, c.mode, "");
    EXPECT_EQ(p.last_ticket, c.expected) << (c.stored ? c.stored : "-") << " mode " << int(c.mode) << " " << c.host;
  }
  // Without a stored code the options' device code digits are taken.
  Device me("Me");
  EXPECT_EQ(plain_address_peer_record(*me.id, ack, std::nullopt, std::nullopt, "h", 1, {make_address("10.0.0.5"), 1},
                                      1, 0, "123 456 789")
                .device_code,
            "123456789");
}

struct Client {
  Device device{"Client PC"};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ScratchDir inbox;
  std::atomic<bool> current{true};

  AddressConnect inputs(std::string host, std::uint16_t port, std::string code) {
    AddressConnect in;
    in.host = std::move(host);
    in.port = port;
    in.access_code = std::move(code);
    in.identity = device.access;
    in.is_current = [this] { return current.load(); };
    in.status = rec->status();
    in.install = rec->installer();
    in.config.data_dir = inbox.path;
    return in;
  }
  void connect(AddressConnect in) {
    run([](AddressConnect in) -> asio::awaitable<bool> {
      co_await connect_address_task(std::move(in));
      co_return true;
    }(std::move(in)));
  }
};

TEST(PlainConnectTask, ConnectsRecordsAndPinsOnReconnect) {
  LoopbackHost host;
  Client client;
  client.connect(client.inputs("127.0.0.1", host.port, "123456"));
  const std::string p = std::to_string(host.port);
  const std::vector<std::string> expected{"正在解析目标地址 127.0.0.1:" + p + "...",
                                          "正在向 127.0.0.1:" + p + " 发起 QUIC 加密握手与身份验证..."};
  EXPECT_EQ(client.rec->text_copy(), expected);
  ASSERT_TRUE(client.rec->wait_sessions(1));
  {
    std::lock_guard lk(client.rec->mu);
    EXPECT_EQ(client.rec->install_texts[0].first, "connected to host: Host PC");
    EXPECT_EQ(client.rec->install_texts[0].second, "disconnected from host");
  }
  auto peer = client.device.peer(host.device.id->device_id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->cert_fingerprint, host.device.id->cert_fingerprint);
  EXPECT_EQ(peer->endpoint_id, identity::endpoint_id_text(*host.device.id));
  EXPECT_EQ(peer->last_ticket, "127.0.0.1:" + p);
  EXPECT_EQ(peer->inbound_endpoint_id, "");
  ASSERT_TRUE(host.rec->wait_sessions(1));

  // The stored fingerprint is pinned next time: a host with another
  // certificate on that address is refused before any Hello is sent.
  {
    std::lock_guard lk(*client.device.mu);
    client.device.id->trusted_peers[host.device.id->device_id].cert_fingerprint = std::string(64, 'a');
  }
  client.connect(client.inputs("127.0.0.1", host.port, "123456"));
  auto texts = client.rec->text_copy();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_TRUE(texts[4].starts_with("connect failed: ")) << texts[4];
  EXPECT_NE(texts[4].find("TLS certificate fingerprint mismatch: expected " + std::string(64, 'a') + ", got " +
                          host.device.id->cert_fingerprint),
            std::string::npos)
      << texts[4];
  std::lock_guard lk(host.rec->mu);
  EXPECT_EQ(host.rec->sessions.size(), 1u);
  EXPECT_TRUE(host.rec->texts.empty());
}

TEST(PlainConnectTask, WrongCodeShowsTheHostsReasonAndStoresNothing) {
  LoopbackHost host;
  Client client;
  client.connect(client.inputs("127.0.0.1", host.port, "999999"));
  auto texts = client.rec->text_copy();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], "connect failed: 设备代码不存在或访问密码错误");
  EXPECT_FALSE(client.device.peer(host.device.id->device_id));
  ASSERT_TRUE(host.rec->wait_texts(1));
  EXPECT_EQ(host.rec->text_copy()[0], "accept error: 设备代码不存在或访问密码错误");
}

TEST(PlainConnectTask, SilentHostIsBoundedInTime) {
  // Completes QUIC and then never answers the Hello.
  Device silent("Silent");
  auto ep = quic::bind_quic_endpoint(silent.server_identity(), {make_address("127.0.0.1"), 0});
  ASSERT_TRUE(ep);
  auto holder = async::spawn([](quic::Endpoint ep) -> asio::awaitable<void> {
    std::vector<quic::Connection> keep;
    for (;;) {
      auto inc = co_await ep.accept();
      if (!inc) co_return;
      auto c = co_await inc->accept();
      if (c) keep.push_back(*c);
    }
  }(*ep));
  Client client;
  auto in = client.inputs("127.0.0.1", ep->local_endpoint().port(), "123456");
  in.limit = 400ms;
  client.connect(std::move(in));
  auto texts = client.rec->text_copy();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], "connect failed: WAN / P2P error: direct connection timed out");
  ep->close(0, "test over");
}

TEST(PlainConnectTask, SupersededAttemptIsSilentAndClosesItsSession) {
  LoopbackHost host;
  Client client;
  client.current = false;
  client.connect(client.inputs("127.0.0.1", host.port, "123456"));
  EXPECT_TRUE(client.rec->text_copy().empty());
  EXPECT_FALSE(client.device.peer(host.device.id->device_id));
  std::lock_guard lk(client.rec->mu);
  EXPECT_TRUE(client.rec->sessions.empty());
}

TEST(PlainConnectTask, UnreachablePortFailsWithItsText) {
  Client client;
  // A bound UDP port with nobody speaking QUIC behind it.
  asio::ip::udp::socket sock(async::runtime(), asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  auto in = client.inputs(" 127.0.0.1 ", sock.local_endpoint().port(), "123456");
  in.host = "127.0.0.1";
  in.limit = 400ms;
  client.connect(std::move(in));
  auto texts = client.rec->text_copy();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[2].starts_with("connect failed: ")) << texts[2];
}

}  // namespace
}  // namespace tervin::connect
