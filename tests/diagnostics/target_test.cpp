#include <gtest/gtest.h>

#include "connect/desk_peer.h"
#include "diagnostics/target.h"
#include "identity/ticket.h"
#include "servers/coord_server.h"
#include "support/https.h"
#include "support/runtime.h"

using namespace tervin;
using namespace tervin::diagnostics;

namespace {

const std::string kKey(64, 'a');
const std::string kPeerKey(64, 'b');
const std::string kFp(64, 'f');

asio::ip::udp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

identity::TervinTicket ticket(std::string endpoint_id = kKey) {
  identity::TervinTicket t;
  t.endpoint_id = std::move(endpoint_id);
  t.device_id = "dev-t";
  t.device_code = "123456789";
  t.direct_addrs = {ep("5.5.0.1", 40000)};
  t.lan_quic_port = 39482;
  t.cert_fingerprint = kFp;
  return t;
}

std::string link(const identity::TervinTicket& t = ticket()) { return *identity::encode_ticket(t); }

std::string found_body(const std::string& ticket_link) {
  return R"({"found":true,"online":true,"device_code":"123456789","ticket":")" + ticket_link + "\"}";
}

tervin::testing::ScriptedReply reply(int status, std::string body) {
  tervin::testing::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One line per outcome, enough to tell every rule's result apart.
std::string describe(const DiagnosisTarget& t) {
  if (const auto* p = std::get_if<DiagnosisTarget::Plain>(&t.value)) {
    std::string s = "plain " + p->addr.address().to_string() + ":" + std::to_string(p->addr.port());
    return s + (p->fingerprint ? " fp=" + p->fingerprint->substr(0, 2) : " nofp");
  }
  if (const auto* e = std::get_if<DiagnosisTarget::Endpoint>(&t.value)) {
    std::string s = "endpoint " + vantel::endpoint_id_text(e->addr.id).substr(0, 2) +
                    " relays=" + std::to_string(e->addr.relay_urls.size()) +
                    " direct=" + std::to_string(e->addr.direct_addrs.size());
    return s + (e->ticket ? " ticket=" + e->ticket->device_id : " noticket");
  }
  const auto& f = std::get<DiagnosisTarget::Failure>(t.value);
  return "fail " + f.text + (f.ticket ? " ticket=" + f.ticket->device_id : "");
}

class DiagTargetTest : public ::testing::Test {
 protected:
  tervin::testing::TestHttpsRoots roots_;
  tervin::testing::CoordTestServer srv_{tervin::testing::pki().roots_leaf};

  identity::TrustedPeer peer(std::string endpoint_id, std::string last_ticket) {
    auto p = connect::testing::desk_peer(std::move(endpoint_id), std::move(last_ticket));
    p.cert_fingerprint = std::string(64, 'c');
    return p;
  }

  ResolutionInput input(std::string target, bool coord, std::string access,
                        std::optional<identity::TrustedPeer> p = std::nullopt, std::uint8_t mode = 0) {
    ResolutionInput in;
    in.target = std::move(target);
    in.access_code = std::move(access);
    in.mode = mode;
    in.options.mode = mode == 1 ? text::LinkMode::Quenlor : text::LinkMode::Automatic;
    in.snapshot.wan_config.coord_url = coord ? srv_.url() : "  ";
    in.snapshot.wan_config.relay_url = "https://relay.one https://relay.two";
    if (p) in.snapshot.trusted_peers[p->device_id] = *p;
    return in;
  }

  std::string resolve(const ResolutionInput& in) {
    return describe(tervin::testing::run(resolve_diagnosis_target(in, diag_settings(in.snapshot))));
  }
};

}  // namespace

TEST_F(DiagTargetTest, DeviceCodeRule) {
  const std::string stored = link();
  struct Case {
    const char* name;
    bool coord;
    std::string access;
    std::optional<identity::TrustedPeer> peer;
    std::string code_reply;      // "" when the lookup is not scripted
    int code_status;
    std::string endpoint_reply;  // "" when not scripted
    int endpoint_status;
    std::string expect;
    std::size_t code_requests, endpoint_requests;
  };
  const Case cases[] = {
      {"found", true, "654321", std::nullopt, found_body(stored), 200, "", 0, "endpoint aa relays=2 direct=1 ticket=dev-t",
       1, 0},
      {"no access code, no peer: nothing sent", true, "", std::nullopt, "", 0, "", 0, "fail 设备代码不存在或访问密码错误", 0,
       0},
      {"no access code, peer key still looked up", true, "", peer(kPeerKey, ""), "", 0, found_body(stored), 200,
       "endpoint aa relays=2 direct=1 ticket=dev-t", 0, 1},
      {"too many attempts beats a stored ticket", true, "654321", peer(kPeerKey, stored), "{}", 429, "", 0,
       "fail 尝试次数过多，请稍后再试", 1, 0},
      {"no service, stored ticket", false, "654321", peer("", stored), "", 0, "", 0,
       "endpoint aa relays=2 direct=1 ticket=dev-t", 0, 0},
      {"no service, stored key", false, "", peer(kPeerKey, ""), "", 0, "", 0, "endpoint bb relays=2 direct=0 noticket", 0,
       0},
      {"no service, no peer", false, "654321", std::nullopt, "", 0, "", 0, "fail 未配置 9 位设备码寻址服务地址", 0, 0},
      {"service error is the message", true, "654321", std::nullopt, "{}", 500, "", 0,
       "fail WAN / P2P error: 寻址服务返回 HTTP 500", 1, 0},
      {"unknown code", true, "654321", std::nullopt, "{}", 404, "", 0, "fail 设备代码不存在或访问密码错误", 1, 0},
      {"host update required is no message of its own", true, "654321", std::nullopt, "{}", 426, "", 0,
       "fail 设备代码不存在或访问密码错误", 1, 0},
      {"code lookup fails, endpoint lookup finds", true, "654321", peer(kPeerKey, ""), "{}", 404, found_body(stored),
       200, "endpoint aa relays=2 direct=1 ticket=dev-t", 1, 1},
      {"both fail, stored key taken", true, "654321", peer(kPeerKey, ""), "{}", 500, R"({"found":false})", 200,
       "endpoint bb relays=2 direct=0 noticket", 1, 1},
      {"found reply with a bad ticket falls back", true, "654321", peer(kPeerKey, ""), found_body("tervin://zz"), 200,
       "", 0, "endpoint bb relays=2 direct=0 noticket", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.clear_scripts();
    const std::size_t code0 = srv_.request_count("/v1/resolve/");
    const std::size_t ep0 = srv_.request_count("/v1/resolve-endpoint/");
    if (!c.code_reply.empty()) srv_.script("/v1/resolve/", reply(c.code_status, c.code_reply));
    if (!c.endpoint_reply.empty()) srv_.script("/v1/resolve-endpoint/", reply(c.endpoint_status, c.endpoint_reply));
    EXPECT_EQ(resolve(input("123-456-789", c.coord, c.access, c.peer)), c.expect);
    EXPECT_EQ(srv_.request_count("/v1/resolve/") - code0, c.code_requests);
    EXPECT_EQ(srv_.request_count("/v1/resolve-endpoint/") - ep0, c.endpoint_requests);
  }
}

TEST_F(DiagTargetTest, TrustedPeerRule) {
  const std::string stored = link();
  struct Case {
    const char* name;
    bool coord;
    std::string access;
    identity::TrustedPeer peer;
    std::uint8_t mode;
    std::string code_reply, endpoint_reply;
    std::string expect;
  };
  identity::TrustedPeer no_code = peer(kPeerKey, stored);
  no_code.device_code = "";
  const Case cases[] = {
      {"looked up by its code", true, "654321", peer("", ""), 0, found_body(stored), "",
       "endpoint aa relays=2 direct=1 ticket=dev-t"},
      {"looked up by its key, errors dropped", true, "", peer(kPeerKey, stored), 0, "", "{oops",
       "endpoint aa relays=2 direct=1 ticket=dev-t"},
      {"no code: key lookup even with an access code", true, "654321", no_code, 0, "", "{oops",
       "endpoint aa relays=2 direct=1 ticket=dev-t"},
      {"stored key", false, "", peer(kPeerKey, ""), 0, "", "", "endpoint bb relays=2 direct=0 noticket"},
      {"stored host and port", false, "", peer("", "127.0.0.1:40001"), 0, "", "", "plain 127.0.0.1:40001 fp=cc"},
      {"stored bare host takes the port", false, "", peer("", "127.0.0.2"), 0, "", "", "plain 127.0.0.2:39481 fp=cc"},
      {"stored overlay address refused by native mode", false, "", peer("", "100.64.1.2:40001"), 1, "", "",
       "fail 设备代码不存在或访问密码错误"},
      {"nothing stored", false, "", peer("", ""), 0, "", "", "fail 设备代码不存在或访问密码错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.clear_scripts();
    if (!c.code_reply.empty()) srv_.script("/v1/resolve/", reply(200, c.code_reply));
    if (!c.endpoint_reply.empty()) srv_.script("/v1/resolve-endpoint/", reply(200, c.endpoint_reply));
    EXPECT_EQ(resolve(input("dev-1", c.coord, c.access, c.peer, c.mode)), c.expect);
  }
  // Eight digits are no device code: the peer stored under that id is found.
  identity::TrustedPeer eight = peer(kPeerKey, "");
  eight.device_id = "1234-5678";
  EXPECT_EQ(resolve(input("1234-5678", false, "", eight)), "endpoint bb relays=2 direct=0 noticket");
}

TEST_F(DiagTargetTest, TicketKeyAndAddressRules) {
  auto direct_only = input(link(), false, "");
  direct_only.snapshot.wan_config.direct_only_no_relay = true;
  auto native_fp = input("127.0.0.1:5000", false, "", std::nullopt, 1);
  native_fp.options.cert_fingerprint = std::string(64, 'D');
  struct Case {
    const char* name;
    ResolutionInput in;
    std::string expect;
  };
  const Case cases[] = {
      {"ticket link", input(link(), false, ""), "endpoint aa relays=2 direct=1 ticket=dev-t"},
      {"ticket link, direct only", direct_only, "endpoint aa relays=0 direct=1 ticket=dev-t"},
      {"ticket link that does not parse", input("tervin://%%%", false, ""),
       "fail " + identity::parse_ticket("tervin://%%%").error().display()},
      {"ticket with a bad key", input(link(ticket("nothex")), false, ""),
       "fail WAN / P2P error: invalid endpoint_id in ticket: invalid endpoint id: expected 64 hexadecimal digits, got "
       "6 characters ticket=dev-t"},
      {"endpoint id", input(kPeerKey, false, ""), "endpoint bb relays=2 direct=0 noticket"},
      {"address", input("127.0.0.1:5000", false, ""), "plain 127.0.0.1:5000 nofp"},
      {"address with nine digits", input("10.0.0.1:39481", false, ""), "plain 10.0.0.1:39481 nofp"},
      {"bare IPv6", input("::1", false, ""), "plain ::1:39481 nofp"},
      {"native mode pins the options' fingerprint", native_fp, "plain 127.0.0.1:5000 fp=dd"},
      {"overlay address in automatic mode", input("100.64.0.9", false, ""), "plain 100.64.0.9:39481 nofp"},
      {"overlay address in native mode", input("100.64.0.9", false, "", std::nullopt, 1),
       "fail select Tailscale for this address"},
      {"mapped overlay address in native mode", input("[::ffff:100.64.0.9]:5000", false, "", std::nullopt, 1),
       "fail select Tailscale for this address"},
      {"overlay IPv6 in native mode", input("[fd7a:115c:a1e0::5]:5000", false, "", std::nullopt, 1),
       "fail select Tailscale for this address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.in), c.expect);
  }
  EXPECT_EQ(srv_.requests().size(), 0u);
}

TEST(DiagTargetSteps, LanCandidateFromDiscoveryOrOptions) {
  ResolutionInput in;
  in.target = "dev-9";
  in.options.peer_hint = "dev-9";
  discovery::DiscoveredPeer found;
  found.device_id = "dev-9";
  found.addresses = {asio::ip::make_address("100.64.0.3"), asio::ip::make_address("192.168.7.20")};
  found.port = 39490;
  in.discovered = [&] { return std::optional<discovery::DiscoveredTable>(discovery::DiscoveredTable{{"dev-9", found}}); };

  // Automatic mode takes the first address.
  auto step = lan_candidate(in);
  EXPECT_TRUE(step.peer_on_lan);
  ASSERT_TRUE(step.candidate);
  EXPECT_EQ(step.candidate->addr, ep("100.64.0.3", 39490));
  EXPECT_EQ(step.candidate->fingerprint, std::nullopt);

  // Native mode skips the overlay address; the trusted peer's fingerprint is pinned.
  identity::TrustedPeer p;
  p.device_id = "dev-9";
  p.cert_fingerprint = kFp;
  in.snapshot.trusted_peers["dev-9"] = p;
  in.mode = 1;
  step = lan_candidate(in);
  ASSERT_TRUE(step.candidate);
  EXPECT_EQ(step.candidate->addr, ep("192.168.7.20", 39490));
  EXPECT_EQ(step.candidate->fingerprint, std::optional<std::string>(kFp));

  // No record: the native-mode options' discovered LAN address.
  in.discovered = [] { return std::optional<discovery::DiscoveredTable>(); };
  in.options.mode = text::LinkMode::Quenlor;
  in.options.lan_address = "192.168.7.21";
  in.options.lan_discovered = true;
  step = lan_candidate(in);
  EXPECT_FALSE(step.peer_on_lan);
  ASSERT_TRUE(step.candidate);
  EXPECT_EQ(step.candidate->addr, ep("192.168.7.21", 39481));

  // A ticket link is parsed for the later steps.
  in.target = link();
  in.options.lan_address.clear();
  step = lan_candidate(in);
  EXPECT_FALSE(step.candidate);
  ASSERT_TRUE(step.target_ticket);
  EXPECT_EQ(step.target_ticket->device_id, "dev-t");
}

TEST(DiagTargetSteps, EndpointFilterAndDirectOnlyCheck) {
  vantel::EndpointAddr addr;
  addr.relay_urls = {"https://relay.one"};
  addr.direct_addrs = {ep("100.64.0.3", 1), ep("5.5.0.1", 2), ep("::ffff:100.64.0.4", 3)};

  EXPECT_EQ(filter_diag_endpoint(addr, 0, false), addr);
  const auto native = filter_diag_endpoint(addr, 1, false);
  EXPECT_EQ(native.relay_urls, addr.relay_urls);
  EXPECT_EQ(native.direct_addrs, std::vector<asio::ip::udp::endpoint>{ep("5.5.0.1", 2)});
  const auto direct = filter_diag_endpoint(addr, 0, true);
  EXPECT_TRUE(direct.relay_urls.empty());
  EXPECT_EQ(direct.direct_addrs, addr.direct_addrs);

  EXPECT_EQ(direct_only_check(true, direct), std::nullopt);
  vantel::EndpointAddr relays_only;
  relays_only.relay_urls = {"https://relay.one"};
  EXPECT_EQ(direct_only_check(false, relays_only), std::nullopt);
  EXPECT_EQ(direct_only_check(true, filter_diag_endpoint(relays_only, 0, true)),
            std::optional<std::string>(
                "纯直连模式连接失败：未发现可达的局域网、Tailscale 或公网直连路径（已禁止使用中继服务器）"));
}

TEST(DiagTargetSteps, SameSubnetCandidate) {
  const auto v4 = [](const char* s) { return asio::ip::make_address_v4(s); };
  struct Case {
    const char* name;
    std::vector<const char*> ticket_addrs;
    std::uint16_t lan_port;
    std::string fp;
    std::vector<const char*> locals;
    std::optional<DiagCandidate> expect;
  };
  const Case cases[] = {
      {"same /24", {"5.5.0.1", "192.168.1.20"}, 39482, kFp, {"192.168.1.7"},
       DiagCandidate{ep("192.168.1.20", 39482), kFp}},
      {"other /24", {"192.168.1.20"}, 39482, kFp, {"192.168.2.7"}, std::nullopt},
      {"no LAN port", {"192.168.1.20"}, 0, kFp, {"192.168.1.7"}, std::nullopt},
      {"no fingerprint", {"192.168.1.20"}, 39482, "", {"192.168.1.7"}, std::nullopt},
      {"172.32 is not private", {"172.32.0.5"}, 39482, kFp, {"172.32.0.7"}, std::nullopt},
      {"172.16/12", {"172.31.4.5"}, 39482, kFp, {"172.31.4.9"}, DiagCandidate{ep("172.31.4.5", 39482), kFp}},
      {"first match wins", {"10.1.2.3", "10.1.2.4"}, 7, kFp, {"10.1.2.1"}, DiagCandidate{ep("10.1.2.3", 7), kFp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ticket();
    t.direct_addrs.clear();
    for (const char* a : c.ticket_addrs) t.direct_addrs.push_back(ep(a, 40000));
    t.lan_quic_port = c.lan_port;
    t.cert_fingerprint = c.fp;
    std::vector<asio::ip::address_v4> locals;
    for (const char* l : c.locals) locals.push_back(v4(l));
    EXPECT_EQ(same_subnet_candidate(t, locals), c.expect);
  }
  EXPECT_EQ(same_subnet_candidate(std::nullopt, {v4("192.168.1.7")}), std::nullopt);
}

TEST(DiagTargetSteps, OverlayCandidate) {
  auto t = ticket();
  t.direct_addrs = {ep("5.5.0.1", 40000), ep("100.100.1.2", 40000), ep("100.64.0.1", 40000)};
  EXPECT_EQ(overlay_candidate(t, 0, 39481, true), (DiagCandidate{ep("100.100.1.2", 39482), kFp}));
  EXPECT_EQ(overlay_candidate(t, 1, 39481, true), std::nullopt);
  EXPECT_EQ(overlay_candidate(t, 0, 39481, false), std::nullopt);
  t.lan_quic_port = 0;
  EXPECT_EQ(overlay_candidate(t, 0, 39481, true), (DiagCandidate{ep("100.100.1.2", 39481), kFp}));
  t.cert_fingerprint.clear();
  EXPECT_EQ(overlay_candidate(t, 0, 39481, true), std::nullopt);
  t = ticket();
  EXPECT_EQ(overlay_candidate(t, 0, 39481, true), std::nullopt);
}
