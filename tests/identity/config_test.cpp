#include <gtest/gtest.h>

#include "identity/config.h"

namespace tervin::identity {
namespace {

std::string q(const std::string& s) { return text::dump_json_compact(text::Json(s)); }

DeviceConfig sample_config() {
  DeviceConfig c;
  c.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.device_name = "客厅 \"PC\"\n";
  c.cert_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  c.key_pem = "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n";
  c.endpoint_secret_hex = std::string(64, '1');
  c.device_code = "123 456 789";
  c.wan_config.direct_only_no_relay = true;
  TrustedPeer p;
  p.device_id = "peer-1";
  p.device_name = "Laptop";
  p.last_connected_ms = 1700000000123;
  p.endpoint_id = std::string(64, 'e');
  c.trusted_peers.emplace("peer-1", p);
  return c;
}

TEST(DeviceConfigJson, PrettyFormIsExact) {
  DeviceConfig c = sample_config();
  const wan::WanConfig& w = c.wan_config;
  const std::string expected =
      "{\n"
      "  \"device_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "  \"device_name\": \"客厅 \\\"PC\\\"\\n\",\n"
      "  \"cert_pem\": \"-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----\\n\",\n"
      "  \"key_pem\": \"-----BEGIN PRIVATE KEY-----\\nBBBB\\n-----END PRIVATE KEY-----\\n\",\n"
      "  \"endpoint_secret_hex\": \"" + std::string(64, '1') + "\",\n"
      "  \"device_code\": \"123 456 789\",\n"
      "  \"wan_config\": {\n"
      "    \"coord_url\": " + q(w.coord_url) + ",\n"
      "    \"relay_url\": " + q(w.relay_url) + ",\n"
      "    \"relay_auth_token\": " + q(w.relay_auth_token) + ",\n"
      "    \"enable_public_fallback\": false,\n"
      "    \"allow_insecure_tls\": false,\n"
      "    \"direct_only_no_relay\": true\n"
      "  },\n"
      "  \"trusted_peers\": {\n"
      "    \"peer-1\": {\n"
      "      \"device_id\": \"peer-1\",\n"
      "      \"device_name\": \"Laptop\",\n"
      "      \"cert_fingerprint\": \"\",\n"
      "      \"endpoint_id\": \"" + std::string(64, 'e') + "\",\n"
      "      \"device_code\": \"\",\n"
      "      \"last_relay_url\": \"\",\n"
      "      \"last_ticket\": \"\",\n"
      "      \"last_connected_ms\": 1700000000123,\n"
      "      \"last_tailscale_ip\": \"\",\n"
      "      \"last_lan_ip\": \"\",\n"
      "      \"inbound_endpoint_id\": \"\"\n"
      "    }\n"
      "  }\n"
      "}";
  auto written = write_device_config(c);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected);

  auto back = read_device_config(*written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->device_name, c.device_name);
  EXPECT_EQ(back->trusted_peers, c.trusted_peers);
  EXPECT_TRUE(back->wan_config == c.wan_config);
}

TEST(DeviceConfigJson, EmptyPeersAndDefaults) {
  auto c = read_device_config(R"({"device_id":"d","device_name":"n","cert_pem":"c","key_pem":"k"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->trusted_peers.empty());
  EXPECT_TRUE(c->endpoint_secret_hex.empty());
  EXPECT_TRUE(c->device_code.empty());
  EXPECT_TRUE(c->wan_config == wan::default_network_settings());
  auto w = write_device_config(*c);
  ASSERT_TRUE(w);
  EXPECT_NE(w->find("\"trusted_peers\": {}"), std::string::npos);
  EXPECT_EQ(w->back(), '}');
}

TEST(DeviceConfigJson, PeerWithOnlyIdAndNameAndUnknownKeys) {
  auto c = read_device_config(R"({"device_id":"d","device_name":"n","cert_pem":"c","key_pem":"k","extra":1,
      "wan_config":{"direct_only_no_relay":true,"other":[]},
      "trusted_peers":{"key-not-id":{"device_id":"p","device_name":"q","more":{"a":null}}}})");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->trusted_peers.size(), 1u);
  const TrustedPeer& p = c->trusted_peers.at("key-not-id");
  EXPECT_EQ(p.device_id, "p");
  EXPECT_EQ(p.last_connected_ms, 0u);
  EXPECT_TRUE(p.inbound_endpoint_id.empty());
  EXPECT_TRUE(c->wan_config.direct_only_no_relay);
  EXPECT_EQ(c->wan_config.coord_url, wan::default_network_settings().coord_url);
  auto w = write_device_config(*c).value();
  EXPECT_EQ(w.find("extra"), std::string::npos);
  EXPECT_EQ(w.find("more"), std::string::npos);
  EXPECT_EQ(w.find("other"), std::string::npos);
}

TEST(DeviceConfigJson, SyntaxAndDataErrorsAreToldApart) {
  const std::string base = R"("device_id":"d","device_name":"n","cert_pem":"c","key_pem":"k")";
  struct Case {
    std::string bytes;
    bool syntax;
  } cases[] = {
      {"", true},
      {"{" + base, true},
      {"{" + base + "}}", true},
      {"\xef\xbb\xbf{" + base + "}", true},
      {"{" + base + "} x", true},
      {"{" + base + ",\"device_code\":123456789}", false},
      {"{" + base + ",\"device_id\":\"e\"}", false},
      {R"({"device_name":"n","cert_pem":"c","key_pem":"k"})", false},
      {"{" + base + ",\"endpoint_secret_hex\":null}", false},
      {"{" + base + ",\"trusted_peers\":{\"p\":{\"device_id\":\"p\",\"device_name\":\"q\",\"last_connected_ms\":-1}}}",
       false},
      {"{" + base + ",\"trusted_peers\":{\"p\":{\"device_id\":\"p\",\"device_name\":\"q\",\"last_connected_ms\":1.5}}}",
       false},
      {"{" + base + ",\"trusted_peers\":{\"p\":{\"device_id\":\"p\"}}}", false},
      {"{" + base + ",\"wan_config\":{\"allow_insecure_tls\":1}}", false},
      {"[]", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto r = read_device_config(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().is_syntax(), c.syntax) << c.bytes << " -> " << r.error().message();
  }
}

TEST(DeviceConfigJson, CompactPeerListMember) {
  TrustedPeer p;
  p.device_id = "a";
  p.device_name = "b";
  p.last_connected_ms = 5;
  EXPECT_EQ(write_trusted_peers_member("trusted_peers", {p}),
            "\"trusted_peers\":[{\"device_id\":\"a\",\"device_name\":\"b\",\"cert_fingerprint\":\"\","
            "\"endpoint_id\":\"\",\"device_code\":\"\",\"last_relay_url\":\"\",\"last_ticket\":\"\","
            "\"last_connected_ms\":5,\"last_tailscale_ip\":\"\",\"last_lan_ip\":\"\",\"inbound_endpoint_id\":\"\"}]");
  EXPECT_EQ(write_trusted_peers_member("x", {}), "\"x\":[]");
}

TEST(DeviceConfigJson, NowUnixMs) {
  std::uint64_t a = now_unix_ms();
  EXPECT_GT(a, 1700000000000u);
  EXPECT_GE(now_unix_ms(), a);
}

}  // namespace
}  // namespace tervin::identity
