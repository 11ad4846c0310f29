// Sessions across network namespaces: a host and a client on their own
// networks, a relay in a "public" namespace that also routes between them,
// nftables to block or allow the direct path.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/lab_fixture.h"
#include "vantel/fixture.h"

namespace tervin::vantel {
namespace {

using namespace testing;
using tervin::testing::LabProcess;
using tervin::testing::LabRelay;
using tervin::testing::lines_with;
using namespace std::chrono_literals;

constexpr const char* kBlockDirect =
    "table inet vantel_block {\n chain block_direct {\n  type filter hook forward priority 0; policy accept;\n"
    "  ip saddr 12.0.0.0/24 ip daddr 11.0.0.0/24 drop\n  ip saddr 11.0.0.0/24 ip daddr 12.0.0.0/24 drop\n }\n}\n";

struct Lab : tervin::testing::RoutedLab {
  LabRelay relay{lab, pub, "11.0.0.1", "0.0.0.0"};
  std::string url = relay.url;
  std::string ca_path = relay.ca_pem_path;

  Lab() : RoutedLab({"eth0", "11.0.0"}, {"eth0", "12.0.0"}) {}
  void block_direct() { lab.nft(pub, kBlockDirect); }
  void allow_direct() { lab.sh(pub, "nft delete table inet vantel_block"); }
  std::unique_ptr<LabProcess> start_host(std::string* id, std::string* direct) {
    auto p = lab.spawn(host, {TERVIN_PEER_BIN, "host", url, ca_path});
    if (!p->wait_for_output("READY", 10s)) throw std::runtime_error("host: " + p->output());
    std::smatch m;
    auto out = p->output();
    if (!std::regex_search(out, m, std::regex("ID ([0-9a-f]{64})"))) throw std::runtime_error(out);
    *id = m[1];
    // The host's direct address: its own address and the port it bound.
    std::string ss;
    lab.sh(host, "ss -uln | grep -o '0.0.0.0:[0-9]*' | head -1", &ss);
    *direct = "11.0.0.2:" + ss.substr(ss.find(':') + 1, ss.find_first_of("\n ") - ss.find(':') - 1);
    return p;
  }
};

// The first line of `out` tagged `key`, without the tag ("" when none).
std::string line_of(const std::string& out, const std::string& key) {
  const auto lines = lines_with(out, key + " ");
  return lines.empty() ? "" : lines.front();
}

TEST(Lab, RelayOnlySessionCarriesControlBlobAndVideo) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  Lab l;
  l.block_direct();
  std::string id, direct;
  auto host = l.start_host(&id, &direct);
  auto client = l.lab.spawn(l.client, {TERVIN_PEER_BIN, "client", l.url, l.ca_path, id, direct, "--pings", "200",
                                       "--video", "60", "--blob-mib", "64"});
  ASSERT_TRUE(client->wait_for_output("DONE", 120s)) << client->output() << "\nhost:\n" << host->output();
  auto out = client->output();
  ASSERT_TRUE(host->wait_for_output("ROUTE", 10s)) << host->output();
  auto hout = host->output();
  EXPECT_EQ(line_of(out, "LOST"), "0");
  EXPECT_FALSE(line_of(out, "SENT").empty());
  EXPECT_EQ(line_of(hout, "BLOB"), line_of(out, "SENT")) << hout;  // 64 MiB, hash-compared
  EXPECT_EQ(line_of(hout, "VIDEO"), "60");
  EXPECT_NE(line_of(out, "ROUTE").find("Vantel Relay (HTTPS/QUIC)"), std::string::npos) << out;
  EXPECT_NE(line_of(hout, "ROUTE").find("Vantel Relay (HTTPS/QUIC)"), std::string::npos) << hout;
  EXPECT_NE(out.find("selected relay " + l.url), std::string::npos) << out;
  EXPECT_NE(hout.find("PEER "), std::string::npos);
  std::printf("client:\n%s\n", out.c_str());
}

// A blob paced over the watch time crosses both path changes.
TEST(Lab, TrafficMovesToTheDirectPathAndBackWithoutLoss) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  Lab l;
  l.block_direct();
  std::string id, direct;
  auto host = l.start_host(&id, &direct);
  auto client = l.lab.spawn(l.client, {TERVIN_PEER_BIN, "client", l.url, l.ca_path, id, direct, "--pings", "5",
                                       "--watch-seconds", "16", "--watch-blob-mib", "24"});
  ASSERT_TRUE(client->wait_for_output("RTT", 20s)) << client->output();
  std::this_thread::sleep_for(2s);
  l.allow_direct();
  // Within a few seconds the direct path is selected.
  EXPECT_TRUE(client->wait_for_output("Vantel P2P (IPv4 Hole-Punch)", 5s)) << client->output();
  std::this_thread::sleep_for(4s);
  l.block_direct();
  ASSERT_TRUE(client->wait_for_output("DONE", 30s)) << client->output();
  auto out = client->output();
  auto r = lines_with(out, "ROUTE ");
  ASSERT_FALSE(r.empty());
  // relay -> direct -> relay, in that order.
  auto first_direct = std::find_if(r.begin(), r.end(), [](auto& x) { return x.find("Hole-Punch") != std::string::npos; });
  ASSERT_NE(first_direct, r.end()) << out;
  EXPECT_NE(r.front().find("Vantel Relay (HTTPS/QUIC)"), std::string::npos) << out;
  EXPECT_NE(first_direct->find("remote=11.0.0.2:"), std::string::npos) << *first_direct;
  EXPECT_NE(first_direct->find("rtt_ms="), std::string::npos);
  auto back = std::find_if(first_direct, r.end(), [](auto& x) { return x.find("Vantel Relay") != std::string::npos; });
  EXPECT_NE(back, r.end()) << out;
  EXPECT_NE(r.back().find("Vantel Relay (HTTPS/QUIC)"), std::string::npos) << out;
  EXPECT_EQ(line_of(out, "LOST"), "0") << out;  // every control round trip came back
  ASSERT_FALSE(line_of(out, "SENT").empty()) << out;
  ASSERT_TRUE(host->wait_for_output("BLOB", 10s)) << host->output();
  // One connection and one session all along.
  auto hout = host->output();
  EXPECT_EQ(line_of(hout, "BLOB"), line_of(out, "SENT")) << hout;
  EXPECT_EQ(hout.find("PEER "), hout.rfind("PEER ")) << hout;
  std::printf("client:\n%s\n", out.c_str());
}

}  // namespace
}  // namespace tervin::vantel
