// The two blocking exports through the C ABI: JSON member order and escaping,
// NULL arguments, texts that are not UTF-8, the real connect limits against a
// black-holed address in a network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "local_adb/fake_device.h"
#include "local_adb/host_key.h"
#include "local_adb/test_util.h"
#include "support/netns_lab.h"
#include "tervin_core.h"

namespace tervin::local_adb {
namespace {

std::string take(char* s) {
  EXPECT_NE(s, nullptr);
  std::string out = s ? s : "";
  tervin_free_string(s);
  return out;
}

class AdbExports : public ::testing::Test {
 protected:
  void SetUp() override { clear_adb_host_key_cache(); }
  void TearDown() override { clear_adb_host_key_cache(); }
  test::ConfigDir dir;
};

TEST_F(AdbExports, NullArgumentsAndEmptyInputs) {
  EXPECT_EQ(take(tervin_adb_pair_json(nullptr, 0, nullptr)),
            R"({"ok":false,"guid":"","error":"配对端口或 6 位配对码为空"})");
  EXPECT_EQ(take(tervin_adb_pair_json(nullptr, 37000, nullptr)),
            R"({"ok":false,"guid":"","error":"配对端口或 6 位配对码为空"})");
  EXPECT_EQ(take(tervin_adb_exec_shell_json(nullptr, 5555, nullptr)),
            R"({"ok":false,"output":"","error":"无线调试连接端口或命令为空"})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "adb_host_key.pem"));
}

TEST_F(AdbExports, PairAndShellWithLossyTextsAndEscapedOutput) {
  // The device's code is the lossy form of the caller's bytes "12\xff".
  test::FakePairingServer device("12\xef\xbf\xbd", "guid-\"1\"");
  EXPECT_EQ(take(tervin_adb_pair_json(nullptr, device.port(), "12\xff")),
            R"({"ok":true,"guid":"guid-\"1\"","error":""})");
  const auto keys = device.paired_keys();
  ASSERT_EQ(keys.size(), 1u);

  test::FakeAdbd adbd(keys, "line \"one\"\nline\ttwo\n\n");
  EXPECT_EQ(take(tervin_adb_exec_shell_json("127.0.0.1", adbd.port(), "echo \xfe")),
            R"({"ok":true,"output":"line \"one\"\nline\ttwo","error":""})");
  EXPECT_EQ(adbd.services(), std::vector<std::string>{"shell:echo \xef\xbf\xbd"});
}

TEST_F(AdbExports, DeviceGuidThatIsNotUtf8IsReplaced) {
  test::FakePairingServer device("123456", "g\xff");
  EXPECT_EQ(take(tervin_adb_pair_json("127.0.0.1", device.port(), "123456")),
            "{\"ok\":true,\"guid\":\"g\xef\xbf\xbd\",\"error\":\"\"}");
}

TEST_F(AdbExports, RefusedPortInJson) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);  // bound, never listening: connects are refused
  const std::uint16_t port = ntohs(a.sin_port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(take(tervin_adb_exec_shell_json(" 127.0.0.1 ", port, "id")),
            R"j({"ok":false,"output":"","error":"无法连接无线调试端口 ()j" + addr + R"j(): Connection refused"})j");
}

// A namespace whose peer drops every TCP segment: the connects wait for their
// own limits, 6 s for pairing and 5 s for the shell port, run side by side.
TEST_F(AdbExports, BlackHoledAddressHitsTheRealConnectLimits) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  tervin::testing::NetnsLab lab;
  const std::string client = lab.add_ns("adbc");
  const std::string hole = lab.add_ns("adbh");
  lab.link(client, "c0", "10.77.0.1/24", hole, "h0", "10.77.0.2/24");
  lab.nft(hole, "table inet hole { chain in { type filter hook input priority 0; ip protocol tcp drop; }; }");
  (void)load_or_create_adb_host_key();  // made before the clocks start

  using Clock = std::chrono::steady_clock;
  auto timed = [&](auto call) {
    return std::async(std::launch::async, [&lab, client, call] {
      return tervin::testing::run_in_netns(client, [&] {
        const auto t0 = Clock::now();
        std::string json = take(call());
        return std::make_pair(json, Clock::now() - t0);
      });
    });
  };
  auto pairing = timed([] { return tervin_adb_pair_json("10.77.0.2", 37000, "123456"); });
  auto shelling = timed([] { return tervin_adb_exec_shell_json("10.77.0.2", 5555, "id"); });
  const auto [pj, pt] = pairing.get();
  const auto [sj, st] = shelling.get();
  EXPECT_EQ(pj, R"j({"ok":false,"guid":"","error":"连接无线调试配对端口超时 (10.77.0.2:37000)"})j");
  EXPECT_EQ(sj, R"j({"ok":false,"output":"","error":"连接无线调试端口超时 (10.77.0.2:5555)"})j");
  EXPECT_GE(pt, std::chrono::seconds(6));
  EXPECT_GE(st, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tervin::local_adb
