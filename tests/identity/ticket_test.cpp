#include <gtest/gtest.h>

#include "identity/ticket.h"
#include "text/encoding.h"
#include "wan/address_rules.h"

namespace tervin::identity {
namespace {

TervinTicket sample() {
  TervinTicket t;
  t.v = 1;
  t.endpoint_id = "5f3c" + std::string(60, 'a');
  t.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  t.device_name = "Büro \"PC\"";
  t.device_code = "123456789";
  t.relay_urls = {"https://relay.example.test/"};
  SocketAddr a, b;
  wan::parse_socket_addr("203.0.114.9:39482", a);
  wan::parse_socket_addr("[2a00::5]:39482", b);
  t.direct_addrs = {a, b};
  t.lan_quic_port = 39481;
  t.cert_fingerprint = std::string(64, 'c');
  return t;
}

std::string link_of(std::string_view json) { return "tervin://" + text::base64url_encode_nopad(json); }

TEST(Ticket, EncodesCompactJsonInKeyOrder) {
  TervinTicket t = sample();
  EXPECT_EQ(write_ticket_json(t),
            "{\"v\":1,\"endpoint_id\":\"" + t.endpoint_id +
                "\",\"device_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"device_name\":\"Büro \\\"PC\\\"\","
                "\"device_code\":\"123456789\",\"relay_urls\":[\"https://relay.example.test/\"],"
                "\"direct_addrs\":[\"203.0.114.9:39482\",\"[2a00::5]:39482\"],\"lan_quic_port\":39481,"
                "\"cert_fingerprint\":\"" +
                std::string(64, 'c') + "\"}");
  auto link = encode_ticket(t);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, link_of(write_ticket_json(t)));
  EXPECT_EQ(link->find('='), std::string::npos);

  t.cert_fingerprint.clear();
  EXPECT_EQ(write_ticket_json(t).find("cert_fingerprint"), std::string::npos);
}

TEST(Ticket, RoundTripsAndAcceptsLooseSpacing) {
  for (bool with_fp : {true, false}) {
    TervinTicket t = sample();
    if (!with_fp) t.cert_fingerprint.clear();
    std::string link = encode_ticket(t).value();
    std::string bare = link.substr(9);
    for (const std::string& input : {link, "  " + link + "\n", "\t" + link + " \r\n", "tervin://  \n" + bare,
                                     bare, "\xe3\x80\x80" + link}) {
      auto back = parse_ticket(input);
      ASSERT_TRUE(back) << input << ": " << back.error().display();
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(Ticket, MinimalPayloadTakesDefaults) {
  auto t = parse_ticket(link_of(R"({"v":2,"endpoint_id":"ab","extra":{"x":[1,2]}})"));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->v, 2u);
  EXPECT_EQ(t->endpoint_id, "ab");
  EXPECT_TRUE(t->device_id.empty());
  EXPECT_TRUE(t->relay_urls.empty());
  EXPECT_TRUE(t->direct_addrs.empty());
  EXPECT_EQ(t->lan_quic_port, 0);
  EXPECT_TRUE(t->cert_fingerprint.empty());
}

TEST(Ticket, ArrayOfMembersInRecordOrderReads) {
  auto t = parse_ticket(link_of(R"([3,"ab","id","name","123456789",["https://r"],["1.2.3.4:5"],7])"));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->v, 3u);
  EXPECT_EQ(t->endpoint_id, "ab");
  EXPECT_EQ(t->device_code, "123456789");
  ASSERT_EQ(t->direct_addrs.size(), 1u);
  EXPECT_EQ(t->lan_quic_port, 7);
  EXPECT_TRUE(t->cert_fingerprint.empty());
  auto shortest = parse_ticket(link_of(R"([1,"x"])"));
  ASSERT_TRUE(shortest) << shortest.error().display();
  EXPECT_TRUE(shortest->relay_urls.empty());
}

TEST(Ticket, ParseFailuresHaveTheirPrefixes) {
  const std::string good = encode_ticket(sample()).value();
  std::string upper = good;
  for (int i = 0; i < 6; ++i) upper[static_cast<std::size_t>(i)] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    std::string input;
    std::string expected_prefix;
  } cases[] = {
      {upper, "WAN / P2P error: invalid ticket base64: Invalid symbol 58, offset 6."},
      {good + "=", "WAN / P2P error: invalid ticket base64: "},
      {link_of("{}") + "==", "WAN / P2P error: invalid ticket base64: Invalid padding"},
      {"tervin://abc+def", "WAN / P2P error: invalid ticket base64: Invalid symbol 43, offset 3."},
      {"tervin://a", "WAN / P2P error: invalid ticket base64: "},
      {"tervin://QR", "WAN / P2P error: invalid ticket base64: Invalid last symbol 82, offset 1."},
      {"tervin://", "WAN / P2P error: invalid ticket payload: "},
      {"", "WAN / P2P error: invalid ticket payload: "},
      {link_of(R"({"v":1})"), "WAN / P2P error: invalid ticket payload: missing field `endpoint_id`"},
      {link_of(R"({"endpoint_id":"x"})"), "WAN / P2P error: invalid ticket payload: missing field `v`"},
      {link_of(R"({"v":1,"endpoint_id":"x","v":1})"), "WAN / P2P error: invalid ticket payload: duplicate field"},
      {link_of(R"({"v":1,"endpoint_id":"x","lan_quic_port":70000})"), "WAN / P2P error: invalid ticket payload: "},
      {link_of(R"({"v":-1,"endpoint_id":"x"})"), "WAN / P2P error: invalid ticket payload: "},
      {link_of(R"({"v":4294967296,"endpoint_id":"x"})"), "WAN / P2P error: invalid ticket payload: "},
      {link_of(R"({"v":1,"endpoint_id":null})"), "WAN / P2P error: invalid ticket payload: "},
      {link_of(R"({"v":1,"endpoint_id":"x","direct_addrs":["1.2.3.4"]})"), "WAN / P2P error: invalid ticket payload: "},
      {link_of(R"({"v":1,"endpoint_id":"x","relay_urls":"u"})"), "WAN / P2P error: invalid ticket payload: "},
      {link_of(R"({"v":1,"endpoint_id":"x"} x)"), "WAN / P2P error: invalid ticket payload: "},
      {link_of("[]"), "WAN / P2P error: invalid ticket payload: invalid length 0, expected struct TervinTicket with 9 elements"},
      {link_of("[1]"), "WAN / P2P error: invalid ticket payload: invalid length 1, expected struct TervinTicket with 9 elements"},
      {link_of(R"("x")"), "WAN / P2P error: invalid ticket payload: invalid type: string \"x\", expected struct TervinTicket"},
      {link_of("\xef\xbb\xbf{\"v\":1,\"endpoint_id\":\"x\"}"), "WAN / P2P error: invalid ticket payload: "},
  };
  for (const auto& c : cases) {
    auto r = parse_ticket(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind(), ErrorKind::Wan);
    EXPECT_EQ(r.error().display().rfind(c.expected_prefix, 0), 0u) << c.input << " -> " << r.error().display();
  }
}

TEST(Ticket, WhitespaceInsideTheBase64IsRefused) {
  std::string link = encode_ticket(sample()).value();
  link.insert(20, " ");
  auto r = parse_ticket(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("WAN / P2P error: invalid ticket base64: Invalid symbol 32, offset 11.", 0), 0u)
      << r.error().display();
}

}  // namespace
}  // namespace tervin::identity
