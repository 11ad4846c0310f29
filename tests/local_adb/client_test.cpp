// Pairing and shell commands against the fake device over real TLS 1.3 on
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// loopback, with the time limits shortened; the key file and its cache.
#include "local_adb/adb_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include <openssl/x509.h>

#include "local_adb/fake_device.h"
#include "local_adb/host_key.h"
#include "local_adb/test_util.h"
#include "identity/test_util.h"
#include "local_adb/android_pubkey.h"
#include "servers/test_pki.h"

namespace tervin::local_adb {
namespace {

using test::FakeAdbd;
using test::FakePairingServer;

constexpr auto kShort = std::chrono::milliseconds(300);
const AdbLimits kFast{kShort, kShort, kShort, kShort, kShort};
// Generous limits for the cases that must finish on their own.
const AdbLimits kRoomy{};

template <typename R>
R run(asio::awaitable<R> op) {
  asio::io_context io(1);
  std::optional<R> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, R r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

AdbPairResult pair(std::uint16_t port, std::string code, const AdbLimits& l = kRoomy, std::string host = "127.0.0.1") {
  return run(adb_pair(std::move(host), port, std::move(code), l));
}
AdbShellResult shell(std::uint16_t port, std::string cmd, const AdbLimits& l = kRoomy) {
  return run(adb_exec_shell("127.0.0.1", port, std::move(cmd), l));
}

std::uint16_t refused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again on return: nothing listens
}

class AdbClient : public ::testing::Test {
 protected:
  void SetUp() override { clear_adb_host_key_cache(); }
  void TearDown() override { clear_adb_host_key_cache(); }
  std::filesystem::path key_file() const { return dir.path() / "adb_host_key.pem"; }
  // Pairs with a fresh fake device and returns the public-key text it recorded.
  std::string paired_key() {
    FakePairingServer device("482913", "adb-guid");
    auto r = pair(device.port(), "482913");
    EXPECT_TRUE(r.ok) << r.error;
    auto keys = device.paired_keys();
    return keys.empty() ? std::string() : keys[0];
  }
  test::ConfigDir dir;
};

TEST_F(AdbClient, PairsThenRunsAShellCommand) {
  identity::test::LogCapture logs;
  FakePairingServer device("482913", "adb-5fa3c2-guid");
  // Blank host means loopback; the code is sent trimmed.
  auto p = pair(device.port(), " 482913\n", kRoomy, "   ");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.guid, "adb-5fa3c2-guid");
  EXPECT_EQ(p.error, "");
  const auto keys = device.paired_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].ends_with(" tervin@local")) << keys[0];
  EXPECT_EQ(keys[0].find(' '), 700u) << "base64 of the 524-byte record";

  // The key file: PKCS#8 PEM, owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(key_file());
  std::string pem((std::istreambuf_iterator<char>(f)), {});
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(parse_adb_key_pem(pem));

  FakeAdbd adbd(keys, "uid=2000(shell) gid=2000(shell)\n");
  auto s = shell(adbd.port(), "  id \t");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.output, "uid=2000(shell) gid=2000(shell)") << "trailing newline trimmed";
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(adbd.services(), std::vector<std::string>{"shell:id"});

  // The key never reaches a log line: neither the PEM nor a line of it.
  const std::string all = logs.all();
  EXPECT_NE(all.find("created the debug-bridge host key"), std::string::npos) << all;
  EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(all.find(pem.substr(28, 64)), std::string::npos);
}

TEST_F(AdbClient, UnwritableKeyFileStillGivesACachedKey) {
  const auto blocker = dir.path() / "a-file";
  std::ofstream(blocker) << "x";
  const auto unwritable = blocker / "config";  // no directory can be made under a file
  auto first = load_or_create_adb_host_key(unwritable);
  ASSERT_TRUE(first) << first.error().cause();
  auto second = load_or_create_adb_host_key(unwritable);
  ASSERT_TRUE(second);
  EXPECT_EQ(EVP_PKEY_eq(first->key.get(), second->key.get()), 1) << "the same key for the rest of the process";
  EXPECT_FALSE(std::filesystem::exists(unwritable));
}

TEST_F(AdbClient, WrongCodeIsToldApart) {
  FakePairingServer device("482913", "g");
  auto r = pair(device.port(), "482914");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.guid, "");
  EXPECT_EQ(r.error, "6 位配对码不匹配，请确认数字后重试");
  EXPECT_TRUE(device.paired_keys().empty());
}

TEST_F(AdbClient, LongOutputIsCutDecodedLossilyAndTrimmed) {
  const std::string key = paired_key();
  // 65536 bytes end inside "é" (c3 a9): the cut byte becomes U+FFFD.
  const std::string canned = "  " + std::string(65533, 'x') + "\xc3\xa9" + std::string(10000, 'y');
  FakeAdbd adbd({key}, canned);
  auto s = shell(adbd.port(), "cat big");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.output, std::string(65533, 'x') + "\xef\xbf\xbd");
}

TEST_F(AdbClient, UnpairedKeyGetsTheAuthenticationTextWithItsCause) {
  FakeAdbd adbd({}, "never");
  auto s = shell(adbd.port(), "id");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.output, "");
  const std::string prefix = "无线调试鉴权失败（若尚未配对，请先进行配对码配对）: ";
  ASSERT_TRUE(s.error.starts_with(prefix)) << s.error;
  EXPECT_GT(s.error.size(), prefix.size()) << "the cause follows";
  EXPECT_TRUE(adbd.services().empty());
}

TEST_F(AdbClient, DeviceMisbehaviourGivesTexts) {
  const std::string key = paired_key();
  const std::string auth = "无线调试鉴权失败（若尚未配对，请先进行配对码配对）: ";
  struct ShellCase {
    FakeAdbd::Mode mode;
    std::string error;
  };
  const ShellCase shells[] = {
      {FakeAdbd::Mode::Silent, "无线调试 TLS 握手超时"},
      {FakeAdbd::Mode::NoTls, "无线调试 TLS 握手超时"},
      {FakeAdbd::Mode::SilentShell, "执行 ADB Shell 命令超时"},
      {FakeAdbd::Mode::BadMagic, auth + "bad message magic"},
      {FakeAdbd::Mode::HugeLength, auth + "STLS payload of 2097152 bytes exceeds 1048576"},
      {FakeAdbd::Mode::AuthInstead, auth + "the device answered AUTH instead of starting TLS"},
      {FakeAdbd::Mode::RefuseShell, "执行 ADB Shell 命令失败: the device refused the shell service"},
  };
  for (const auto& c : shells) {
    FakeAdbd adbd({key}, "out", c.mode);
    auto s = shell(adbd.port(), "id", kFast);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.output, "");
    EXPECT_EQ(s.error, c.error) << static_cast<int>(c.mode);
  }

  struct PairCase {
    FakePairingServer::Mode mode;
    std::string error;
  };
  const PairCase pairs[] = {
      {FakePairingServer::Mode::Silent, "无线调试配对握手超时"},
      {FakePairingServer::Mode::OversizedPacket, "无线调试配对失败: pairing packet payload of 4294967295 bytes"},
      {FakePairingServer::Mode::BadVersion, "无线调试配对失败: pairing packet version 9"},
      {FakePairingServer::Mode::GarbagePeerInfo, "无线调试配对失败: peer info of 100 bytes"},
      {FakePairingServer::Mode::PeerInfoTooShort, "6 位配对码不匹配，请确认数字后重试"},
      {FakePairingServer::Mode::WrongInfoType, "无线调试配对失败: the device sent no GUID"},
  };
  for (const auto& c : pairs) {
    FakePairingServer device("111111", "g", c.mode);
    auto r = pair(device.port(), "111111", c.mode == FakePairingServer::Mode::Silent ? kFast : kRoomy);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.guid, "");
    EXPECT_EQ(r.error, c.error) << static_cast<int>(c.mode);
  }
}

TEST_F(AdbClient, RefusedPortsAndEmptyArguments) {
  const std::uint16_t port = refused_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(pair(port, "123456", kFast).error, "无法连接无线调试配对端口 (" + addr + "): Connection refused");
  EXPECT_EQ(shell(port, "id", kFast).error, "无法连接无线调试端口 (" + addr + "): Connection refused");
  clear_adb_host_key_cache();
  std::filesystem::remove(key_file());

  // Nothing is dialled and no key is made or read.
  for (const auto& [p, code] : std::vector<std::pair<std::uint16_t, std::string>>{{0, "123456"}, {5555, ""},
                                                                                   {5555, " \t\n"}}) {
    auto r = pair(p, code);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "配对端口或 6 位配对码为空");
    auto s = shell(p, code.empty() || code[0] == ' ' ? code : "id");
    EXPECT_EQ(s.error, "无线调试连接端口或命令为空");
  }
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(AdbClient, KeyIsCachedAndADamagedFileIsReplaced) {
  const std::string key = paired_key();
  // The cache serves the process: a damaged file is not read again.
  { std::ofstream(key_file()) << "damaged"; }
  {
    FakeAdbd adbd({key}, "still paired");
    auto s = shell(adbd.port(), "echo");
    EXPECT_EQ(s.output, "still paired") << s.error;
  }
  // A new process (empty cache) replaces the damaged file with a new key,
  // which the device does not know.
  clear_adb_host_key_cache();
  {
    FakeAdbd adbd({key}, "x");
    auto s = shell(adbd.port(), "echo");
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.error.starts_with("无线调试鉴权失败")) << s.error;
  }
  std::ifstream f(key_file());
  std::string pem((std::istreambuf_iterator<char>(f)), {});
  EXPECT_TRUE(parse_adb_key_pem(pem)) << "replaced by a valid key";
  // A file holding another kind of key is replaced too.
  { std::ofstream(key_file()) << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIH3YSKdcB/hV6gcFKHyo5ewAvGVBxq4wLRF0j/yUspmI\n-----END PRIVATE KEY-----\n"; }
  clear_adb_host_key_cache();
  auto k = load_or_create_adb_host_key();
  ASSERT_TRUE(k);
  EXPECT_EQ(EVP_PKEY_get_bits(k->key.get()), 2048);
  EXPECT_EQ(k->name, "tervin@local");
}

TEST_F(AdbClient, ConcurrentFirstUseMakesOneKey) {
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& t : texts) {
    threads.emplace_back([&t] {
      auto k = load_or_create_adb_host_key();
      if (k) {
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(k->key.get(), &der);
        t.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& t : texts) EXPECT_EQ(t, texts[0]);
  EXPECT_FALSE(texts[0].empty());
}

#ifdef TERVIN_PAIRING_PEER
// The whole pairing exchange against a device built on another TLS and
// crypto library (separate process): TLS 1.3 exporter, SPAKE2, HKDF,
// AES-128-GCM nonces and the peer-info records must all agree.
TEST_F(AdbClient, PairsWithAnIndependentDevice) {
  const auto cert = tervin::testing::make_self_signed_server_cert();
  const auto cert_path = dir.path() / "device.crt", key_path = dir.path() / "device.key";
  std::ofstream(cert_path) << cert.cert_pem;
  std::ofstream(key_path) << cert.key_pem;
  auto host_key = load_or_create_adb_host_key();
  ASSERT_TRUE(host_key);
  const auto our_text = android_public_key_text(host_key->key.get(), host_key->name);
  ASSERT_TRUE(our_text);
  struct Case {
    std::string device_code, host_code;
  };
  for (const Case& c : {Case{"482913", "482913"}, Case{"482913", "482910"}}) {
    test::Child device({TERVIN_PAIRING_PEER, cert_path.string(), key_path.string(), c.device_code, "bssl-guid"});
    const int port = std::stoi(device.read_line());
    auto r = pair(static_cast<std::uint16_t>(port), c.host_code);
    const std::string seen = device.read_line();
    if (c.device_code == c.host_code) {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.guid, "bssl-guid");
      EXPECT_EQ(seen, "key:" + *our_text);
    } else {
      EXPECT_EQ(r.error, "6 位配对码不匹配，请确认数字后重试");
      EXPECT_TRUE(seen.starts_with("fail:")) << seen;
    }
  }
}
#endif

TEST(AdbLimitsTest, DefaultsAreTheRealLimits) {
  const AdbLimits l;
  EXPECT_EQ(l.pair_connect, std::chrono::seconds(6));
  EXPECT_EQ(l.pair_handshake, std::chrono::seconds(10));
  EXPECT_EQ(l.shell_connect, std::chrono::seconds(5));
  EXPECT_EQ(l.shell_tls, std::chrono::seconds(8));
  EXPECT_EQ(l.shell_command, std::chrono::seconds(10));
}

TEST(AdbKeyName, RefusesNamesTheRecordCannotCarry) {
  EXPECT_TRUE(make_adb_key_name("tervin@local"));
  for (std::string_view bad : {std::string_view(""), std::string_view("a b"), std::string_view("a\nb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(make_adb_key_name(bad)) << bad;
}

}  // namespace
}  // namespace tervin::local_adb
