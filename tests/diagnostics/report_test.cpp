#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostics/report.h"
#include "ffi/json_out.h"

using namespace tervin;
using namespace tervin::diagnostics;

namespace {

DiagnosisReport full_report() {
  DiagnosisReport r;
  r.ok = true;
  r.is_live_session = false;
  r.host_name = "Studio \"A\"\n主机";
  r.host_os = "windows";
  r.link_mode = std::string(diag_path_kind_text(wan::DiagPathKind::WanRelay));
  r.transport_protocol = "QUIC relay";
  r.remote_addr = "[2001:db8::1]:39481";
  r.is_ipv6 = true;
  r.local_has_ipv6 = true;
  r.local_tun_detected = true;
  r.local_tun_interface = "utun3\\x";
  r.local_proxy_detected = false;
  r.local_proxy_detail = "";
  r.local_nat_type = "cone";
  r.remote_nat_type = "symmetric";
  r.remote_has_ipv6 = false;
  r.remote_has_public_ipv4 = true;
  r.same_lan_subnet_missed = true;
  r.candidate_paths_count = 3;
  r.rtt_min_ms = 12;
  r.rtt_avg_ms = 20;
  r.rtt_max_ms = 31;
  r.jitter_ms = 4;
  r.loss_percent = 10.0F;
  r.handshake_ms = 99999;
  r.downlink_mbps = 12.5F;
  r.probe_supported = true;
  r.host_target_fps = 60;
  r.host_dynamic_res = true;
  r.host_screen_perm_ok = true;
  r.host_input_perm_ok = false;
  r.host_active_streams = 4294967295u;
  return r;
}

std::string with_floats(float loss, float mbps) {
  DiagnosisReport r;
  r.loss_percent = loss;
  r.downlink_mbps = mbps;
  return diagnosis_report_json(r);
}

std::string member(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const auto at = json.find(k);
  if (at == std::string::npos) return "<missing>";
  const auto from = at + k.size();
  return json.substr(from, json.find_first_of(",}", from) - from);
}

}  // namespace

TEST(DiagnosisReport, FullReportIsByteExact) {
  EXPECT_EQ(diagnosis_report_json(full_report()),
            "{\"ok\":true,\"error\":\"\",\"is_live_session\":false,\"host_name\":\"Studio \\\"A\\\"\\n主机\","
            "\"host_os\":\"windows\",\"link_mode\":\"wan_relay\",\"transport_protocol\":\"QUIC relay\","
            "\"remote_addr\":\"[2001:db8::1]:39481\",\"is_ipv6\":true,\"local_has_ipv6\":true,"
            "\"local_tun_detected\":true,\"local_tun_interface\":\"utun3\\\\x\",\"local_proxy_detected\":false,"
            "\"local_proxy_detail\":\"\",\"local_nat_type\":\"cone\",\"remote_nat_type\":\"symmetric\","
            "\"remote_has_ipv6\":false,\"remote_has_public_ipv4\":true,\"same_lan_subnet_missed\":true,"
            "\"candidate_paths_count\":3,\"rtt_min_ms\":12,\"rtt_avg_ms\":20,\"rtt_max_ms\":31,\"jitter_ms\":4,"
            "\"loss_percent\":10.0,\"handshake_ms\":99999,\"downlink_mbps\":12.5,\"probe_supported\":true,"
            "\"host_target_fps\":60,\"host_dynamic_res\":true,\"host_screen_perm_ok\":true,"
            "\"host_input_perm_ok\":false,\"host_active_streams\":4294967295}");
}

TEST(DiagnosisReport, FailureReportWithZerosAndControlCharacters) {
  DiagnosisReport r;
  r.error = "连接超时：对方设备离线或中继/UDP 不可达\t\x01";
  r.host_target_fps = 0;
  EXPECT_EQ(diagnosis_report_json(r),
            "{\"ok\":false,\"error\":\"连接超时：对方设备离线或中继/UDP 不可达\\t\\u0001\",\"is_live_session\":false,"
            "\"host_name\":\"\",\"host_os\":\"\",\"link_mode\":\"\",\"transport_protocol\":\"\",\"remote_addr\":\"\","
            "\"is_ipv6\":false,\"local_has_ipv6\":false,\"local_tun_detected\":false,\"local_tun_interface\":\"\","
            "\"local_proxy_detected\":false,\"local_proxy_detail\":\"\",\"local_nat_type\":\"\","
            "\"remote_nat_type\":\"\",\"remote_has_ipv6\":false,\"remote_has_public_ipv4\":false,"
            "\"same_lan_subnet_missed\":false,\"candidate_paths_count\":0,\"rtt_min_ms\":0,\"rtt_avg_ms\":0,"
            "\"rtt_max_ms\":0,\"jitter_ms\":0,\"loss_percent\":0.0,\"handshake_ms\":0,\"downlink_mbps\":0.0,"
            "\"probe_supported\":false,\"host_target_fps\":0,\"host_dynamic_res\":false,"
            "\"host_screen_perm_ok\":false,\"host_input_perm_ok\":false,\"host_active_streams\":0}");
}

TEST(DiagnosisReport, FloatsAreShortestWithAFractionAndNullWhenNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* text;
  };
  for (const Case c : {Case{0.0F, "0.0"}, Case{100.0F, "100.0"}, Case{12.5F, "12.5"}, Case{0.1F, "0.1"},
                       Case{33.3F, "33.3"}, Case{1234.5F, "1234.5"}, Case{8.7F, "8.7"}, Case{nan, "null"},
                       Case{inf, "null"}, Case{-inf, "null"}}) {
    SCOPED_TRACE(c.text);
    const std::string json = with_floats(c.value, c.value);
    EXPECT_EQ(member(json, "loss_percent"), c.text);
    EXPECT_EQ(member(json, "downlink_mbps"), c.text);
    // Every member stays present around a null.
    EXPECT_EQ(member(json, "handshake_ms"), "0");
    EXPECT_EQ(member(json, "host_active_streams"), "0");
  }
}

TEST(DiagnosisReport, OneDecimalRoundsHalvesAwayFromZero) {
  struct Case {
    float in, out;
  };
  for (const Case c : {Case{0.25F, 0.3F}, Case{0.35F, 0.4F}, Case{12.04F, 12.0F}, Case{12.05F, 12.1F},
                       Case{99.95F, 100.0F}, Case{-0.25F, -0.3F}, Case{33.333332F, 33.3F}, Case{0.0F, 0.0F}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(round_one_decimal(c.in), c.out);
  }
  // Every rounded rate up to 10 Gbit/s is written with exactly its one decimal.
  int wrong = 0;
  for (int k = 0; k <= 100'000; ++k) {
    const float v = round_one_decimal(static_cast<float>(k) / 10.0F + 0.04F);
    if (ffi::json_f32(v) != std::to_string(k / 10) + "." + std::to_string(k % 10)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  const std::string json = with_floats(round_one_decimal(100.0F / 3.0F), round_one_decimal(0.05F));
  EXPECT_EQ(member(json, "loss_percent"), "33.3");
  EXPECT_EQ(member(json, "downlink_mbps"), "0.1");
}

TEST(DiagnosisReport, SinkErrorsStopTheWriter) {
  std::string got;
  int calls = 0;
  const JsonSink failing = [&](std::string_view piece) -> Result<void> {
    if (++calls == 3) return CoreError::wan("disk full");
    got.append(piece);
    return {};
  };
  auto r = write_diagnosis_report(full_report(), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), CoreError::wan("disk full").display());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(got, "{\"ok\":true,\"error\":\"\"");

  std::string out = "prefix";
  ASSERT_TRUE(write_diagnosis_report(full_report(), out));
  EXPECT_EQ(out, "prefix" + diagnosis_report_json(full_report()));
}

TEST(DiagnosisReport, PathKindTexts) {
  EXPECT_EQ(diag_path_kind_text(wan::DiagPathKind::Lan), "lan");
  EXPECT_EQ(diag_path_kind_text(wan::DiagPathKind::Overlay), "tailscale");
  EXPECT_EQ(diag_path_kind_text(wan::DiagPathKind::WanDirect), "wan_direct");
  EXPECT_EQ(diag_path_kind_text(wan::DiagPathKind::WanRelay), "wan_relay");
}

TEST(NatTypeLabel, FourOutcomesAndNoResult) {
  const asio::ip::udp::endpoint a(asio::ip::make_address("5.5.0.1"), 40000);
  const asio::ip::udp::endpoint b(asio::ip::make_address("5.5.0.1"), 40001);
  struct Case {
    std::vector<asio::ip::udp::endpoint> mapped;
    std::uint16_t local_port;
    bool differ;
    const char* label;
  };
  for (const Case& c : {Case{{a, b}, 5000, true, "symmetric"}, Case{{a}, 5000, false, "cone"},
                        Case{{a}, 0, false, "cone"}, Case{{}, 40000, false, "udp_blocked"},
                        Case{{}, 0, false, "unknown"}, Case{{}, 0, true, "unknown"}}) {
    SCOPED_TRACE(c.label);
    wan::StunObservation o;
    o.external_addrs = c.mapped;
    o.bound_v4_port = c.local_port;
    o.symmetric_nat = c.differ;
    EXPECT_EQ(nat_type_label(o), std::optional<std::string>(c.label));
  }
  EXPECT_EQ(nat_type_label(std::nullopt), std::nullopt);
}

TEST(NatTypeLabel, FailureEndReportsOnlyWhileCurrent) {
  struct Call {
    std::string error;
    std::optional<std::string> label;
  };
  std::vector<Call> calls;
  const FailureReport emit = [&](std::string e, std::optional<std::string> l) {
    calls.push_back({std::move(e), std::move(l)});
  };
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  wan::StunObservation blocked;
  blocked.bound_v4_port = 40000;
  std::optional<wan::StunObservation> cached;
  const auto probe = [&] { return cached; };
  const auto current = [&] { return counter->load() == 7; };

  report_local_nat_type("no cache", current, probe, emit);
  cached = wan::StunObservation{};
  report_local_nat_type("unknown kept", current, probe, emit);
  cached = blocked;
  report_local_nat_type("blocked", current, probe, emit);
  counter->store(8);  // a new diagnosis or a cancel
  report_local_nat_type("dropped", current, probe, emit);

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].error, "no cache");
  EXPECT_EQ(calls[0].label, std::nullopt);
  EXPECT_EQ(calls[1].label, std::optional<std::string>("unknown"));
  EXPECT_EQ(calls[2].label, std::optional<std::string>("udp_blocked"));
}
