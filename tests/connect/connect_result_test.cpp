#include "connect/connect_result.h"

#include <gtest/gtest.h>

namespace tervin::connect {
namespace {

using asio::ip::make_address;
using wan::DiagPathKind;
using Ep = asio::ip::udp::endpoint;

TEST(ConnectResult, SuccessTexts) {
  struct Case {
    ConnectEnding ending;
    DiagPathKind kind;
    std::uint32_t rtt;
    bool lan;
    const char* text;
  };
  const Case cases[] = {
      {ConnectEnding::LanFirst, DiagPathKind::WanRelay, 9, false, "connected to host: Desk (局域网直连)"},
      {ConnectEnding::StoredAddress, DiagPathKind::Lan, 9, true, "connected to host: Desk"},
      {ConnectEnding::PlainAddress, DiagPathKind::Overlay, 9, false, "connected to host: Desk"},
      {ConnectEnding::RaceDirect, DiagPathKind::Overlay, 7, true, "connected to host: Desk (Tailscale 直连 7ms)"},
      {ConnectEnding::RaceDirect, DiagPathKind::Lan, 3, true, "connected to host: Desk (局域网直连)"},
      {ConnectEnding::RaceDirect, DiagPathKind::Lan, 3, false, "connected to host: Desk (P2P 直连 3ms)"},
      {ConnectEnding::RaceDirect, DiagPathKind::WanDirect, 41, false, "connected to host: Desk (P2P 直连 41ms)"},
      {ConnectEnding::RacePeer, DiagPathKind::Lan, 1, true, "connected to host: Desk (局域网直连 1ms)"},
      {ConnectEnding::RacePeer, DiagPathKind::Overlay, 12, false, "connected to host: Desk (Tailscale 直连 12ms)"},
      {ConnectEnding::RacePeer, DiagPathKind::WanDirect, 30, false, "connected to host: Desk (P2P 直连 30ms)"},
      {ConnectEnding::RacePeer, DiagPathKind::WanRelay, 85, false, "connected to host: Desk (中继保底 85ms)"},
  };
  for (const auto& c : cases) {
    wan::ActivePathInfo route{"", c.rtt, c.kind};
    EXPECT_EQ(connect_success_text(c.ending, "Desk", route, c.lan), c.text);
  }
  EXPECT_TRUE(ending_writes_record(ConnectEnding::LanFirst));
  EXPECT_TRUE(ending_writes_record(ConnectEnding::PlainAddress));
  EXPECT_TRUE(ending_writes_record(ConnectEnding::RaceDirect));
  EXPECT_TRUE(ending_writes_record(ConnectEnding::RacePeer));
  EXPECT_FALSE(ending_writes_record(ConnectEnding::StoredAddress));
}

TEST(ConnectResult, FailureTexts) {
  const std::vector<std::string> relays = {"https://r1.example:443", "https://r2.example"};
  struct Case {
    CoreError error;
    std::vector<std::string> relays;
    std::size_t ips;
    const char* text;
  };
  Case cases[] = {
      {CoreError::wan("连接超时：双方中继或直连 UDP 不可达"), relays, 3,
       "connect failed: WAN / P2P error: 连接超时：双方中继或直连 UDP 不可达"
       "（目标中继=https://r1.example:443,https://r2.example，候选直连IP=3）"},
      {CoreError::wan("跨网握手超时：远端主机未响应身份认证"), {}, 0,
       "connect failed: WAN / P2P error: 跨网握手超时：远端主机未响应身份认证（无中继地址，候选直连IP=0）"},
      {CoreError::message("设备代码不存在或访问密码错误"), relays, 3, "connect failed: 设备代码不存在或访问密码错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(race_failure_text(c.error, c.relays, c.ips), c.text);
  EXPECT_EQ(resolution_failure_text(CoreError::message("尝试次数过多，请稍后再试")),
            "connect failed: 尝试次数过多，请稍后再试");
  EXPECT_EQ(resolution_failure_text(CoreError::wan("select Tailscale for this address")),
            "connect failed: " + CoreError::wan("select Tailscale for this address").display());
}

TEST(ConnectResult, TicketTextRules) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> text;
    std::uint8_t mode;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"tervin://abc", 0, "tervin://abc"}, {"tervin:/x", 0, none},     {"host:1", 0, none},
      {"host:1", 1, none},                 {"host:1", 2, "host:1"},    {"", 2, none},
      {none, 2, none},                     {"tervin://x", 2, "tervin://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_filter(c.text, c.mode), c.kept) << c.text.value_or("-");

  EXPECT_EQ(last_ticket_text(none, Ep(make_address("10.0.0.2"), 39481), "desk.lan", 39481), "desk.lan:39481");
  EXPECT_EQ(last_ticket_text(none, Ep(make_address("fe80::2"), 39481), "fe80::2", 39481), "[fe80::2]:39481");
  EXPECT_EQ(last_ticket_text(std::string("kept"), Ep(make_address("fe80::2"), 1), "h", 1), "kept");
}

// One table per ending: which field comes from where.
TEST(ConnectResult, PeerRecords) {
  const HostFacts seen{"dev-1", "Desk", std::string("FP-seen"), std::string("KEY-seen")};
  const HostFacts bare{"dev-1", "Desk", std::nullopt, std::nullopt};
  identity::TrustedPeer stored;
  stored.device_id = "dev-1";
  stored.cert_fingerprint = "FP-stored";
  stored.endpoint_id = "KEY-stored";
  stored.device_code = "111222333";
  stored.last_relay_url = "https://relay.stored";
  stored.last_ticket = "desk.lan:1";
  stored.inbound_endpoint_id = "INBOUND";

  // LAN first.
  LanTarget lan{"Desk", Ep(make_address("192.168.1.7"), 4000), std::nullopt, "KEY-lan", "444555666"};
  auto r = lan_first_peer_record(&stored, bare, lan, 77);
  EXPECT_EQ(r.cert_fingerprint, "FP-stored");
  EXPECT_EQ(r.endpoint_id, "KEY-lan");
  EXPECT_EQ(r.device_code, "444555666");
  EXPECT_EQ(r.last_relay_url, "https://relay.stored");
  EXPECT_EQ(r.last_ticket, "desk.lan:1");
  EXPECT_EQ(r.last_lan_ip, "192.168.1.7");
  EXPECT_EQ(r.last_tailscale_ip, "");
  EXPECT_EQ(r.inbound_endpoint_id, "");
  EXPECT_EQ(r.last_connected_ms, 77u);
  lan.device_code.clear();
  lan.address = Ep(make_address("100.100.1.2"), 4000);
  r = lan_first_peer_record(&stored, seen, lan, 77);
  EXPECT_EQ(r.cert_fingerprint, "FP-seen");
  EXPECT_EQ(r.endpoint_id, "KEY-seen");
  EXPECT_EQ(r.device_code, "111222333");
  EXPECT_EQ(r.last_tailscale_ip, "100.100.1.2");
  EXPECT_EQ(r.last_lan_ip, "");
  r = lan_first_peer_record(nullptr, bare, lan, 77);
  EXPECT_EQ(r.cert_fingerprint, "");
  EXPECT_EQ(r.device_code, "");
  EXPECT_EQ(r.last_ticket, "");

  // Plain address.
  r = address_peer_record(&stored, bare, 0, "987-654-321", Ep(make_address("10.1.2.3"), 39481), "desk.lan", 39481, 5);
  EXPECT_EQ(r.cert_fingerprint, "");
  EXPECT_EQ(r.endpoint_id, "KEY-stored");
  EXPECT_EQ(r.device_code, "111222333");
  EXPECT_EQ(r.last_relay_url, "https://relay.stored");
  EXPECT_EQ(r.last_ticket, "desk.lan:39481");  // a stored non-link survives only in mode 2
  EXPECT_EQ(r.last_lan_ip, "10.1.2.3");
  EXPECT_EQ(r.inbound_endpoint_id, "");
  r = address_peer_record(&stored, seen, 2, "", Ep(make_address("::ffff:100.64.0.9"), 1), "100.64.0.9", 1, 5);
  EXPECT_EQ(r.last_ticket, "desk.lan:1");
  EXPECT_EQ(r.endpoint_id, "KEY-seen");
  EXPECT_EQ(r.cert_fingerprint, "FP-seen");
  EXPECT_EQ(r.last_tailscale_ip, "100.64.0.9");
  r = address_peer_record(nullptr, bare, 0, "987-654-321", Ep(make_address("2001:db8::5"), 9), "2001:db8::5", 9, 5);
  EXPECT_EQ(r.device_code, "987654321");
  EXPECT_EQ(r.last_ticket, "[2001:db8::5]:9");
  EXPECT_EQ(r.endpoint_id, "");
  EXPECT_EQ(r.last_lan_ip, "");

  // Race.
  identity::TervinTicket t;
  t.endpoint_id = std::string(64, 'e');
  t.device_id = "dev-1";
  t.relay_urls = {"https://relay.a", "https://relay.b"};
  t.direct_addrs = {Ep(make_address("203.0.113.4"), 1), Ep(make_address("100.70.0.1"), 2),
                    Ep(make_address("192.168.9.9"), 3), Ep(make_address("10.0.0.1"), 4)};
  t.cert_fingerprint = "FP-ticket";
  r = race_peer_record(bare, true, &t, "123456789", 9);
  EXPECT_EQ(r.cert_fingerprint, "FP-ticket");
  EXPECT_EQ(r.endpoint_id, t.endpoint_id);
  EXPECT_EQ(r.device_code, "123456789");
  EXPECT_EQ(r.last_relay_url, "https://relay.a");
  EXPECT_EQ(r.last_ticket, *identity::encode_ticket(t));
  EXPECT_EQ(r.last_tailscale_ip, "100.70.0.1");
  EXPECT_EQ(r.last_lan_ip, "192.168.9.9");
  EXPECT_EQ(r.inbound_endpoint_id, "");
  r = race_peer_record(seen, false, &t, "", 9);
  EXPECT_EQ(r.cert_fingerprint, "FP-ticket");  // peer-to-peer keeps the ticket's, not the seen one
  EXPECT_EQ(r.endpoint_id, "KEY-seen");
  r = race_peer_record(bare, false, &t, "", 9);
  EXPECT_EQ(r.endpoint_id, "");
  r = race_peer_record(seen, true, nullptr, "", 9);
  EXPECT_EQ(r.cert_fingerprint, "FP-seen");
  EXPECT_EQ(r.last_ticket, "");
  EXPECT_EQ(r.last_relay_url, "");
}

}  // namespace
}  // namespace tervin::connect
