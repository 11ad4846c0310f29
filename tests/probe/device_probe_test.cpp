// Device online probing: the query reader, the per-device plan (LAN table,
// endpoint ids, PIN proofs, immediate offline), the export's codes and its
// one answer with the local addressing service, and the overlay probe's
// QUIC handshake to a host on an overlay address inside a namespace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "discovery/lan_discovery.h"
#include "ffi/device_probe.h"
#include "ffi/runtime_handle.h"
#include "identity/test_util.h"
#include "servers/coord_server.h"
#include "servers/test_pki.h"
#include "support/netns_lab.h"
#include "tervin_core.h"

#include <nlohmann/json.hpp>

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using identity::test::TempDir;

const std::string kFp(64, 'a');
const std::string kEp1(64, '1'), kEp2(64, '2'), kEp3 = std::string(63, '3') + "C";

std::string q(const std::string& id, const std::string& target, const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"target\":\"" + target + "\"" + extra + ",\"cert_fingerprint\":\"" + kFp + "\"}";
}

TEST(ProbeQueries, ReaderAcceptsTheDocumentedFormAndNothingElse) {
  auto all = read_probe_queries("[{\"id\":\"a\",\"target\":\"t\",\"pin\":\"1\",\"endpoint_id\":\"e\",\"mode\":\"quenlor\","
                                "\"port\":7,\"peer_hint\":\"h\",\"cert_fingerprint\":\"f\",\"extra\":[1]}]");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& a = (*all)[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.target, "t");
  EXPECT_EQ(a.pin, "1");
  EXPECT_EQ(a.endpoint_id, "e");
  EXPECT_EQ(a.mode, text::LinkMode::Quenlor);
  EXPECT_EQ(a.port, 7);
  EXPECT_EQ(a.peer_hint, "h");
  EXPECT_EQ(a.cert_fingerprint, "f");
  auto nulls = read_probe_queries(" [{\"id\":null,\"target\":null,\"pin\":null,\"endpoint_id\":null,"
                                  "\"cert_fingerprint\":\"\"}] ");
  ASSERT_TRUE(nulls);
  EXPECT_EQ((*nulls)[0].id, "");
  EXPECT_EQ((*nulls)[0].mode, text::LinkMode::Automatic);
  EXPECT_EQ((*nulls)[0].port, 0);
  EXPECT_TRUE(read_probe_queries("[]"));

  const char* bad[] = {
      "",
      "{}",
      "[{\"id\":\"a\"}]",                                              // no cert_fingerprint
      "[{\"cert_fingerprint\":null}]",
      "[{\"peer_hint\":null,\"cert_fingerprint\":\"f\"}]",
      "[{\"id\":\"a\",\"id\":\"b\",\"cert_fingerprint\":\"f\"}]",      // repeated key
      "[{\"port\":\"1\",\"cert_fingerprint\":\"f\"}]",
      "[{\"port\":65536,\"cert_fingerprint\":\"f\"}]",
      "[{\"port\":-1,\"cert_fingerprint\":\"f\"}]",
      "[{\"mode\":\"wifi\",\"cert_fingerprint\":\"f\"}]",
      "[{\"target\":5,\"cert_fingerprint\":\"f\"}]",
      "[{\"cert_fingerprint\":\"f\"}] x",
      "[{\"cert_fingerprint\":\"f\"}",
      "[1]",
  };
  for (const char* b : bad) EXPECT_FALSE(read_probe_queries(b)) << b;
}

discovery::DiscoveredPeer lan_peer(std::string id, std::string name, std::vector<std::string> addrs,
                                   std::string code = "") {
  discovery::DiscoveredPeer p;
  p.device_id = std::move(id);
  p.device_name = std::move(name);
  p.os = "windows";
  for (auto& a : addrs) p.addresses.push_back(make_address(a));
  p.port = 39481;
  p.device_code = std::move(code);
  return p;
}

std::vector<discovery::DiscoveredPeer> lan_table() {
  return {lan_peer("dev-1", "LanOne", {"192.168.1.20"}, "123456789"),
          lan_peer("ovl", "OverlayOnly", {"100.64.0.7"}),
          lan_peer("noaddr", "NoAddress", {}, "555666777"),
          lan_peer("near", "Near", {"10.0.0.1"}),
          lan_peer("tervin://odd", "OddId", {"10.0.0.99"})};
}

TEST(ProbePlan, EachQueryTakesTheCheapestMeans) {
  identity::DeviceIdentity id;
  identity::TrustedPeer tp;
  tp.device_id = "trusted-dev";
  tp.device_code = "987654321";
  tp.endpoint_id = kEp2;
  id.trusted_peers["trusted-dev"] = tp;

  struct Case {
    std::string target;
    std::string extra;  // more members of the query
    std::string want;   // "lan:<name>", "offline", "overlay", "batch:<endpoint>|<code>|<has proof>"
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:39481", "", "lan:LanOne"},
      {"192.168.1.20", "", "lan:LanOne"},
      {" dev-1 ", "", "lan:LanOne"},
      {"123 456 789", "", "lan:LanOne"},
      {"10.0.0.12", "", "offline"},  // not 10.0.0.1
      {"10.0.0.1:x", "", "offline"},
      {"192.168.1.20", ",\"mode\":\"tailscale\"", "overlay"},
      {"100.64.0.7", ",\"mode\":\"quenlor\"", "offline"},
      {"100.64.0.7", "", "lan:OverlayOnly"},
      {"555666777", "", "offline"},  // the peer without addresses is skipped; no PIN
      {"tervin://odd", "", "lan:OddId"},  // not a ticket: the id test still applies
      {"somewhere", ",\"endpoint_id\":\" " + kEp1 + " \"", "batch:" + kEp1 + "||0"},
      {"111222333", ",\"endpoint_id\":\"" + kEp3 + "\"", "batch:" + kEp3 + "|111222333|0"},
      {"111 222 333", ",\"pin\":\" 4321 \"", "batch:|111222333|1"},
      {"111222333", "", "offline"},  // a code without PIN
      {"987-654-321", "", "batch:" + kEp2 + "|987654321|0"},  // the trusted peer's endpoint id
      {"unknown", ",\"peer_hint\":\"trusted-dev\"", "batch:" + kEp2 + "||0"},
      {"unknown", ",\"endpoint_id\":\"not-a-key\"", "offline"},
  };
  std::string doc = "[";
  for (std::size_t i = 0; i < cases.size(); ++i)
    doc += (i ? "," : "") + q("q" + std::to_string(i), cases[i].target, cases[i].extra);
  doc += "]";
  auto queries = read_probe_queries(doc);
  ASSERT_TRUE(queries);
  const auto plan = plan_device_probes(*queries, lan_table(), id, "https://coord.test");

  std::map<std::string, std::string> got;
  for (const auto& r : plan.immediate) got[r.id] = r.via == "lan" ? "lan:" + r.remote_name : r.via;
  for (const auto& b : plan.batch)
    got[b.id] = "batch:" + b.endpoint_id + "|" + b.device_code + "|" + (b.pin_proof_hex.empty() ? "0" : "1");
  for (const auto& o : plan.overlay) got[o.id] = "overlay";
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got["q" + std::to_string(i)], cases[i].want) << cases[i].target << cases[i].extra;
  // Immediate results keep the input order.
  for (std::size_t i = 1; i < plan.immediate.size(); ++i)
    EXPECT_LT(std::stoi(plan.immediate[i - 1].id.substr(1)), std::stoi(plan.immediate[i].id.substr(1)));

  // Without an addressing service everything that would ask it is offline.
  const auto none = plan_device_probes(*queries, lan_table(), id, "");
  EXPECT_TRUE(none.batch.empty());
  EXPECT_EQ(none.immediate.size() + none.overlay.size(), cases.size());
}

// Collects the callback's answers.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  static void on_text(void* self, const char* text) {
    auto* a = static_cast<Answers*>(self);
    {
      std::lock_guard lk(a->mu);
      a->texts.emplace_back(text);
    }
    a->cv.notify_all();
  }
  std::string wait(std::chrono::milliseconds limit = 15000ms) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return !texts.empty(); });
    return texts.empty() ? "<none>" : texts.front();
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return texts.size();
  }
};

struct Handle {
  TempDir dir;
  RuntimeHandle* h;
  Handle() : h(tervin_runtime_create_with_dir("Prober", dir.path().c_str())) {}
  ~Handle() {
    if (h) tervin_runtime_destroy(h);
  }
  void set_coord(const std::string& url) {
    auto g = h->settings->lock();
    g->wan_config.coord_url = " " + url + " ";
    g->wan_config.allow_insecure_tls = true;
  }
  void set_lan(std::vector<discovery::DiscoveredPeer> peers) {
    auto d = std::make_shared<discovery::LanDiscovery>();
    d->discovery_state = std::make_shared<discovery::DiscoveryStateCell>();
    for (auto& p : peers) d->discovery_state->lock()->discovered[p.device_id] = p;
    *h->lan_discovery->lock() = d;
  }
};

testing::ScriptedReply reply(int status, std::string body) {
  testing::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ProbeExport, CodesAndTheEmptyList) {
  Handle h;
  Answers a;
  EXPECT_EQ(tervin_probe_devices_online(nullptr, "[]", Answers::on_text, &a), -1);
  EXPECT_EQ(tervin_probe_devices_online(h.h, nullptr, Answers::on_text, &a), -1);
  EXPECT_EQ(tervin_probe_devices_online(h.h, "[\"\xff\"]", Answers::on_text, &a), -2);
  EXPECT_EQ(tervin_probe_devices_online(h.h, "[{\"id\":\"x\"}]", Answers::on_text, &a), -3);
  EXPECT_EQ(tervin_probe_devices_online(h.h, "[] []", Answers::on_text, &a), -3);
  EXPECT_EQ(tervin_probe_devices_online(h.h, "[]", nullptr, nullptr), 0);  // the answer is dropped
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.count(), 0u);  // no callback after an error
  EXPECT_EQ(tervin_probe_devices_online(h.h, "[]", Answers::on_text, &a), 0);
  EXPECT_EQ(a.wait(), "[]");
  h.h->settings->poison_for_testing();
  EXPECT_EQ(tervin_probe_devices_online(h.h, "[]", Answers::on_text, &a), -99);
}

TEST(ProbeExport, LanHitsOfflineAndOneBatchLookup) {
  testing::CoordTestServer coord(testing::make_self_signed_server_cert());
  coord.script("/v1/resolve-batch",
               reply(200, "{\"items\":[{\"id\":\"w1\",\"found\":true,\"online\":true,\"device_id\":\"d1\","
                          "\"device_name\":\"Remote One\"},{\"id\":\"w2\",\"found\":true,\"online\":false}]}"));
  Handle h;
  h.set_coord(coord.url());
  h.set_lan(lan_table());
  std::string doc = "[" + q("w1", "x", ",\"endpoint_id\":\"" + kEp1 + "\"") + "," + q("l1", "192.168.1.20:39481") +
                    "," + q("w2", "y", ",\"endpoint_id\":\"" + kEp2 + "\"") + "," + q("o1", "123456780") + "," +
                    q("t1", "192.168.1.20", ",\"mode\":\"tailscale\"") + "," + q("w1", "z", ",\"endpoint_id\":\"" +
                    kEp1 + "\"");
  // Forty more: one request carries the first 32 batch items, the rest go offline.
  for (int i = 0; i < 40; ++i) doc += "," + q("m" + std::to_string(i), "m", ",\"endpoint_id\":\"" + kEp3 + "\"");
  doc += "]";
  Answers a;
  ASSERT_EQ(tervin_probe_devices_online(h.h, doc.c_str(), Answers::on_text, &a), 0);
  auto answer = nlohmann::ordered_json::parse(a.wait());
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 46u);
  EXPECT_EQ(answer[0].dump(), "{\"id\":\"l1\",\"online\":true,\"via\":\"lan\",\"remote_name\":\"LanOne\"}");
  EXPECT_EQ(answer[1].dump(), "{\"id\":\"o1\",\"online\":false,\"via\":\"offline\",\"remote_name\":\"\"}");
  EXPECT_EQ(answer[2].dump(), "{\"id\":\"w1\",\"online\":true,\"via\":\"wan\",\"remote_name\":\"Remote One\"}");
  EXPECT_EQ(answer[3]["via"], "offline");  // found but not online
  EXPECT_EQ(answer[4].dump(), answer[2].dump());  // the same id reads the same entry
  for (int i = 5; i < 45; ++i) EXPECT_EQ(answer[i]["via"], "offline");
  EXPECT_EQ(answer[45].dump(), "{\"id\":\"t1\",\"online\":false,\"via\":\"offline\",\"remote_name\":\"\"}");

  ASSERT_EQ(coord.request_count("/v1/resolve-batch"), 1u);
  auto body = nlohmann::ordered_json::parse(coord.requests().back().body);
  EXPECT_EQ(body["queries"].size(), 32u);
  EXPECT_EQ(body["queries"][0].dump(),
            "{\"id\":\"w1\",\"endpoint_id\":\"" + kEp1 + "\",\"device_code\":\"\",\"pin_proof_hex\":\"\"}");
  EXPECT_EQ(coord.request_count("/"), 1u);  // nothing else was asked

  // A failing service turns the batch devices offline, LAN results stay.
  coord.script("/v1/resolve-batch", reply(503, "{}"));
  Answers b;
  ASSERT_EQ(tervin_probe_devices_online(h.h, ("[" + q("w1", "x", ",\"endpoint_id\":\"" + kEp1 + "\"") + "," +
                                              q("l1", "dev-1") + "]")
                                                 .c_str(),
                                        Answers::on_text, &b),
            0);
  EXPECT_EQ(b.wait(),
            "[{\"id\":\"l1\",\"online\":true,\"via\":\"lan\",\"remote_name\":\"LanOne\"},"
            "{\"id\":\"w1\",\"online\":false,\"via\":\"offline\",\"remote_name\":\"\"}]");
}

TEST(ProbeExport, AnswerComesOnceAfterTheHandleIsDestroyed) {
  testing::CoordTestServer coord(testing::make_self_signed_server_cert());
  auto slow = reply(200, "{\"items\":[{\"id\":\"w1\",\"found\":true,\"online\":true,\"device_name\":\"Late\"}]}");
  slow.delay = 500ms;
  coord.script("/v1/resolve-batch", slow);
  auto h = std::make_unique<Handle>();
  h->set_coord(coord.url());
  Answers a;
  ASSERT_EQ(tervin_probe_devices_online(h->h, ("[" + q("w1", "x", ",\"endpoint_id\":\"" + kEp1 + "\"") + "]").c_str(),
                                        Answers::on_text, &a),
            0);
  h.reset();
  EXPECT_EQ(a.wait(), "[{\"id\":\"w1\",\"online\":true,\"via\":\"wan\",\"remote_name\":\"Late\"}]");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.count(), 1u);
}

}  // namespace
}  // namespace tervin::ffi

namespace tervin::ffi {
namespace {

// Runs inside a namespace whose overlay adapter holds 100.64.0.1 (started by
// the test below, as a child process, so that every thread of the runtime is
// in the namespace): a host there answers the overlay probe's handshake.
TEST(ProbeOverlayChild, HandshakeToTheOverlayAddress) {
  if (!std::getenv("TERVIN_PROBE_CHILD")) GTEST_SKIP() << "runs inside the namespace of OverlayProbe";
  Handle host, prober;
  char code[16] = "246810";
  const std::uint16_t port = tervin_start_host(host.h, 0, code, sizeof code, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(port, 0);
  const std::string p = ",\"mode\":\"tailscale\",\"port\":" + std::to_string(port);
  const std::string wrong_fp = ",\"cert_fingerprint\":\"" + std::string(64, 'B') + "\"";
  const std::string doc =
      "[{\"id\":\"ok\",\"target\":\" 100.64.0.1 \",\"pin\":\"246810\",\"cert_fingerprint\":\"\"" + p + "}," +
      "{\"id\":\"mapped\",\"target\":\"[::ffff:100.64.0.1]:" + std::to_string(port) +
      "\",\"pin\":\"246810\",\"mode\":\"tailscale\",\"cert_fingerprint\":\"\"}," +
      "{\"id\":\"badpin\",\"target\":\"100.64.0.1\",\"pin\":\"111111\",\"cert_fingerprint\":\"\"" + p + "}," +
      "{\"id\":\"pinned\",\"target\":\"100.64.0.1\",\"pin\":\"246810\"" + wrong_fp + p + "}," +
      "{\"id\":\"notoverlay\",\"target\":\"10.1.1.1\",\"pin\":\"246810\",\"cert_fingerprint\":\"\"" + p + "}]";
  Answers a;
  ASSERT_EQ(tervin_probe_devices_online(prober.h, doc.c_str(), Answers::on_text, &a), 0);
  auto answer = nlohmann::ordered_json::parse(a.wait());
  std::map<std::string, std::string> via;
  for (const auto& r : answer) via[r["id"]] = r["via"].get<std::string>() + ":" + r["remote_name"].get<std::string>();
  EXPECT_EQ(via["ok"], "tailscale:Prober");  // both handles carry the same device name
  EXPECT_EQ(via["mapped"], "tailscale:Prober");
  EXPECT_EQ(via["badpin"], "offline:");
  EXPECT_EQ(via["pinned"], "offline:");
  EXPECT_EQ(via["notoverlay"], "offline:");
  EXPECT_EQ(answer.size(), 5u);
}

TEST(OverlayProbe, ShortQuicHandshakeInsideANamespace) {
  if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  testing::NetnsLab lab;
  const std::string ns = lab.add_ns("ovl");
  lab.add_dummy(ns, "tailscale0", "100.64.0.1/10");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto child = lab.spawn(ns, {self, "--gtest_filter=ProbeOverlayChild.*"}, {"TERVIN_PROBE_CHILD=1"});
  ASSERT_EQ(child->wait(30000ms), 0) << child->output();
  EXPECT_NE(child->output().find("[  PASSED  ] 1 test"), std::string::npos) << child->output();
}

}  // namespace
}  // namespace tervin::ffi
