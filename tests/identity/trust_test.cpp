#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "identity/device_identity.h"
#include "identity/store.h"
#include "test_util.h"

namespace tervin::identity {
namespace {

namespace fs = std::filesystem;

TrustedPeer peer(std::string id, std::string name, std::uint64_t ms = 0) {
  TrustedPeer p;
  p.device_id = std::move(id);
  p.device_name = std::move(name);
  p.last_connected_ms = ms;
  return p;
}


class TrustTest : public ::testing::Test {
 protected:
  void TearDown() override { set_file_writer_for_testing({}); }
  DeviceIdentity load() {
    auto id = load_or_create_identity(tmp_.path(), std::string("Desk"));
    EXPECT_TRUE(id) << id.error().display();
    return std::move(id).value();
  }
  TrustedPeerTable on_disk(std::string_view name = kIdentityFile) {
    auto c = read_device_config(test::read_file(tmp_.path() / std::string(name)));
    EXPECT_TRUE(c);
    return c ? c->trusted_peers : TrustedPeerTable{};
  }
  test::TempDir tmp_;
};

TEST_F(TrustTest, FindTrustedPeer) {
  DeviceIdentity id;
  TrustedPeer a = peer("dev-a", "A");
  a.device_code = "123456789";
  a.endpoint_id = "ep-a";
  TrustedPeer b = peer("dev-b", "B");
  b.device_code = "987 654 321";  // stored with spaces: never matched by code
  TrustedPeer c = peer("111222333", "C");
  id.trusted_peers = {{"dev-a", a}, {"dev-b", b}, {"111222333", c}};
  struct Case {
    std::string query;
    std::string found;  // device_id, "" for none
  } cases[] = {
      {"123 456 789", "dev-a"}, {"123-456-789", "dev-a"}, {" 123456789 ", "dev-a"},
      {"987654321", ""},        {"987 654 321", ""},       {"ep-a", "dev-a"},
      {"dev-b", "dev-b"},       {" dev-b", ""},            {"111222333", "111222333"},
      {"", ""},                 {"12345", ""},
  };
  for (const auto& k : cases) {
    auto r = find_trusted_peer(id, k.query);
    EXPECT_EQ(r ? r->device_id : "", k.found) << "[" << k.query << "]";
  }
  // A peer with an empty endpoint id is never found through it; an empty
  // device id matches the empty text.
  id.trusted_peers = {{"x", peer("dev-x", "X")}};
  EXPECT_FALSE(find_trusted_peer(id, ""));
  id.trusted_peers = {{"", peer("", "Nameless")}};
  EXPECT_TRUE(find_trusted_peer(id, ""));
}

TEST_F(TrustTest, InboundEndpointMatches) {
  DeviceIdentity id;
  EXPECT_FALSE(inbound_endpoint_matches(id, "dev", "abc"));
  TrustedPeer p = peer("dev", "D");
  p.inbound_endpoint_id = "abcdef";
  id.trusted_peers = {{"key", p}};
  EXPECT_FALSE(inbound_endpoint_matches(id, "dev", "abcdef"));  // looked up by table key
  EXPECT_TRUE(inbound_endpoint_matches(id, "key", "abcdef"));
  EXPECT_FALSE(inbound_endpoint_matches(id, "key", "ABCDEF"));
  EXPECT_FALSE(inbound_endpoint_matches(id, "key", ""));
  EXPECT_FALSE(inbound_endpoint_matches(id, "other", "abcdef"));
}

TEST_F(TrustTest, EndpointIdAndTlsIdentity) {
  DeviceIdentity zero;
  EXPECT_EQ(endpoint_id_text(zero), std::string(64, '0'));
  DeviceIdentity id = load();
  EXPECT_EQ(endpoint_id_text(id), id.endpoint_key.public_key_hex());
  ServerTlsIdentity tls = server_tls_identity(id);
  ASSERT_EQ(tls.cert_chain.size(), 1u);
  EXPECT_EQ(tls.cert_chain[0], id.cert_der);
  EXPECT_EQ(tls.key_pkcs8_der, id.key_der);
  std::string cert = tls.cert_pem(), key = tls.key_pem();
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert.data()), static_cast<unsigned>(cert.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  EXPECT_EQ(gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM), 0);
  gnutls_certificate_free_credentials(cred);

  DeviceIdentity copy = clone_device_identity(id);
  copy.trusted_peers["x"] = peer("x", "X");
  copy.cert_der.push_back(1);
  EXPECT_TRUE(id.trusted_peers.empty());
  EXPECT_NE(copy.cert_der, id.cert_der);
  EXPECT_EQ(format_identity_code(id).size(), 11u);
}

TEST_F(TrustTest, UpsertKeepsKnownFieldsAndStampsTime) {
  DeviceIdentity id = load();
  TrustedPeer first = peer("dev", "Old name", 1000);
  first.endpoint_id = "ep";
  first.last_ticket = "tervin://x";
  first.cert_fingerprint = "fp";
  first.inbound_endpoint_id = "in";
  ASSERT_TRUE(upsert_trusted_peer(id, first));
  TrustedPeer update = peer("dev", "", 0);
  update.last_lan_ip = "192.168.1.9";
  const std::uint64_t before = now_unix_ms();
  ASSERT_TRUE(upsert_trusted_peer(id, update));
  const TrustedPeer& got = id.trusted_peers.at("dev");
  EXPECT_EQ(got.device_name, "");  // the name always comes from the new record
  EXPECT_EQ(got.endpoint_id, "ep");
  EXPECT_EQ(got.last_ticket, "tervin://x");
  EXPECT_EQ(got.cert_fingerprint, "fp");
  EXPECT_EQ(got.inbound_endpoint_id, "in");
  EXPECT_EQ(got.last_lan_ip, "192.168.1.9");
  EXPECT_GE(got.last_connected_ms, before);
  EXPECT_LE(got.last_connected_ms, now_unix_ms());
  EXPECT_EQ(on_disk().at("dev"), got);
  EXPECT_TRUE(on_disk(kRecoveryFile).empty());

  // An older record than the file's: the save keeps the file's, in memory too.
  const TrustedPeer newer = got;
  ASSERT_TRUE(upsert_trusted_peer(id, peer("dev", "N", 42)));
  EXPECT_EQ(id.trusted_peers.at("dev"), newer);
  EXPECT_EQ(on_disk().at("dev"), newer);
}

TEST_F(TrustTest, TwoInstancesOnOneDirectoryMergeTheirPeers) {
  DeviceIdentity a = load();
  DeviceIdentity b = load();
  ASSERT_TRUE(upsert_trusted_peer(a, peer("p1", "One", 1000)));
  ASSERT_TRUE(upsert_trusted_peer(b, peer("p2", "Two", 1000)));
  // b's save kept the peer a wrote and took it into memory.
  EXPECT_EQ(on_disk().size(), 2u);
  EXPECT_EQ(b.trusted_peers.size(), 2u);

  // The newer record wins whichever side holds it.
  ASSERT_TRUE(upsert_trusted_peer(b, peer("p1", "One renamed by b", 2000)));
  ASSERT_TRUE(upsert_trusted_peer(a, peer("p3", "Three", 1000)));  // a still holds p1 at 1000
  EXPECT_EQ(on_disk().at("p1").device_name, "One renamed by b");
  EXPECT_EQ(a.trusted_peers.at("p1").device_name, "One renamed by b");
  EXPECT_EQ(a.trusted_peers.size(), 3u);

  // An equal time: memory replaces the file's record.
  ASSERT_TRUE(upsert_trusted_peer(a, peer("p2", "Two by a", 1000)));
  EXPECT_EQ(on_disk().at("p2").device_name, "Two by a");

  // A removal by b reaches the file; a peer only the file holds comes into memory.
  DeviceIdentity c = load();
  ASSERT_TRUE(upsert_trusted_peer(c, peer("p4", "Four", 5)));
  auto removed = remove_trusted_peer(b, "p1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(on_disk().contains("p1"));
  EXPECT_TRUE(b.trusted_peers.contains("p4"));
  EXPECT_EQ(b.trusted_peers, on_disk());
  EXPECT_TRUE(on_disk(kRecoveryFile).empty());
}

TEST_F(TrustTest, RemoveCases) {
  DeviceIdentity a = load();
  DeviceIdentity b = load();
  ASSERT_TRUE(upsert_trusted_peer(a, peer("p1", "One", 1)));
  // Held only by the file: removed there.
  auto r = remove_trusted_peer(b, "p1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(on_disk().empty());
  // Held by nobody: nothing removed, but the file is still rewritten.
  const auto mtime = fs::last_write_time(tmp_.path() / "identity.json");
  std::string bytes = test::read_file(tmp_.path() / "identity.json");
  test::write_file(tmp_.path() / "identity.json", bytes + "\n");  // same record, other bytes
  r = remove_trusted_peer(b, "nobody");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(test::read_file(tmp_.path() / "identity.json"), bytes);
  (void)mtime;
  // Memory wins over the file for the peers it holds.
  ASSERT_TRUE(upsert_trusted_peer(a, peer("p2", "Two", 1)));
  b.trusted_peers["p2"] = peer("p2", "Two in b", 0);
  ASSERT_TRUE(remove_trusted_peer(b, "zzz"));
  EXPECT_EQ(on_disk().at("p2").device_name, "Two in b");
  // A parse failure leaves the memory removal done and the table otherwise alone.
  test::write_file(tmp_.path() / "identity.json", "{");
  r = remove_trusted_peer(b, "p2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Tls);
  EXPECT_FALSE(b.trusted_peers.contains("p2"));
  // No file: memory only, success.
  fs::remove(tmp_.path() / "identity.json");
  b.trusted_peers["p3"] = peer("p3", "Three");
  r = remove_trusted_peer(b, "p3");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(tmp_.path() / "identity.json"));
  // No path at all.
  DeviceIdentity loose;
  loose.trusted_peers["q"] = peer("q", "Q");
  EXPECT_TRUE(*remove_trusted_peer(loose, "q"));
  EXPECT_FALSE(*remove_trusted_peer(loose, "q"));
}

TEST_F(TrustTest, SaveAfterTheFileWasDeletedWritesNothing) {
  DeviceIdentity id = load();
  fs::remove(tmp_.path() / "identity.json");
  fs::remove(tmp_.path() / "recovery.json");
  ASSERT_TRUE(upsert_trusted_peer(id, peer("p", "P", 1)));
  EXPECT_TRUE(id.trusted_peers.contains("p"));
  ASSERT_TRUE(set_device_code(id, "555-666-777"));
  EXPECT_EQ(id.device_code, "555666777");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(TrustTest, FailedSavesKeepOrRestoreAsEachOperationSays) {
  DeviceIdentity id = load();
  const std::string good = test::read_file(tmp_.path() / "identity.json");
  set_file_writer_for_testing([](const fs::path&, std::string_view) { return Result<void>(CoreError::io("disk full")); });

  auto r = upsert_trusted_peer(id, peer("p", "P", 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: disk full");
  EXPECT_TRUE(id.trusted_peers.contains("p"));  // kept in memory

  ASSERT_FALSE(set_device_code(id, "111 222 333"));
  EXPECT_EQ(id.device_code, "111222333");  // kept in memory

  wan::WanConfig before = id.wan_config;
  wan::WanConfig next = before;
  next.direct_only_no_relay = !before.direct_only_no_relay;
  next.relay_url = "https://other.example.test";
  ASSERT_FALSE(set_wan_config(id, next));
  EXPECT_TRUE(id.wan_config == before);  // restored
  EXPECT_EQ(test::read_file(tmp_.path() / "identity.json"), good);

  // An unreadable file fails the save with Tls.
  set_file_writer_for_testing({});
  test::write_file(tmp_.path() / "identity.json", "{\"device_id\"");
  r = upsert_trusted_peer(id, peer("q", "Q", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Tls);
}

TEST_F(TrustTest, DeviceCodeAndSettingsChanges) {
  DeviceIdentity id = load();
  const std::string original = id.device_code;
  auto mtime = fs::last_write_time(tmp_.path() / "identity.json");
  std::string bytes = test::read_file(tmp_.path() / "identity.json");
  ASSERT_TRUE(set_device_code(id, "12345"));
  ASSERT_TRUE(set_device_code(id, original.substr(0, 3) + " " + original.substr(3)));
  EXPECT_EQ(id.device_code, original);
  EXPECT_EQ(test::read_file(tmp_.path() / "identity.json"), bytes);
  EXPECT_EQ(fs::last_write_time(tmp_.path() / "identity.json"), mtime);

  ASSERT_TRUE(set_device_code(id, "111-222-333"));
  EXPECT_EQ(id.device_code, "111222333");
  auto stored = read_device_config(test::read_file(tmp_.path() / "identity.json"));
  EXPECT_EQ(stored->device_code, "111222333");
  EXPECT_EQ(load().device_code, "111222333");

  wan::WanConfig next = id.wan_config;
  next.direct_only_no_relay = true;
  next.relay_url = "https://mine.example.test";
  ASSERT_TRUE(set_wan_config(id, next));
  EXPECT_EQ(id.wan_config.relay_url, "https://mine.example.test");
  stored = read_device_config(test::read_file(tmp_.path() / "identity.json"));
  EXPECT_TRUE(stored->wan_config.direct_only_no_relay);
  EXPECT_EQ(stored->wan_config.relay_url, wan::default_network_settings().relay_url);  // only the switch is stored
  EXPECT_TRUE(load().wan_config.direct_only_no_relay);
}

}  // namespace
}  // namespace tervin::identity
