// Texts and events handed to the application's callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/delivery.h"
#include "wan/network_settings.h"

namespace tervin::ffi {
namespace {

struct Sink {
  std::vector<std::string> got;
  static void text(void* ud, const char* t) { static_cast<Sink*>(ud)->got.emplace_back(t); }
};

std::string host_of(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Delivery, StatusTextsAreRedactedJsonEventsAreNot) {
  const std::string relay_host = host_of(wan::builtin_endpoints().relay_url);
  ASSERT_FALSE(relay_host.empty());
  Sink s;
  emit_host_text(&Sink::text, &s, "connecting to " + relay_host + ":443");
  emit_host_text(&Sink::text, &s, "plain text");
  ASSERT_EQ(s.got.size(), 2u);
  EXPECT_EQ(s.got[0], "connecting to [Quenlor]:443");
  EXPECT_EQ(s.got[1], "plain text");

  Sink e;
  emit_host_json(&Sink::text, &e, LinkQualityEvent{"wan_relay", 3, relay_host + ":443", "ios"});
  ASSERT_EQ(e.got.size(), 1u);
  EXPECT_NE(e.got[0].find(relay_host + ":443"), std::string::npos) << e.got[0];
}

TEST(Delivery, NulTextsAndNullFunctionsDeliverNothing) {
  Sink s;
  emit_host_text(&Sink::text, &s, std::string("a\0b", 3));
  emit_json_text(&Sink::text, &s, std::string("{\0}", 3));
  emit_host_text(nullptr, &s, "x");
  emit_host_json(nullptr, &s, CongestionHintEvent{1});
  EXPECT_TRUE(s.got.empty());
}

TEST(Delivery, FormatDeviceCode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789", "123 456 789"}, {"12345678", "12345678"}, {"1234567890", "1234567890"},
      {"", ""},                     {"abcdefghi", "abc def ghi"},
      {"ab\xc3\xa9" "defgh", "ab\xc3\xa9" "defgh"},  // the first split falls inside "é"
      {"abc\xc3\xa9" "fghi", "abc \xc3\xa9" "f ghi"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_device_code(in), want) << in;
}

TEST(Delivery, ReportProductWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tervin relay failed", "Quenlor relay failed"},
      {"TERVIN-HOST", "QUENLOR-HOST"},
      {"TervinTervin tervinX", "QuenlorQuenlor QuenlorX"},
      {"TeRvIn", "TeRvIn"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rebrand_report_text(in), want) << in;
}

}  // namespace
}  // namespace tervin::ffi
