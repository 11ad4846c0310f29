// g++ 12 at -O3 reports the table's brace-initialised vectors as maybe uninitialised (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "connect/connect_race.h"

#include <gtest/gtest.h>

#include "connect/progress_schedule.h"
#include "wan/address_rules.h"

// g++ 12 at -O3 misreads the vectors inside the case tables as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tervin::connect {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;
using Ep = asio::ip::udp::endpoint;

// Each address gets port 5000, while the expected plans show 4100: direct candidates are dialled
// on the ticket's LAN QUIC port, not on the port stored with the address.
identity::TervinTicket ticket_with(std::vector<const char*> ips, std::uint16_t lan_port, std::string fp = "FP") {
  identity::TervinTicket t;
  t.endpoint_id = std::string(64, 'a');
  t.device_id = "dev-1";
  t.lan_quic_port = lan_port;
  t.cert_fingerprint = std::move(fp);
  for (auto ip : ips) t.direct_addrs.emplace_back(make_address(ip), 5000);
  return t;
}

// "kind ip:port" per direct candidate, then "peer limit/delay/quiet".
std::vector<std::string> describe(const RacePlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.direct) {
    // Each line carries the expected fingerprint too, so a candidate checked against the wrong
    // certificate fails the comparison.
    const char* k = c.kind == DirectKind::Overlay ? "overlay " : c.kind == DirectKind::Lan ? "lan " : "public ";
    out.push_back(k + wan::socket_addr_text(c.target) + " " + c.expected_fingerprint);
  }
  // A plan without a peer candidate adds no line, so an empty list means that nothing is raced at
  // all. The limit is printed in milliseconds.
  if (plan.peer)
    out.push_back("peer " + std::to_string(plan.peer->limit.count()) + (plan.peer->delay_first ? " delay" : "") +
                  (plan.peer->quiet ? " quiet" : ""));
  return out;
}

TEST(ConnectRace, CandidatePlans) {
  const auto mixed = ticket_with({"203.0.113.1", "192.168.5.20", "100.80.0.7", "198.51.100.2", "203.0.113.1",
                                  "198.51.100.3", "192.168.5.21"},
                                 4100);
  const auto no_fp = ticket_with({"203.0.113.1", "192.168.5.20"}, 4100, "");
  const auto port0 = ticket_with({"203.0.113.1", "192.168.5.20", "100.80.0.7"}, 0);
  const auto nothing = ticket_with({}, 4100);
  // With a ticket, this peer's overlay address is raced on the ticket's port and fingerprint.
  // Without one, it falls back to the task's port 39481 and the peer's own FP-peer.
  identity::TrustedPeer peer;
  peer.cert_fingerprint = "FP-peer";
  peer.last_tailscale_ip = "100.90.0.1";
  const std::vector<asio::ip::address_v4> local = {make_address_v4("192.168.5.3")};
  struct Case {
    const char* name;
    // Filled by position: ticket, trusted peer, mode, direct only, live endpoint, the task's port,
    // local IPv4 addresses, whether a local overlay exists, and the number of addresses in the
    // ticket. The neighbouring bools are easy to swap without a compile error.
    RaceSetup setup;
    std::vector<std::string> plan;
  };
  const Case cases[] = {
      {"all kinds, public capped at two, duplicates skipped",
       {&mixed, &peer, 0, false, false, 39481, local, true, 7},
       {"overlay 100.80.0.7:4100 FP", "overlay 100.90.0.1:4100 FP", "lan 192.168.5.20:4100 FP",
        "public 203.0.113.1:4100 FP", "public 100.80.0.7:4100 FP", "peer 22000 delay"}},
      {"no local overlay: no overlay candidates",
       {&mixed, &peer, 0, false, false, 39481, local, false, 7},
       {"lan 192.168.5.20:4100 FP", "public 203.0.113.1:4100 FP", "public 100.80.0.7:4100 FP", "peer 22000 delay"}},
      {"mode 1 never races overlay; other subnet no lan",
       {&mixed, &peer, 1, false, true, 39481, {make_address_v4("192.168.6.3")}, true, 7},
       {"public 203.0.113.1:4100 FP", "public 198.51.100.2:4100 FP", "peer 14000 quiet"}},
      {"ticket without fingerprint: only the peer-to-peer candidate",
       {&no_fp, &peer, 0, false, false, 39481, local, true, 2},
       {"peer 22000"}},
      {"lan port 0: overlay on the task's port only",
       {&port0, nullptr, 0, false, false, 39481, local, true, 3},
       {"overlay 100.80.0.7:39481 FP", "peer 22000 delay"}},
      {"no ticket: overlay from the trusted peer with its fingerprint",
       {nullptr, &peer, 0, false, false, 39481, local, true, 0},
       {"overlay 100.90.0.1:39481 FP-peer", "peer 22000 delay"}},
      {"direct only without IPs: no candidate at all",
       {&nothing, nullptr, 0, true, false, 39481, local, true, 0},
       {}},
      {"direct only with IPs still runs the peer-to-peer candidate",
       {&mixed, nullptr, 0, true, false, 39481, {}, false, 7},
       {"public 203.0.113.1:4100 FP", "public 100.80.0.7:4100 FP", "peer 22000"}},
      {"mode 1 public list skips overlay addresses",
       {&mixed, nullptr, 1, true, false, 39481, {}, false, 7},
       {"public 203.0.113.1:4100 FP", "public 198.51.100.2:4100 FP", "peer 22000"}},
  };
  // In these rows the peer candidate is delayed just where an overlay or LAN candidate runs beside
  // it; public candidates alone do not hold it back. A live endpoint shortens its limit from 22000
  // to 14000 and makes it quiet.
  for (const auto& c : cases) EXPECT_EQ(describe(plan_race(c.setup)), c.plan) << c.name;

  // Uses the first row again, so the indexes depend on its order: 0 and 1 are overlay, 2 is LAN, 3
  // and 4 are public. A public candidate has no status text of its own.
  const auto plan = plan_race(cases[0].setup);
  EXPECT_EQ(plan.direct[0].text, "检测到 Tailscale 节点 100.80.0.7，正在建立免中继加密直连...");
  EXPECT_EQ(plan.direct[2].text, "检测到同网段内网地址 192.168.5.20，正在并发竞速内网直连与跨网穿透...");
  EXPECT_EQ(plan.direct[3].text, std::nullopt);
  EXPECT_EQ(plan.direct[2].limit, 1'200ms);
  EXPECT_TRUE(plan.direct[2].lan);
  EXPECT_EQ(plan.direct[0].limit, 2'000ms);
  EXPECT_EQ(plan.direct[3].limit, 2'500ms);
  EXPECT_EQ(plan.direct[3].error_text, "public direct timeout");
  EXPECT_FALSE(plan.direct[3].lan);
}

TEST(ConnectRace, ModeFilterOnEndpointIps) {
  const std::vector<Ep> ips = {Ep(make_address("100.64.1.1"), 1), Ep(make_address("10.0.0.1"), 2),
                               Ep(make_address("fd7a:115c:a1e0::9"), 3), Ep(make_address("::ffff:100.64.0.2"), 4)};
  EXPECT_EQ(filter_endpoint_ips(ips, 0).size(), 4u);
  EXPECT_EQ(filter_endpoint_ips(ips, 1), std::vector<Ep>{ips[1]});
  EXPECT_EQ(filter_endpoint_ips(ips, 2), (std::vector<Ep>{ips[0], ips[2], ips[3]}));
}

TEST(ConnectRace, FirstConnectionWins) {
  using Tag = CandidateOutcomeTag;
  // The argument is the number of outcomes to expect. on_outcome returns true while the race
  // should go on: the first failure of three leaves it open, and the connection ends it although
  // one candidate is still out.
  RaceCollector direct(3);
  EXPECT_TRUE(direct.on_outcome(Tag::DirectFailed, false, CoreError::wan("lan direct timeout")));
  EXPECT_FALSE(direct.on_outcome(Tag::DirectConnected, true));
  EXPECT_EQ(direct.winner(), RaceCollector::Winner::Direct);
  EXPECT_TRUE(direct.winner_lan());
  // A later connection is a loser and changes nothing.
  EXPECT_FALSE(direct.on_outcome(Tag::PeerConnected));
  EXPECT_EQ(direct.winner(), RaceCollector::Winner::Direct);

  RaceCollector peer(2);
  EXPECT_FALSE(peer.on_outcome(Tag::PeerConnected));
  EXPECT_FALSE(peer.on_outcome(Tag::DirectConnected, true));
  EXPECT_EQ(peer.winner(), RaceCollector::Winner::Peer);
  EXPECT_EQ(kRaceLostCode, 0u);
  EXPECT_EQ(kRaceLostReason, "race lost");

  // No winner: the peer error beats the direct one, direct-only beats both.
  RaceCollector none(3);
  // An abandoned candidate uses up one of the three outcomes, so the third call returns false. The
  // peer error arrives first and the direct one last, which shows that the choice goes by kind and
  // not by arrival.
  EXPECT_TRUE(none.on_outcome(Tag::PeerFailed, false, CoreError::wan("relay gone")));
  EXPECT_TRUE(none.on_abandoned());
  EXPECT_FALSE(none.on_outcome(Tag::DirectFailed, false, CoreError::wan("public direct timeout")));
  EXPECT_EQ(none.winner(), RaceCollector::Winner::None);
  EXPECT_EQ(none.no_winner_error(false).cause(), "relay gone");
  EXPECT_EQ(none.no_winner_error(true).cause(), kTextDirectOnlyFailed);
  RaceCollector only_direct(1);
  only_direct.on_outcome(Tag::DirectFailed, false, CoreError::wan("public direct timeout"));
  EXPECT_EQ(only_direct.no_winner_error(false).cause(), "public direct timeout");
  // With no candidates there is nothing to wait for, so a caller must check collecting() before it
  // waits for a first outcome. The error is then the general timeout text.
  RaceCollector empty(0);
  EXPECT_FALSE(empty.collecting());
  EXPECT_EQ(empty.no_winner_error(false).display(), CoreError::wan("连接超时：双方中继或直连 UDP 不可达").display());
  // size() counts UTF-8 bytes, not characters, so an edit that changes the text's byte length
  // fails here.
  EXPECT_EQ(kTextPeerTimeout.size(), 50u);
}

TEST(ConnectRace, SecondAttemptRules) {
  // Plain message errors end the connect at once, while a WAN error such as the handshake timeout
  // leaves room for a second attempt.
  EXPECT_TRUE(first_error_is_final(CoreError::message("设备代码不存在或访问密码错误")));
  EXPECT_TRUE(first_error_is_final(CoreError::static_message("x")));
  EXPECT_FALSE(first_error_is_final(CoreError::wan(std::string(kTextDirectHandshakeTimeout))));
  // Only the QUIC connection error counts as a failed direct handshake here; a plain message does
  // not, so it gives no reason to retry.
  EXPECT_FALSE(direct_handshake_failure_counts(CoreError::message("refused")));
  EXPECT_TRUE(direct_handshake_failure_counts(CoreError::quic_connection("reset")));

  struct Case {
    // One of the first three flags is enough as a reason for a retry, and without any of them
    // three addresses do not help. Direct only also needs an address: all three reasons with 0
    // addresses are refused, one reason with 1 address is allowed.
    bool fresh, live, direct_failed, direct_only;
    std::size_t ips;
    bool allowed;
  };
  const Case cases[] = {
      {false, false, false, false, 3, false}, {true, false, false, false, 0, true},
      {false, true, false, false, 0, true},   {false, false, true, false, 0, true},
      {true, true, true, true, 0, false},     {false, false, true, true, 1, true},
  };
  // A failing row is identified by its inputs run together: the fourth prints as 00100.
  for (const auto& c : cases)
    EXPECT_EQ(second_attempt_allowed(c.fresh, c.live, c.direct_failed, c.direct_only, c.ips), c.allowed)
        << c.fresh << c.live << c.direct_failed << c.direct_only << c.ips;
  EXPECT_EQ(second_attempt_text(true), "已获取最新在线地址，正在初始化第 2 次穿透重连...");
  EXPECT_EQ(second_attempt_text(false), "检测到本机网络通道可能已失效，正在重建打洞组件并自动重试...");
  EXPECT_EQ(kSecondAttemptLimit, 22s);
  EXPECT_EQ(kHandshakeLimit, 12s);
  EXPECT_EQ(kPeerFirstDelay, 250ms);

  // Fixed time points keep the edge exact without reading a clock. The second argument is the
  // current time and the third the deadline; an unfinished attempt is out of time at the deadline
  // itself, not one step after it.
  const auto now = std::chrono::steady_clock::time_point{} + 5s;
  EXPECT_TRUE(direct_attempt_in_time(true, now, now));  // completion at the deadline wins
  EXPECT_FALSE(direct_attempt_in_time(false, now, now));
  EXPECT_TRUE(direct_attempt_in_time(false, now - 1ms, now));
}

TEST(ConnectRace, Requery) {
  auto old_ticket = ticket_with({"203.0.113.1"}, 4100, "FP-old");
  const std::string old_link = *identity::encode_ticket(old_ticket);
  // The query needs all of these at once: a ticket link as the target, its decoded ticket, a
  // coordinator address and a full-length endpoint id. Each line below takes one away; "123456789"
  // is a device code, not a link.
  EXPECT_TRUE(requery_applies(old_link, &old_ticket, "https://coord"));
  EXPECT_FALSE(requery_applies(old_link, &old_ticket, ""));
  EXPECT_FALSE(requery_applies("123456789", &old_ticket, "https://coord"));
  EXPECT_FALSE(requery_applies(old_link, nullptr, "https://coord"));
  auto short_id = old_ticket;
  short_id.endpoint_id = "abc";
  EXPECT_FALSE(requery_applies(old_link, &short_id, "https://coord"));

  auto reply_for = [](const identity::TervinTicket& t) {
    wan::CoordResolveResp r;
    r.found = true;
    r.ticket = *identity::encode_ticket(t);
    return r;
  };
  auto newer = ticket_with({"198.51.100.9"}, 4200, "FP-new");
  auto taken = accept_requeried_ticket(old_ticket, old_link, reply_for(newer));
  ASSERT_TRUE(taken);
  // The reply changes where the host is dialled, not which certificate is expected: the new
  // addresses are taken, but FP-new is dropped for the old fingerprint.
  EXPECT_EQ(taken->cert_fingerprint, "FP-old");
  EXPECT_EQ(taken->direct_addrs, newer.direct_addrs);

  auto other_host = newer;
  other_host.endpoint_id = std::string(64, 'b');
  auto other_device = newer;
  other_device.device_id = "dev-2";
  // This reply still carries a ticket that would be accepted, so the found flag alone must reject
  // it.
  auto not_found = reply_for(newer);
  not_found.found = false;
  // A reply equal to the link already tried brings nothing new, so it is refused like one that
  // does not decode.
  wan::CoordResolveResp same;
  same.found = true;
  same.ticket = old_link;
  wan::CoordResolveResp junk;
  junk.found = true;
  junk.ticket = "tervin://%%%";
  EXPECT_FALSE(accept_requeried_ticket(old_ticket, old_link, reply_for(other_host)));
  EXPECT_FALSE(accept_requeried_ticket(old_ticket, old_link, reply_for(other_device)));
  EXPECT_FALSE(accept_requeried_ticket(old_ticket, old_link, not_found));
  EXPECT_FALSE(accept_requeried_ticket(old_ticket, old_link, same));
  EXPECT_FALSE(accept_requeried_ticket(old_ticket, old_link, junk));
  // Without a device id in the old ticket there is nothing to compare, so a reply from dev-2
  // passes; its endpoint id still matches.
  auto anonymous = old_ticket;
  anonymous.device_id.clear();
  EXPECT_TRUE(accept_requeried_ticket(anonymous, old_link, reply_for(other_device)));
}

TEST(ConnectRace, TextsOnlyWhileCurrentAndOneFailure) {
  // Both attempts hold a reference to this counter, so raising it silences an older attempt at
  // once, with no call to that object.
  std::atomic<std::uint64_t> generation{4};
  std::vector<std::string> seen;
  AttemptTexts first(generation, 4, [&](const std::string& t) { seen.push_back("1:" + t); });
  EXPECT_TRUE(first.emit("a"));
  EXPECT_TRUE(first.fail("connect failed: x"));
  EXPECT_FALSE(first.fail("connect failed: y"));
  generation = 5;  // a newer connect
  AttemptTexts second(generation, 5, [&](const std::string& t) { seen.push_back("2:" + t); });
  EXPECT_FALSE(first.emit("late"));
  EXPECT_TRUE(second.emit("b"));
  generation = 6;
  // An outdated attempt sends no text but still records its failure: fail returns false and
  // failed() is true. A false result therefore does not mean that the attempt is still open.
  EXPECT_FALSE(second.fail("connect failed: z"));
  EXPECT_TRUE(second.failed());
  // Three of the six calls reach the sink: the second failure, the late text and the outdated
  // failure leave no trace.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:a", "1:connect failed: x", "2:b"}));
}

}  // namespace
}  // namespace tervin::connect

namespace tervin::connect {
namespace {

TEST(ConnectRace, QuietSilencesOnlyThePreparationText) {
  // The text is due for this one combination; each line below flips a single argument, and each
  // flip alone suppresses it.
  EXPECT_TRUE(prepare_text_due(false, false, true));
  EXPECT_FALSE(prepare_text_due(true, false, true));
  EXPECT_FALSE(prepare_text_due(false, true, true));
  EXPECT_FALSE(prepare_text_due(false, false, false));
  EXPECT_EQ(kTextPreparePunch.size(), 68u);

  // A quiet candidate (live endpoint) still shows the schedule up to its 14 s
  // limit, which ends before the row that announces 22 s.
  RaceSetup live;
  live.endpoint_live = true;
  const auto plan = plan_race(live);
  ASSERT_TRUE(plan.peer);
  EXPECT_TRUE(plan.peer->quiet);
  const SteadyTime t0{};
  ProgressSchedule schedule(t0);
  // The first poll returns every row due so far in one go, so polling once at the 14 s limit gives
  // all three rows, ending with index 2.
  const auto shown = schedule.poll(t0 + plan.peer->limit, false);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown.back(), kProgressSchedule[2].text);
}

}  // namespace
}  // namespace tervin::connect
