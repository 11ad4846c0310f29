// The LAN discovery exports and the host's announcement, against
// python3-zeroconf (an independent mDNS implementation) and against our own
// engine, between two namespaces joined by a veth pair; and every export's
// result code.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "discovery/lan_discovery.h"
#include "ffi/runtime_handle.h"
#include "identity/test_util.h"
#include "support/netns_lab.h"
#include "support/runtime.h"
#include "tervin_core.h"

#include <nlohmann/json.hpp>

namespace tervin::discovery {
namespace {

using namespace std::chrono_literals;
using identity::test::TempDir;
using testing::InNetns;
using testing::NetnsLab;
using testing::run_in_netns;

// The python3-zeroconf helpers in tests/data/mdns (TERVIN_TEST_DATA is set by ctest).
std::string data_file(const char* name) {
  const char* d = std::getenv("TERVIN_TEST_DATA");
  return std::string(d ? d : "tests/data") + "/mdns/" + name;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10000ms) {
  return tervin::testing::eventually(pred, limit);
}

std::string peers_json(RuntimeHandle* h) {
  char* j = tervin_list_peers_json(h);
  std::string s = j ? j : "<null>";
  tervin_free_string(j);
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

struct Handle {
  TempDir dir;
  RuntimeHandle* h;
  Handle() : h(tervin_runtime_create_with_dir("Lab Device", dir.path().c_str())) {}
  ~Handle() {
    tervin_stop_host(h);
    tervin_runtime_destroy(h);
  }
  identity::DeviceIdentity id() { return ffi::settings_snapshot(*h); }
};

class LanExports : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
    if (!std::filesystem::exists("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs python3-zeroconf";
    lab_.emplace();
    a_ = lab_->add_ns("a");
    b_ = lab_->add_ns("b");
    lab_->link(a_, "eth0", "10.78.0.1/24", b_, "eth0", "10.78.0.2/24");
  }
  std::optional<NetnsLab> lab_;
  std::string a_, b_;
};

TEST_F(LanExports, OurHostIsFoundByZeroconfAndByOurOwnBrowse) {
  Handle host, viewer;
  const auto id = host.id();
  std::uint16_t port = 0;
  run_in_netns(a_, [&] {
    char code[16] = "246810";
    port = tervin_start_host(host.h, 0, code, sizeof code, nullptr, nullptr, nullptr, nullptr);
  });
  ASSERT_NE(port, 0);

  auto zc = lab_->spawn(b_, {"/usr/bin/python3", data_file("zc_browse.py"), "20"});
  const std::string instance = "tervin-" + id.device_id.substr(0, 8);
  ASSERT_TRUE(zc->wait_for_output(instance, 10000ms)) << zc->output();
  nlohmann::json found;
  for (const auto& line : lines(zc->output()))
    if (line.find(instance) != std::string::npos) found = nlohmann::json::parse(line);
  EXPECT_EQ(found["name"], instance + "._tervin._udp.local.");
  EXPECT_EQ(found["server"], instance + ".local.");
  EXPECT_EQ(found["port"], port);
  EXPECT_NE(found["addresses"].dump().find("\"10.78.0.1\""), std::string::npos) << found.dump();
  nlohmann::json want = nlohmann::json::array({{"v", "1"}, {"id", id.device_id}, {"name", "Lab Device"},
                                               {"os", "windows"}});
  if (!id.device_code.empty()) want.push_back({"code", id.device_code});
  want.push_back({"pk", identity::endpoint_id_text(id)});
  EXPECT_EQ(found["txt"], want);

  // Our own browse in the other namespace lists it, by each key.
  ASSERT_EQ(run_in_netns(b_, [&] { return tervin_browse_lan(viewer.h); }), 0);
  ASSERT_TRUE(eventually([&] { return peers_json(viewer.h).find(id.device_id) != std::string::npos; }));
  const std::string pk = identity::endpoint_id_text(id);
  std::string expected = "[{\"device_id\":\"" + id.device_id + "\",\"device_name\":\"Lab Device\",\"os\":\"windows\","
                         "\"addresses\":[\"10.78.0.1\"";
  EXPECT_EQ(peers_json(viewer.h).rfind(expected, 0), 0u) << peers_json(viewer.h);
  EXPECT_NE(peers_json(viewer.h).find(",\"port\":" + std::to_string(port) + ",\"protocol_version\":1,\"device_code\":\"" +
                                      id.device_code + "\",\"endpoint_id\":\"" + pk + "\"}]"),
            std::string::npos)
      << peers_json(viewer.h);
  {
    auto g = viewer.h->lan_discovery->lock();
    ASSERT_NE(*g, nullptr);
    EXPECT_TRUE(find_discovered_peer(**g, id.device_id));
    EXPECT_TRUE(find_discovered_peer(**g, pk));
  }

  // Stopping the host withdraws the announcement.
  tervin_stop_host(host.h);
  EXPECT_TRUE(eventually([&] { return peers_json(viewer.h) == "[]"; }, 3000ms)) << peers_json(viewer.h);
}

TEST_F(LanExports, ZeroconfServiceAppearsInThePeerListAndLeavesWithItsGoodbye) {
  Handle viewer;
  ASSERT_EQ(run_in_netns(b_, [&] { return tervin_start_discovery(viewer.h); }), 0);
  auto zc = lab_->spawn(a_, {"/usr/bin/python3", data_file("zc_register.py"), "tervin-zc000001", "10.78.0.1", "7777",
                             "v=1", "id=zc000001-device", "name=Zeroconf Box", "os=linux", "code=123456789",
                             "pk=abcd"});
  ASSERT_TRUE(zc->wait_for_output("registered", 10000ms)) << zc->output();
  const std::string want =
      "[{\"device_id\":\"zc000001-device\",\"device_name\":\"Zeroconf Box\",\"os\":\"linux\",\"addresses\":"
      "[\"10.78.0.1\"],\"port\":7777,\"protocol_version\":1,\"device_code\":\"123456789\",\"endpoint_id\":\"abcd\"}]";
  EXPECT_TRUE(eventually([&] { return peers_json(viewer.h) == want; })) << peers_json(viewer.h);

  zc->kill(SIGTERM);
  ASSERT_TRUE(zc->wait_for_output("unregistered", 10000ms)) << zc->output();
  EXPECT_TRUE(eventually([&] { return peers_json(viewer.h) == "[]"; }, 3000ms)) << peers_json(viewer.h);
}

TEST_F(LanExports, ResultCodes) {
  EXPECT_EQ(tervin_browse_lan(nullptr), -1);
  EXPECT_EQ(tervin_start_discovery(nullptr), -1);
  EXPECT_EQ(tervin_stop_browsing_lan(nullptr), -1);
  EXPECT_EQ(tervin_list_peers_json(nullptr), nullptr);

  Handle h;
  EXPECT_EQ(peers_json(h.h), "[]");
  EXPECT_EQ(tervin_stop_browsing_lan(h.h), 0);  // nothing to stop
  run_in_netns(b_, [&] {
    EXPECT_EQ(tervin_browse_lan(h.h), 0);
    EXPECT_EQ(tervin_start_discovery(h.h), 0);  // already browsing
  });
  EXPECT_EQ(tervin_stop_browsing_lan(h.h), 0);
  EXPECT_EQ(tervin_stop_browsing_lan(h.h), 0);

  // Only loopback: the daemon starts, the browse cannot (-3); the discovery stays.
  const std::string lone = lab_->add_ns("lone");
  Handle l;
  EXPECT_EQ(run_in_netns(lone, [&] { return tervin_browse_lan(l.h); }), -3);
  EXPECT_NE(*l.h->lan_discovery->lock(), nullptr);
  EXPECT_EQ(peers_json(l.h), "[]");

  // Port 5353 held without sharing: the daemon cannot start (-2), the cell stays empty.
  const std::string held = lab_->add_ns("held");
  ASSERT_EQ(lab_->sh(held, "true"), 0);
  auto holder = lab_->spawn(held, {"/usr/bin/python3", "-c",
                                   "import socket,time\n"
                                   "a=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);a.bind(('0.0.0.0',5353))\n"
                                   "b=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
                                   "b.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1);b.bind(('::',5353))\n"
                                   "print('held',flush=True);time.sleep(30)\n"});
  ASSERT_TRUE(holder->wait_for_output("held", 5000ms)) << holder->output();
  Handle x;
  EXPECT_EQ(run_in_netns(held, [&] { return tervin_browse_lan(x.h); }), -2);
  EXPECT_EQ(run_in_netns(held, [&] { return tervin_start_discovery(x.h); }), -2);
  EXPECT_EQ(*x.h->lan_discovery->lock(), nullptr);
  EXPECT_EQ(peers_json(x.h), "[]");

  // A poisoned discovery cell.
  Handle p;
  p.h->lan_discovery->poison_for_testing();
  EXPECT_EQ(tervin_browse_lan(p.h), -1);
  EXPECT_EQ(tervin_stop_browsing_lan(p.h), -1);
  EXPECT_EQ(peers_json(p.h), "[]");

  // The host stop empties the cell: a new browse makes a new discovery.
  run_in_netns(b_, [&] { EXPECT_EQ(tervin_browse_lan(h.h), 0); });
  auto before = *h.h->lan_discovery->lock();
  tervin_stop_host(h.h);
  EXPECT_EQ(*h.h->lan_discovery->lock(), nullptr);
  EXPECT_EQ(peers_json(h.h), "[]");
  run_in_netns(b_, [&] { EXPECT_EQ(tervin_browse_lan(h.h), 0); });
  EXPECT_NE(*h.h->lan_discovery->lock(), before);
}

}  // namespace
}  // namespace tervin::discovery
