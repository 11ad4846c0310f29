// The decode budget: bytes that would decode into far larger objects, and
// repeated fields past their cap, fail with the decoder's own error kind.
#include <gtest/gtest.h>

#include "decode_error_forms.h"
#include "wire/codec.h"
#include "wire_test_util.h"

namespace tervin::wire {
namespace {

using tervin::v1::ControlEnvelope;

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A length-delimited field `number` holding `body`.
std::vector<std::uint8_t> field(std::uint32_t number, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  put_varint(out, number << 3 | 2);
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> repeat(const std::vector<std::uint8_t>& one, std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(one.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Payload fields: 13 list_apps_resp, 20 window_topology, 67 hole_punch_signal.
// Inside: 1 apps / windows, 8 AppInfo.windows, 7 HolePunchSignal.ipv4_addrs.
const std::vector<std::uint8_t> kEmpty;
// An unknown field (number 15) of 20 bytes: costs nothing once skipped.
const std::vector<std::uint8_t> kPadding = field(15, std::vector<std::uint8_t>(20, 0x61));

std::string outcome(const std::vector<std::uint8_t>& bytes) {
  auto r = decode_control_envelope(bytes);
  if (r) return "(decoded)";
  EXPECT_EQ(r.error().kind(), ErrorKind::ProtobufDecode);
  EXPECT_TRUE(testing::is_decode_error_form(r.error().cause())) << r.error().cause();
  return r.error().display();
}

TEST(DecodeBudget, Table) {
  const std::string p = "protobuf decode error: failed to decode Protobuf message: ";
  const std::string budget = "decoded envelope exceeds memory budget";
  const std::string cap = "repeated field exceeds 16384 entries";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string text;  // empty: decodes
  };
  const Case cases[] = {
      {"a few hundred empty apps", field(13, repeat(field(1, kEmpty), 500)), ""},
      {"empty repeated apps", field(13, repeat(field(1, kEmpty), 16000)),
       "ListAppsResponse.apps: ControlEnvelope.payload: " + budget},
      {"empty repeated windows", field(20, repeat(field(1, kEmpty), 16000)),
       "WindowTopologyUpdate.windows: ControlEnvelope.payload: " + budget},
      {"nested empty windows in one app", field(13, field(1, repeat(field(8, kEmpty), 16000))),
       "AppInfo.windows: ListAppsResponse.apps: ControlEnvelope.payload: " + budget},
      {"apps of one empty window each", field(13, repeat(field(1, field(8, kEmpty)), 8000)),
       "ListAppsResponse.apps: ControlEnvelope.payload: " + budget},
      {"empty repeated strings", field(67, repeat(field(7, kEmpty), 16000)),
       "HolePunchSignal.ipv4_addrs: ControlEnvelope.payload: " + budget},
      {"payload repeated empty", repeat(field(13, kEmpty), 20000), "ControlEnvelope.payload: " + budget},
      {"apps at the cap", field(13, repeat(field(1, kPadding), 16384)), ""},
      {"apps past the cap", field(13, repeat(field(1, kPadding), 16385)),
       "ListAppsResponse.apps: ControlEnvelope.payload: " + cap},
      {"windows past the cap", field(20, repeat(field(1, kPadding), 16385)),
       "WindowTopologyUpdate.windows: ControlEnvelope.payload: " + cap},
      {"app windows past the cap", field(13, field(1, repeat(field(8, kPadding), 16385))),
       "AppInfo.windows: ListAppsResponse.apps: ControlEnvelope.payload: " + cap},
      {"addresses past the cap", field(67, repeat(field(7, std::vector<std::uint8_t>(16, '1')), 16385)),
       "HolePunchSignal.ipv4_addrs: ControlEnvelope.payload: " + cap},
      // Large texts and bytes cost about their length.
      {"a 4 MiB clipboard image", field(40, field(6, std::vector<std::uint8_t>(4u << 20, 7))), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.bytes), c.text.empty() ? "(decoded)" : p + c.text) << c.what;
  }
}

// Lists as real applications send them decode within the budget.
TEST(DecodeBudget, RealListsDecode) {
  ControlEnvelope env;
  auto* apps = env.mutable_list_apps_resp();
  for (int i = 0; i < 2000; ++i) {
    auto* a = apps->add_apps();
    a->set_bundle_id("b" + std::to_string(i));
    a->set_name("n");
    a->set_pid(static_cast<std::uint32_t>(i + 1));
    for (int w = 0; w < 3; ++w) a->add_windows()->set_window_id(static_cast<std::uint32_t>(w + 1));
  }
  auto bytes = encode_control_envelope(env);
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto back = decode_control_envelope(bytes->span());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->list_apps_resp().apps_size(), 2000);
}

TEST(PeekPayload, FindsTheVariantDecodingKeeps) {
  using testing::from_hex;
  struct Case {
    const char* hex;
    std::optional<ControlEnvelope::PayloadCase> want;
  };
  const Case cases[] = {
      {"", ControlEnvelope::PAYLOAD_NOT_SET},
      {"08 01", ControlEnvelope::PAYLOAD_NOT_SET},
      {"08 01 52 00", ControlEnvelope::kHello},
      {"52 00 6A 01 0A", ControlEnvelope::kListAppsResp},  // the last variant wins; its body is not read
      {"6A 00 52 00", ControlEnvelope::kHello},
      {"18 05 52 00", ControlEnvelope::kHello},  // unknown fields are skipped
      {"52 05 00", std::nullopt},                // underflow
      {"50 00", std::nullopt},                   // wrong wire type
      {"80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peek_payload_case(from_hex(c.hex)), c.want) << c.hex;
}

}  // namespace
}  // namespace tervin::wire
