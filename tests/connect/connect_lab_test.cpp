// The connect task's direct candidates on real networks: a host and a client
// in their own namespaces, joined on a private LAN, a public-looking network
// and an overlay interface; real time throughout.
#include <gtest/gtest.h>

#include "identity/ticket.h"
#include "support/lab_fixture.h"
#include "vantel/fixture.h"
#include "wan/address_rules.h"

namespace tervin::connect {
namespace {

using namespace std::chrono_literals;
using tervin::testing::LabProcess;
using tervin::testing::LabRelay;
using tervin::testing::lines_with;
using tervin::testing::NetnsLab;

constexpr std::uint16_t kPort = 40123;

struct Lab {
  NetnsLab lab;
  std::string host, client;
  std::unique_ptr<LabProcess> host_proc;
  std::string fingerprint;

  Lab() {
    host = lab.add_ns("host");
    client = lab.add_ns("client");
    lab.link(client, "lan0", "192.168.50.1/24", host, "lan0", "192.168.50.2/24");
    lab.link(client, "wan0", "203.0.113.1/24", host, "wan0", "203.0.113.2/24");
    lab.link(client, "tailscale0", "100.64.0.1/10", host, "ts0", "100.64.0.2/10");
    host_proc = lab.spawn(host, {TERVIN_CONNECT_PEER_BIN, "host", std::to_string(kPort)});
    if (!host_proc->wait_for_output("READY", 10s)) throw std::runtime_error("host: " + host_proc->output());
    fingerprint = lines_with(host_proc->output(), "FP ").at(0);
  }

  std::string ticket(std::vector<std::string> addrs, std::string fp, std::string eid = std::string(64, 'a'),
                     std::vector<std::string> relays = {}) {
    identity::TervinTicket t;
    t.endpoint_id = std::move(eid);
    t.relay_urls = std::move(relays);
    t.device_id = "lab-host";
    t.lan_quic_port = kPort;
    t.cert_fingerprint = std::move(fp);
    for (const auto& a : addrs) {
      identity::SocketAddr sa;
      if (!wan::parse_socket_addr(a, sa)) throw std::runtime_error("bad address " + a);
      t.direct_addrs.push_back(sa);
    }
    return *identity::encode_ticket(t);
  }

  // A relay on the host's public address and a host homed on it.
  std::unique_ptr<LabRelay> relay;
  std::string relay_url, ca_path, endpoint_id;
  std::unique_ptr<LabProcess> p2p_host;
  void start_relay_and_p2p_host() {
    relay = std::make_unique<LabRelay>(lab, host, "203.0.113.2");
    relay_url = relay->url;
    ca_path = relay->ca_der_path;
    p2p_host = lab.spawn(host, {TERVIN_CONNECT_PEER_BIN, "p2phost", relay_url, ca_path});
    if (!p2p_host->wait_for_output("READY", 15s)) throw std::runtime_error("p2p host: " + p2p_host->output());
    endpoint_id = lines_with(p2p_host->output(), "EID ").at(0);
  }

  // The client's texts and installed success text ("" when none).
  std::pair<std::vector<std::string>, std::string> connect(const std::string& target, int mode, bool direct_only,
                                                           std::string* output = nullptr, bool with_relay = false) {
    std::vector<std::string> argv{TERVIN_CONNECT_PEER_BIN, "client", target, "123456", std::to_string(mode),
                                  direct_only ? "1" : "0"};
    if (with_relay) {
      argv.push_back(relay_url);
      argv.push_back(ca_path);
    }
    auto p = lab.spawn(client, argv);
    if (!p->wait_for_output("DONE", 60s)) throw std::runtime_error("client: " + p->output());
    const auto out = p->output();
    if (output) *output = out;
    auto installed = lines_with(out, "INSTALLED ");
    return {lines_with(out, "TEXT "), installed.empty() ? "" : installed.front()};
  }
};

TEST(ConnectLab, DirectCandidatesByAddressClass) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  Lab l;
  const std::string tail = "（无中继地址，候选直连IP=";
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    bool wrong_fp;
    bool direct_only;
    std::vector<std::string> texts;  // before the ending
    std::string ok_prefix;           // success text prefix, empty: a failure
  };
  const std::string port = std::to_string(kPort);
  const Case cases[] = {
      {"same-subnet LAN",
       {"192.168.50.2:" + port},
       false,
       false,
       {"正在解析跨网连接串并提取候选路由...", "检测到同网段内网地址 192.168.50.2，正在并发竞速内网直连与跨网穿透..."},
       "connected to host: Lab Host (局域网直连)"},
      {"public direct", {"203.0.113.2:" + port}, false, false, {"正在解析跨网连接串并提取候选路由..."},
       "connected to host: Lab Host (P2P 直连 "},
      {"overlay", {"100.64.0.2:" + port}, false, false,
       {"正在解析跨网连接串并提取候选路由...", "检测到 Tailscale 节点 100.64.0.2，正在建立免中继加密直连..."},
       "connected to host: Lab Host (Tailscale 直连 "},
      {"another certificate", {"203.0.113.2:" + port}, true, false, {"正在解析跨网连接串并提取候选路由..."}, ""},
      {"direct only without addresses", {}, false, true, {"正在解析跨网连接串并提取候选路由..."}, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    auto [texts, ok] =
        l.connect(l.ticket(c.addrs, c.wrong_fp ? std::string(64, 'a') : l.fingerprint), 0, c.direct_only, &out);
    if (c.ok_prefix.empty()) {
      ASSERT_EQ(texts.size(), c.texts.size() + 1) << c.name << "\n" << out;
      EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end() - 1), c.texts) << c.name;
      EXPECT_TRUE(texts.back().starts_with("connect failed: ")) << c.name << ": " << texts.back();
      EXPECT_EQ(ok, "") << c.name;
    } else {
      EXPECT_EQ(texts, c.texts) << c.name << "\n" << out;
      EXPECT_TRUE(ok.starts_with(c.ok_prefix)) << c.name << ": " << ok;
      EXPECT_NE(out.find("RECORD cert_fingerprint=" + l.fingerprint), std::string::npos) << c.name;
    }
    if (std::string(c.name) == "another certificate") {
      EXPECT_NE(texts.back().find("fingerprint mismatch"), std::string::npos) << texts.back();
    }
    if (c.direct_only) {
      EXPECT_EQ(texts.back(), "connect failed: WAN / P2P error: "
                              "纯直连模式连接失败：未发现可达的局域网、Tailscale 或公网直连路径（已禁止使用中继服务器）" +
                                  tail + "0）");
    }
    if (std::string(c.name) == "overlay") {
      EXPECT_NE(out.find("RECORD last_tailscale_ip=100.64.0.2"), std::string::npos) << out;
    }
  }
}

// With a relay and a host homed on it: the same-subnet LAN address beats the
// relay; with every direct UDP path dropped the session runs over the relay.
TEST(ConnectLab, LanBeatsTheRelayAndTheRelayCarriesWhenDirectIsBlocked) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  Lab l;
  l.start_relay_and_p2p_host();
  const std::string port = std::to_string(kPort);
  std::string out;
  {
    auto [texts, ok] = l.connect(l.ticket({"192.168.50.2:" + port}, l.fingerprint, l.endpoint_id, {l.relay_url}), 0,
                                 false, &out, true);
    EXPECT_EQ(texts, (std::vector<std::string>{"正在解析跨网连接串并提取候选路由...",
                                               "检测到同网段内网地址 192.168.50.2，正在并发竞速内网直连与跨网穿透..."}))
        << out;
    EXPECT_EQ(ok, "connected to host: Lab Host (局域网直连)") << out;
  }
  // Direct UDP to the host dropped (the relay runs over TCP).
  l.lab.nft(l.host, "table inet connect_block {\n chain in {\n  type filter hook input priority 0; policy accept;\n"
                    "  ip saddr { 192.168.50.1, 203.0.113.1, 100.64.0.1 } meta l4proto udp drop\n }\n}\n");
  {
    auto [texts, ok] = l.connect(l.ticket({}, l.fingerprint, l.endpoint_id, {l.relay_url}), 0, false, &out, true);
    ASSERT_EQ(texts.size(), 4u) << out;
    EXPECT_EQ(texts[1], "正在初始化本机打洞组件并探测本地 NAT 公网映射...");
    EXPECT_EQ(texts[2], "正在通过加密中继节点寻呼远端主机...");
    EXPECT_TRUE(texts[3].starts_with("网络隧道已打通（加密中继")) << texts[3];
    EXPECT_TRUE(ok.starts_with("connected to host: Lab Host (中继保底 ")) << ok << "\n" << out;
  }
}

// A host known only from its mDNS announcement is reached on the LAN first,
// before any rule looks at the device code.
TEST(ConnectLab, LanFirstReachesAHostFoundOverMdns) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  NetnsLab lab;
  const auto sw = lab.add_switch("lan");
  const auto host = lab.add_ns("host");
  const auto client = lab.add_ns("client");
  lab.attach(sw, host, "eth0", "192.168.60.2/24");
  lab.attach(sw, client, "eth0", "192.168.60.1/24");
  auto h = lab.spawn(host, {TERVIN_CONNECT_PEER_BIN, "host", std::to_string(kPort), "246813579"});
  ASSERT_TRUE(h->wait_for_output("READY", 10s)) << h->output();
  auto c = lab.spawn(client, {TERVIN_CONNECT_PEER_BIN, "client", "246813579", "123456", "0", "0", "browse"});
  ASSERT_TRUE(c->wait_for_output("DONE", 40s)) << c->output();
  const auto out = c->output();
  EXPECT_EQ(lines_with(out, "FOUND "), std::vector<std::string>{"yes"}) << out;
  EXPECT_EQ(lines_with(out, "TEXT "),
            std::vector<std::string>{"发现同局域网设备 Lab Host (192.168.60.2)，正在建立局域网高速直连..."})
      << out;
  EXPECT_EQ(lines_with(out, "INSTALLED "), std::vector<std::string>{"connected to host: Lab Host (局域网直连)"});
  EXPECT_NE(out.find("RECORD last_lan_ip=192.168.60.2"), std::string::npos) << out;
}

// The link modes on the overlay address: mode 1 never races it, mode 2 dials
// it as a plain target and refuses anything else; a plain overlay address in
// mode 1 is refused with its text.
TEST(ConnectLab, LinkModesOnTheOverlay) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  Lab l;
  const std::string port = std::to_string(kPort);
  const std::string overlay_ticket = l.ticket({"100.64.0.2:" + port}, l.fingerprint);
  {
    auto [texts, ok] = l.connect(overlay_ticket, 1, false);
    EXPECT_EQ(ok, "");
    for (const auto& t : texts) EXPECT_EQ(t.find("Tailscale 节点"), std::string::npos) << t;
  }
  {
    auto [texts, ok] = l.connect("100.64.0.2:" + port, 2, false);
    EXPECT_EQ(texts, std::vector<std::string>{"正在向 100.64.0.2:" + port + " 发起 QUIC 加密握手与身份验证..."});
    EXPECT_EQ(ok, "connected to host: Lab Host");
  }
  {
    auto [texts, ok] = l.connect("203.0.113.2:" + port, 2, false);
    EXPECT_EQ(texts, std::vector<std::string>{"connect failed: WAN / P2P error: invalid tailscale address"});
  }
  {
    auto [texts, ok] = l.connect("100.64.0.2:" + port, 1, false);
    EXPECT_EQ(texts, std::vector<std::string>{"connect failed: WAN / P2P error: select Tailscale for this address"});
    EXPECT_EQ(ok, "");
  }
}

}  // namespace
}  // namespace tervin::connect

namespace tervin::connect {
namespace {

// A code with eight or ten digits is no device code: it is dialled as a
// plain address, and the system resolver reads a bare number as an IPv4
// address (ten digits reach public ones). Tried only in a namespace with
// loopback and no routes, where that dial cannot leave this machine; no
// session, one failure text.
TEST(ConnectLab, CodeWithWrongDigitsIsAPlainAddress) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  NetnsLab lab;
  const std::string ns = lab.add_ns("typo");
  std::string routes;
  ASSERT_EQ(lab.sh(ns, "ip -4 route show", &routes), 0);
  ASSERT_EQ(routes, "");
  struct Case {
    const char* target;
    const char* dialled;  // nullptr: the resolver refuses the text
  };
  for (const Case& c : {Case{"1234567890", "73.150.2.210:39481"}, Case{"12345678", "0.188.97.78:39481"},
                        Case{"123 456 78", nullptr}, Case{"123-456-7890", nullptr}}) {
    SCOPED_TRACE(c.target);
    auto p = lab.spawn(ns, {TERVIN_CONNECT_PEER_BIN, "client", c.target, "123456", "0", "0"});
    ASSERT_TRUE(p->wait_for_output("DONE", 30s)) << p->output();
    const auto out = p->output();
    const auto texts = lines_with(out, "TEXT ");
    EXPECT_TRUE(lines_with(out, "INSTALLED ").empty()) << out;
    ASSERT_EQ(texts.size(), c.dialled ? 2u : 1u) << out;
    if (c.dialled) {
      EXPECT_EQ(texts[0], "正在向 " + std::string(c.dialled) + " 发起 QUIC 加密握手与身份验证...");
    }
    // Unrouted, the dial gets no answer and ends at the plain-address limit.
    if (c.dialled) {
      EXPECT_EQ(texts.back(), "connect failed: WAN / P2P error: direct connection timed out");
    } else {
      EXPECT_TRUE(texts.back().starts_with("connect failed: WAN / P2P error: DNS resolve failed for ")) << texts.back();
    }
    EXPECT_TRUE(lines_with(out, "RECORD ").empty()) << out;
  }
}

}  // namespace
}  // namespace tervin::connect
