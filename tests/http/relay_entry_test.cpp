#include <gtest/gtest.h>

#include "wan/relay_entry.h"

namespace tervin::wan {
namespace {

TEST(RelayEntryTest, CdnFrontDetection) {
  using H = std::vector<HttpHeader>;
  struct Case {
    const char* url;
    std::optional<H> headers;
    bool fronted;
  } cases[] = {
      {"https://203.0.113.10", std::nullopt, false},
      {"https://relay.example", H{{"Server", "nginx"}}, false},
      {"https://relay.example", H{{"CF-RAY", "8a1b-HKG"}}, true},
      {"https://relay.example", H{{"server", "CloudFlare"}}, true},
      {"https://relay.example", H{{"Server", "cloudflare\x01"}}, false},  // not visible ASCII
      {"https://relay.example", H{{"Server", "nginx"}, {"Server", "cloudflare"}}, false},
      {"https://r.user.workers.dev", std::nullopt, true},
      {"https://R.Example.TRYCLOUDFLARE.COM.", std::nullopt, true},
      {"https://r.user.workers.dev", H{{"Server", "nginx"}}, true},  // the host still decides
      {"https://notworkers.dev", std::nullopt, false},
      {"not a url", std::nullopt, false},
  };
  for (const auto& c : cases) {
    RelayEntry e = detect_cloudflare_front(c.url, c.headers ? &*c.headers : nullptr, "tok");
    EXPECT_EQ(e.quic_port.has_value(), !c.fronted) << c.url;
    if (e.quic_port) {
      EXPECT_EQ(*e.quic_port, 7842);
    }
    EXPECT_EQ(e.relay_url, c.url);
    EXPECT_EQ(e.access_token, std::optional<std::string>("tok"));
  }
  EXPECT_FALSE(detect_cloudflare_front("https://relay.example", nullptr, "").access_token.has_value());
}

TEST(RelayEntryTest, DebugTexts) {
  RelayStatus s{"https://relay.example", RelayStatus::State::Connected, ""};
  EXPECT_EQ(s.debug_text(), R"(RelayStatus { url: "https://relay.example", state: Connected })");
  s.state = RelayStatus::State::Disconnected;
  s.last_failure = "timed out";
  EXPECT_EQ(s.debug_text(),
            R"(RelayStatus { url: "https://relay.example", state: Disconnected { last_failure: "timed out" } })");
  EXPECT_EQ(InsecureRelayTlsVerifier::debug_text(), "InsecureRelayTlsVerifier");
  int ctx = 0;
  EXPECT_TRUE(InsecureRelayTlsVerifier{}(false, ctx));
}

}  // namespace
}  // namespace tervin::wan
