#include "transport/route.h"
#include "wan/address_rules.h"

#include <gtest/gtest.h>

using namespace tervin::transport;
using namespace std::chrono_literals;

TEST(Route, PathKindAndLabels) {
  struct Case {
    const char* ip;
    int kind;
    const char* plain;
    const char* direct_stage1;
    const char* direct_stage2;
  } cases[] = {
      {"100.64.1.2", 1, "QUIC Tailscale (IPv4 UDP)", "Direct QUIC Tailscale (IPv4 UDP)",
       "Direct QUIC Tailscale (IPv4 UDP)"},
      {"::ffff:100.100.0.1", 1, "QUIC Tailscale (IPv6 UDP)", "Direct QUIC Tailscale (IPv6 UDP)",
       "Direct QUIC Tailscale (IPv6 UDP)"},
      {"fd7a:115c:a1e0::5", 1, "QUIC Tailscale (IPv6 UDP)", "Direct QUIC Tailscale (IPv6 UDP)",
       "Direct QUIC Tailscale (IPv6 UDP)"},
      {"192.168.1.20", 0, "QUIC LAN (IPv4 UDP)", "Direct QUIC LAN (IPv4 UDP)", "Direct QUIC LAN (IPv4 UDP)"},
      {"127.0.0.1", 0, "QUIC LAN (IPv4 UDP)", "Direct QUIC LAN (IPv4 UDP)", "Direct QUIC LAN (IPv4 UDP)"},
      {"198.18.0.1", 0, "QUIC LAN (IPv4 UDP)", "Direct QUIC LAN (IPv4 UDP)", "Direct QUIC LAN (IPv4 UDP)"},
      {"::1", 0, "QUIC LAN (IPv6 UDP)", "Direct QUIC LAN (IPv6 UDP)", "Direct QUIC LAN (IPv6 UDP)"},
      {"::ffff:10.1.2.3", 0, "QUIC LAN (IPv6 UDP)", "Direct QUIC LAN (IPv6 UDP)", "Direct QUIC LAN (IPv6 UDP)"},
      {"203.0.113.7", 2, "QUIC Direct (IPv4 UDP)", "Direct QUIC Hole-Punch (IPv4 UDP)",
       "Direct QUIC Hole-Punch (IPv4 Birthday UDP)"},
      {"2001:db8::1", 2, "QUIC Direct (IPv6 UDP)", "Direct QUIC Hole-Punch (IPv6 UDP)",
       "Direct QUIC Hole-Punch (IPv6 UDP)"},
      {"::", 2, "QUIC Direct (IPv6 UDP)", "Direct QUIC Hole-Punch (IPv6 UDP)", "Direct QUIC Hole-Punch (IPv6 UDP)"},
  };
  for (const auto& c : cases) {
    const auto ip = asio::ip::make_address(c.ip);
    const auto kind = static_cast<DiagPathKind>(c.kind);
    EXPECT_EQ(ip_path_kind(ip), kind) << c.ip;
    EXPECT_EQ(plain_quic_label(kind, ip.is_v6()), c.plain) << c.ip;
    EXPECT_EQ(direct_quic_label(kind, ip.is_v6(), 1), c.direct_stage1) << c.ip;
    EXPECT_EQ(direct_quic_label(kind, ip.is_v6(), 2), c.direct_stage2) << c.ip;
  }
}

TEST(Route, AddressTextAndRtt) {
  EXPECT_EQ(tervin::wan::socket_addr_text({asio::ip::make_address("10.0.0.1"), 5}), "10.0.0.1:5");
  EXPECT_EQ(tervin::wan::socket_addr_text({asio::ip::make_address("::ffff:10.0.0.1"), 7}), "[::ffff:10.0.0.1]:7");
  EXPECT_EQ(rtt_ms_of(12700ms), 9999u);
  EXPECT_EQ(rtt_ms_of(12500ms), 9999u);
  EXPECT_EQ(rtt_ms_of(std::chrono::nanoseconds(3'999'999)), 3u);
  EXPECT_EQ(rtt_ms_of(std::chrono::nanoseconds::max()), 9999u);
}

TEST(Route, OutgoingFrameRouteTable) {
  struct Case {
    std::uint8_t route;
    std::size_t len;
    bool direct_takes, webrtc_takes;
    FramePath want;
    bool asks_direct, asks_webrtc;
  } cases[] = {
      {0, 20, true, true, FramePath::Direct, true, false},
      {0, 20, false, true, FramePath::WebRtc, true, true},
      {0, 20, false, false, FramePath::Main, true, true},
      {0, 4, false, true, FramePath::Main, true, false},
      {0, 5, false, true, FramePath::WebRtc, true, true},
      {1, 20, true, true, FramePath::Direct, true, false},
      {1, 20, false, true, FramePath::Main, true, false},
      {2, 20, true, true, FramePath::Main, false, false},
  };
  for (const auto& c : cases) {
    bool asked_direct = false, asked_webrtc = false;
    const FramePath got = route_outgoing_frame(
        c.route, c.len, [&] { asked_direct = true; return c.direct_takes; },
        [&] { asked_webrtc = true; return c.webrtc_takes; });
    EXPECT_EQ(got, c.want) << int(c.route) << " " << c.len;
    EXPECT_EQ(asked_direct, c.asks_direct) << int(c.route) << " " << c.len;
    EXPECT_EQ(asked_webrtc, c.asks_webrtc) << int(c.route) << " " << c.len;
  }
}
