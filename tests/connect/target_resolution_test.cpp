#include "connect/target_resolution.h"

#include <gtest/gtest.h>

#include <deque>

#include "connect/desk_peer.h"

namespace tervin::connect {
namespace {

using Do = ResolveStep::Do;
using wan::CoordResolveResp;

const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

bool key_check(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string link_for(const std::string& endpoint_id, const std::string& code = "123456789") {
  identity::TervinTicket t;
  t.endpoint_id = endpoint_id;
  t.device_id = "dev-1";
  t.device_code = code;
  t.relay_urls = {"https://relay.a"};
  return *identity::encode_ticket(t);
}

identity::DeviceIdentity snapshot_with(std::string coord, std::optional<identity::TrustedPeer> peer) {
  identity::DeviceIdentity d;
  d.wan_config.coord_url = std::move(coord);
  if (peer) d.trusted_peers[peer->device_id] = *peer;
  return d;
}

identity::TrustedPeer peer(std::string endpoint_id, std::string last_ticket) {
  return testing::desk_peer(std::move(endpoint_id), std::move(last_ticket));
}

Result<CoordResolveResp> found(std::string ticket) {
  CoordResolveResp r;
  r.found = true;
  r.ticket = std::move(ticket);
  return r;
}

// Runs a resolution, answering each lookup from `answers`, and writes every
// text and the closing step as one line each.
template <class Resolution>
std::vector<std::string> drive(Resolution& r, std::deque<Result<CoordResolveResp>> answers) {
  std::vector<std::string> log;
  ResolveStep s = r.start();
  for (;;) {
    for (auto& t : s.texts) log.push_back(t);
    if (s.what == Do::LookupCode || s.what == Do::LookupEndpoint) {
      log.push_back(std::string(s.what == Do::LookupCode ? "lookup code " : "lookup endpoint ") + s.arg);
      if (answers.empty()) {
        log.push_back("no answer scripted");
        return log;
      }
      auto a = std::move(answers.front());
      answers.pop_front();
      if constexpr (std::is_same_v<Resolution, DeviceCodeResolution>) {
        s = s.what == Do::LookupCode ? r.on_code_lookup(std::move(a)) : r.on_endpoint_lookup(std::move(a));
      } else {
        s = r.on_lookup(std::move(a));
      }
      continue;
    }
    if (s.what == Do::Race) log.push_back("race " + (s.ticket ? "ticket " + s.ticket->endpoint_id.substr(0, 2) : "id " + s.arg.substr(0, 2)) + " code=" + s.code_text);
    if (s.what == Do::StoredAddress) log.push_back("stored " + s.host + ":" + std::to_string(s.port));
    if (s.what == Do::Fail) log.push_back(s.failure);
    return log;
  }
}

TEST(TargetResolution, Rules) {
  const auto snap = snapshot_with("https://coord.test", peer(kOtherKey, ""));
  struct Case {
    const char* target;
    std::uint8_t mode;
    TargetRule rule;
  };
  const std::string key = kKey;
  const Case cases[] = {
      {"tervin://abcdef", 0, TargetRule::Ticket},      {"tervin://abcdef", 2, TargetRule::PlainAddress},
      {"tervin://", 0, TargetRule::Ticket},            {"tervin:/", 0, TargetRule::PlainAddress},
      {"123 456 789", 1, TargetRule::DeviceCode},      {"123456789", 2, TargetRule::PlainAddress},
      {"1.2.3.4:56789", 0, TargetRule::PlainAddress},  {"dev-1", 0, TargetRule::TrustedPeer},
      {key.c_str(), 0, TargetRule::EndpointId},        {kOtherKey.c_str(), 0, TargetRule::TrustedPeer},
      {"desk.lan:39481", 0, TargetRule::PlainAddress}, {"12345678", 0, TargetRule::PlainAddress},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_target(c.target, c.mode, snap, key_check), c.rule) << c.target;
}

TEST(TargetResolution, TicketLinks) {
  auto ok = resolve_ticket_target(link_for(kKey), key_check);
  ASSERT_EQ(ok.what, Do::Race);
  EXPECT_EQ(ok.texts, std::vector<std::string>{"正在解析跨网连接串并提取候选路由..."});
  EXPECT_EQ(ok.code_text, "123456789");
  auto bad = resolve_ticket_target("tervin://@@@", key_check);
  EXPECT_EQ(bad.what, Do::Fail);
  EXPECT_TRUE(bad.failure.starts_with("connect failed: ")) << bad.failure;
  auto bad_key = resolve_ticket_target(link_for("short"), key_check);
  EXPECT_EQ(bad_key.what, Do::Fail);
  EXPECT_NE(bad_key.failure.find("invalid endpoint_id in ticket: short"), std::string::npos) << bad_key.failure;
}

TEST(TargetResolution, DeviceCodeFlows) {
  const std::string lookup_text = "正在连接寻址服务验证设备码 123 456 789...";
  const std::string endpoint_text = "正在通过已信任设备密钥获取 123 456 789 最新在线地址...";
  const std::string cache_text = "寻址服务未命中，正在使用本地缓存地址尝试重连...";
  const std::string wan_down = CoreError::wan("coord unreachable").display();
  struct Case {
    const char* name;
    std::string coord;
    std::string access;
    std::optional<identity::TrustedPeer> peer;
    std::deque<Result<CoordResolveResp>> answers;
    std::vector<std::string> log;
  };
  std::deque<Case> cases;
  cases.push_back({"found", "https://coord.test", "pin", std::nullopt, {}, {}});
  cases.back().answers.push_back(found(link_for(kKey)));
  cases.back().log = {lookup_text, "lookup code 123456789", "race ticket aa code=123456789"};

  cases.push_back({"empty access code, no peer: no request", "https://coord.test", "", std::nullopt, {},
                   {"connect failed: 设备代码不存在或访问密码错误"}});

  cases.push_back({"empty access code, peer key: endpoint lookup", "https://coord.test", "", peer(kOtherKey, ""), {},
                   {endpoint_text, "lookup endpoint " + kOtherKey, "race ticket bb code=123456789"}});
  cases.back().answers.push_back(found(link_for(kOtherKey)));

  cases.push_back({"too many skips endpoint lookup and cache", "https://coord.test", "pin",
                   peer(kOtherKey, link_for(kOtherKey)), {},
                   {lookup_text, "lookup code 123456789", "connect failed: 尝试次数过多，请稍后再试"}});
  cases.back().answers.push_back(CoreError::message("尝试次数过多，请稍后再试"));

  cases.push_back({"static message is final", "https://coord.test", "pin", peer(kOtherKey, link_for(kOtherKey)), {},
                   {lookup_text, "lookup code 123456789", "connect failed: refused outright"}});
  cases.back().answers.push_back(CoreError::static_message("refused outright"));

  cases.push_back({"service down: cached ticket", "https://coord.test", "pin", peer("", link_for(kOtherKey)), {},
                   {lookup_text, "lookup code 123456789", cache_text, "race ticket bb code=123456789"}});
  cases.back().answers.push_back(CoreError::wan("coord unreachable"));

  cases.push_back({"service down, nothing cached: the lookup error", "https://coord.test", "pin", std::nullopt, {},
                   {lookup_text, "lookup code 123456789", "connect failed: " + wan_down}});
  cases.back().answers.push_back(CoreError::wan("coord unreachable"));

  cases.push_back({"endpoint lookup misses, first Wan error kept, cache key", "https://coord.test", "pin",
                   peer(kOtherKey, "junk"), {},
                   {lookup_text, "lookup code 123456789", endpoint_text, "lookup endpoint " + kOtherKey, cache_text,
                    "race id bb code=123456789"}});
  cases.back().answers.push_back(CoreError::wan("coord unreachable"));
  cases.back().answers.push_back(CoreError::protocol("odd"));

  cases.push_back({"malformed reply ticket falls through to the failure", "https://coord.test", "pin", std::nullopt,
                   {}, {lookup_text, "lookup code 123456789", "connect failed: 设备代码不存在或访问密码错误"}});
  cases.back().answers.push_back(found("tervin://not-base64!"));

  cases.push_back({"reply for a bad key is dropped", "https://coord.test", "pin", std::nullopt, {},
                   {lookup_text, "lookup code 123456789", "connect failed: 设备代码不存在或访问密码错误"}});
  cases.back().answers.push_back(found(link_for("nokey")));

  cases.push_back({"no coord: no request, cache tried", "  ", "pin", peer(kOtherKey, ""), {},
                   {cache_text, "race id bb code=123456789"}});
  cases.push_back({"no coord, nothing cached", "", "pin", std::nullopt, {},
                   {"connect failed: 未配置 9 位设备码寻址服务地址：请在网络设置中配置协调服务地址，或直接粘贴跨网连接串"}});

  for (auto& c : cases) {
    const auto snap = snapshot_with(c.coord, c.peer);
    DeviceCodeResolution r("123456789", c.access, snap, key_check);
    EXPECT_EQ(drive(r, std::move(c.answers)), c.log) << c.name;
  }
}

TEST(TargetResolution, DeviceCodeLookupErrorPreference) {
  // A peer without any cached route: the Wan error of the endpoint lookup is shown.
  const auto snap = snapshot_with("https://coord.test", peer("not-a-key", ""));
  DeviceCodeResolution r("123456789", "pin", snap, key_check);
  std::deque<Result<CoordResolveResp>> answers;
  answers.push_back(CoreError::message("设备代码不存在或访问密码错误"));
  answers.push_back(CoreError::wan("later"));
  auto log = drive(r, std::move(answers));
  EXPECT_EQ(log.back(), "connect failed: " + CoreError::wan("later").display());
}

TEST(TargetResolution, TrustedPeerFlows) {
  const std::string query = "正在查询已信任设备 Desk 的最新在线地址...";
  struct Case {
    const char* name;
    std::string coord;
    std::string access;
    identity::TrustedPeer peer;
    std::deque<Result<CoordResolveResp>> answers;
    std::vector<std::string> log;
  };
  std::deque<Case> cases;
  cases.push_back({"code lookup", "https://c", "pin", peer(kOtherKey, ""), {},
                   {query, "lookup code 123456789", "race ticket aa code=123456789"}});
  cases.back().answers.push_back(found(link_for(kKey)));
  cases.push_back({"endpoint lookup without access code, miss, key", "https://c", "", peer(kOtherKey, ""), {},
                   {query, "lookup endpoint " + kOtherKey, "race id bb code=123456789"}});
  cases.back().answers.push_back(CoreError::wan("down"));
  cases.push_back({"static message final", "https://c", "pin", peer(kOtherKey, ""), {},
                   {query, "lookup code 123456789", "connect failed: nope"}});
  cases.back().answers.push_back(CoreError::static_message("nope"));
  cases.push_back({"no coord: stored link", "", "pin", peer(kOtherKey, link_for(kKey)), {},
                   {query, "race ticket aa code=123456789"}});
  cases.push_back({"stored address", "", "pin", peer("", "desk.lan:4100"), {},
                   {query, "正在解析历史直连地址 desk.lan:4100...", "stored desk.lan:4100"}});
  cases.push_back({"stored host without port", "", "pin", peer("", "desk.lan"), {},
                   {query, "正在解析历史直连地址 desk.lan:39481...", "stored desk.lan:39481"}});
  cases.push_back({"nothing usable", "", "pin", peer("", ""), {}, {query, std::string(kTextNoEndpointAddr)}});
  for (auto& c : cases) {
    const auto snap = snapshot_with(c.coord, c.peer);
    TrustedPeerResolution r(c.peer, c.access, snap, 39481, key_check);
    EXPECT_EQ(drive(r, std::move(c.answers)), c.log) << c.name;
  }
}

TEST(TargetResolution, LanFirstAndPlainAddressRules) {
  EXPECT_EQ(lan_first_text("Desk", asio::ip::make_address("192.168.1.7")),
            "发现同局域网设备 Desk (192.168.1.7)，正在建立局域网高速直连...");
  struct Case {
    std::optional<CoreError> error;
    bool final;
    const char* text;
  };
  Case cases[] = {
      {CoreError::message("设备代码不存在或访问密码错误"), true, "connect failed: 设备代码不存在或访问密码错误"},
      {CoreError::quic_connect("refused"), false, "局域网直连未响应，正在自动切换跨网穿透通道..."},
      {std::nullopt, false, "局域网直连未响应，正在自动切换跨网穿透通道..."},
  };
  for (const auto& c : cases) {
    auto got = lan_first_after_failure(c.error);
    EXPECT_EQ(got.final, c.final);
    EXPECT_EQ(got.text, c.text);
  }

  struct AddrCase {
    std::uint8_t mode;
    const char* ip;
    bool refused;
  };
  const AddrCase addrs[] = {{0, "100.64.0.1", false}, {1, "100.64.0.1", true},     {1, "::ffff:100.100.0.1", true},
                            {1, "fd7a:115c:a1e0::1", true}, {1, "10.0.0.1", false}, {1, "100.128.0.1", false}};
  for (const auto& a : addrs) {
    auto r = plain_address_refusal(a.mode, asio::ip::make_address(a.ip));
    EXPECT_EQ(r.has_value(), a.refused) << int(a.mode) << " " << a.ip;
    if (r) {
      EXPECT_EQ(r->display(), CoreError::wan("select Tailscale for this address").display());
    }
  }
}

}  // namespace
}  // namespace tervin::connect
