/*
 * These tests pin down how a remote offer is parsed, how an answer is built from it, and how
 * single candidate lines are read. Two sample offers, one per SDP style, go through
 * parse_sdp_offer, and the parsed result then feeds write_sdp_answer, so the answer tests also
 * depend on correct parsing. Rejection cases are made by editing the legacy sample one line at a
 * time, which ties each failure to a single cause. Candidates are checked in both directions,
 * since what the writer formats must parse back to the same values.
 */
#include "webrtc_p2p/sdp.h"

#include <gtest/gtest.h>

namespace tervin::webrtc_p2p {
namespace {

// The older style: session-level credentials, DTLS/SCTP with a=sctpmap, LF line ends.
constexpr std::string_view kLegacyOffer =
    "v=0\n"
    "o=- 3893212345 3893212345 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=msid-semantic:WMS *\n"
    "m=application 51234 DTLS/SCTP 5000\n"
    "c=IN IP4 10.1.2.3\n"
    "a=mid:0\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\n"
    "a=max-message-size:65536\n"
    "a=candidate:0f1e2d3c 1 udp 2130706431 10.1.2.3 51234 typ host\n"
    "a=candidate:aa 1 udp 1694498815 198.51.100.7 40000 typ srflx raddr 10.1.2.3 rport 51234\n"
    "a=candidate:bb 1 tcp 1518280447 10.1.2.3 9 typ host tcptype active\n"
    "a=end-of-candidates\n"
    "a=ice-ufrag:Xa1b\n"
    "a=ice-pwd:0123456789abcdefghijkl\n"
    "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\n"
    "a=setup:actpass\n";

// The current style: CRLF, media-level credentials, an audio section first,
// hidden host candidate, a sha-1 fingerprint before the sha-256 one.
constexpr std::string_view kModernOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=ice-ufrag:wrong\r\n"
    "a=mid:0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 4f2a-uuid.local 50000 typ host\r\n"
    "a=candidate:2 1 UDP 2113939711 ::1 50001 typ host\r\n"
    "a=ice-ufrag:Mn0P\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-1 01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14\r\n"
    "a=fingerprint:SHA-256 FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\r\n"
    "a=setup:active\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5001\r\n"
    "a=max-message-size:262144\r\n";

// Both samples must reduce to the same set of fields, whatever their line ends or the order of
// their attributes. The modern sample also holds decoys, such as an audio section with its own
// ice-ufrag, that must not leak into the result.
TEST(SdpOffer, ReadsBothStyles) {
  const auto legacy = parse_sdp_offer(kLegacyOffer);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().cause();
  EXPECT_EQ(legacy.value().ice_ufrag, "Xa1b");
  // The password has 22 characters, the shortest length the ICE standard permits, so this also
  // covers the lower bound.
  EXPECT_EQ(legacy.value().ice_pwd, "0123456789abcdefghijkl");
  EXPECT_EQ(legacy.value().fingerprint_algorithm, "sha-256");
  // Formatting the parsed bytes again checks all 32 octets and their order in one comparison.
  EXPECT_EQ(format_fingerprint(legacy.value().fingerprint),
            "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9");
  EXPECT_TRUE(legacy.value().legacy_sctpmap);
  EXPECT_EQ(legacy.value().sctp_port, 5000);
  EXPECT_EQ(legacy.value().mid, "0");
  EXPECT_EQ(legacy.value().setup, DtlsSetup::ActPass);
  ASSERT_EQ(legacy.value().candidates.size(), 2u);  // the TCP one is not usable
  // Accepted candidates keep the order of the offer, so index 1 is the second line. Its raddr and
  // rport become the related endpoint, here port 51234.
  EXPECT_EQ(legacy.value().candidates[1].type, CandidateType::ServerReflexive);
  EXPECT_EQ(legacy.value().candidates[1].related->port(), 51234);

  const auto modern = parse_sdp_offer(kModernOffer);
  ASSERT_TRUE(modern.has_value()) << modern.error().cause();
  // The audio section before it says "wrong". Getting Mn0P shows that credentials come from the
  // data-channel section and not from the first match in the text.
  EXPECT_EQ(modern.value().ice_ufrag, "Mn0P");
  // The offer spells the name SHA-256, while the parsed name is lower case.
  EXPECT_EQ(modern.value().fingerprint_algorithm, "sha-256");
  // 0xFF is the first octet of the sha-256 line. The sha-1 line comes earlier and would have given
  // 0x01.
  EXPECT_EQ(modern.value().fingerprint.front(), 0xFF);
  EXPECT_FALSE(modern.value().legacy_sctpmap);
  EXPECT_EQ(modern.value().sctp_port, 5001);
  EXPECT_EQ(modern.value().setup, DtlsSetup::Active);
  EXPECT_EQ(modern.value().mid, "1");
  EXPECT_EQ(modern.value().max_message_size, 262144u);
  ASSERT_EQ(modern.value().candidates.size(), 1u);  // the .local one is hidden
  // The IPv6 line moves up to index 0 once the .local one is dropped, and its upper-case UDP is
  // accepted.
  EXPECT_EQ(modern.value().candidates[0].address, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 50001));
}

// A refused offer must give one fixed prefix plus an exact reason, so changing any of these texts
// breaks the test.
TEST(SdpOffer, RejectsWithReason) {
  const std::string legacy(kLegacyOffer);
  // The extra character erased is the LF, so no blank line stays behind. If the line isn't in the
  // sample, find gives npos and erase throws, so a mistyped case can't pass unnoticed.
  const auto without = [&](std::string_view line) {
    std::string s = legacy;
    s.erase(s.find(line), line.size() + 1);
    return s;
  };
  // Swaps only the first match and leaves the rest of the offer valid. As above, text that isn't
  // found makes the call throw.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = legacy;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Two fingerprint cases look alike but differ in their reason: an octet cut to one digit is
  // malformed, while dropping whole octets leaves well-formed text of the wrong length, which
  // counts as no fingerprint at all.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "empty"},
      {"hello", "malformed line"},
      {"o=- 1 1 IN IP4 0.0.0.0\n", "missing v=0"},
      {"v=0\nm=audio 9 RTP/AVP 0\n", "no data-channel media section"},
      {without("a=ice-ufrag:Xa1b"), "missing or malformed ice-ufrag"},
      {replaced("a=ice-pwd:0123456789abcdefghijkl", "a=ice-pwd:short"), "missing or malformed ice-pwd"},
      {without("a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9"),
       "missing DTLS fingerprint"},
      {replaced("sha-256 0A:1B", "sha-256 0A:1"), "malformed fingerprint"},
      {replaced("sha-256 0A:1B:", "sha-256 "), "missing DTLS fingerprint"},  // 31 bytes
      {replaced("a=setup:actpass", "a=setup:holdconn"), "unsupported setup role"},
      {replaced("a=max-message-size:65536", "a=max-message-size:lots"), "malformed max-message-size"},
  };
  for (const auto& [text, why] : cases) {
    const auto r = parse_sdp_offer(text);
    ASSERT_FALSE(r.has_value()) << why;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(r.error().cause(), "invalid WebRTC SDP offer: " + std::string(why));
  }
}

// The same parameters answer both offers, so every difference between the two answers comes from
// the offer. The legacy answer is compared in full, which fixes the order of its lines as well as
// their content.
TEST(SdpAnswer, FollowsOfferStyleAndRole) {
  SdpAnswerParams p;
  p.ice_ufrag = "hUfr";
  p.ice_pwd = "hostpasswordhostpassword";
  p.fingerprint_sha256 = std::vector<std::uint8_t>(32, 0xAB);
  p.session_id = 42;
  // With local preference 65535 and component 1, the ICE formula gives 126 * 2^24 + 65535 * 2^8 +
  // 255 = 2130706431 for a host. The server-reflexive type uses 100 in place of 126, giving
  // 1694498815. Both numbers appear in the expected text below.
  p.candidates.push_back({"1", 1, candidate_priority(CandidateType::Host, 65535),
                          {asio::ip::make_address("10.0.0.2"), 40001}, CandidateType::Host, {}});
  p.candidates.push_back({"2", 1, candidate_priority(CandidateType::ServerReflexive, 65535),
                          {asio::ip::make_address("203.0.113.9"), 61000}, CandidateType::ServerReflexive,
                          asio::ip::udp::endpoint{asio::ip::make_address("10.0.0.2"), 40001}});
  const std::string fp = "a=fingerprint:sha-256 " + format_fingerprint(p.fingerprint_sha256) + "\r\n";
  const std::string legacy = write_sdp_answer(parse_sdp_offer(kLegacyOffer).value(), p);
  // An actpass offer is answered with active. The mid and SCTP port are taken from the offer, but
  // max-message-size is 262144 even though this offer states 65536.
  EXPECT_EQ(legacy,
            "v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
            "m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:hUfr\r\na=ice-pwd:hostpasswordhostpassword\r\n" + fp +
            "a=setup:active\r\na=mid:0\r\na=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:262144\r\n"
            "a=candidate:1 1 udp 2130706431 10.0.0.2 40001 typ host\r\n"
            "a=candidate:2 1 udp 1694498815 203.0.113.9 61000 typ srflx raddr 10.0.0.2 rport 40001\r\n"
            "a=end-of-candidates\r\n");
  const std::string modern = write_sdp_answer(parse_sdp_offer(kModernOffer).value(), p);
  EXPECT_NE(modern.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(modern.find("a=sctp-port:5001\r\n"), std::string::npos);
  EXPECT_NE(modern.find("a=setup:passive\r\n"), std::string::npos);  // the offerer took the client role
  EXPECT_NE(modern.find("a=mid:1\r\n"), std::string::npos);
  // Candidates written are read back unchanged.
  for (const auto& c : p.candidates) {
    // The prefix is added because format_candidate returns the text without it.
    const auto back = parse_candidate("a=" + format_candidate(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, c.address);
    EXPECT_EQ(back->priority, c.priority);
    EXPECT_EQ(back->type, c.type);
  }
}

// The first case carries trailing extension fields and a related port of 0, and both are accepted;
// port 0 is refused only for the candidate itself. A repeated a= prefix is tolerated. The priority
// 99999999999 fails because it doesn't fit in 32 bits.
TEST(SdpCandidate, TrickleLines) {
  const std::pair<std::string_view, bool> cases[] = {
      {"candidate:842163049 1 udp 1677729535 192.0.2.4 60769 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag Mn0P", true},
      {"a=a=candidate:1 1 udp 1 127.0.0.1 1 typ host", true},
      {"candidate:1 2 udp 1 127.0.0.1 1 typ host", false},    // RTCP component
      {"candidate:1 1 udp 1 127.0.0.1 0 typ host", false},    // port 0
      {"candidate:1 1 udp 1 127.0.0.1 1 type host", false},
      {"candidate:1 1 udp 1 127.0.0.1 1 typ weird", false},
      {"candidate:1 1 udp 99999999999 127.0.0.1 1 typ host", false},
      {"", false},
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(parse_candidate(line).has_value(), ok) << line;
}

}  // namespace
}  // namespace tervin::webrtc_p2p
