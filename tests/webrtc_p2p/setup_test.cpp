// The peer set-up's own results, without a far side: the refusal of a bad
// offer, and the answer it sends before the bridge is handed back.
#include "webrtc_p2p/setup.h"

#include <gtest/gtest.h>

#include "transport/transport_test_support.h"
#include "wire/codec.h"

namespace tervin::webrtc_p2p {
namespace {

using transport::testing::run;

constexpr const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

TEST(WebRtcPeerSetup, RefusesABadOfferWithTheReadersText) {
  auto [sig_tx, sig_rx] = async::make_channel<wire::SharedBytes>(4);
  auto [in_tx, in_rx] = async::make_channel<ControlEnvelope>(4);
  auto r = run(webrtc_peer_setup_on("v=0\r\nm=audio 9 RTP/AVP 0\r\n", sig_tx, in_tx, CandidateAddresses{}));
  ASSERT_FALSE(r.has_value());
  const std::string cause = r.error().cause();
  EXPECT_EQ(cause.rfind("invalid WebRTC SDP offer: ", 0), 0u) << cause;
  EXPECT_EQ(cause.find("invalid WebRTC SDP offer: ", 1), std::string::npos) << "prefix once: " << cause;
  EXPECT_FALSE(sig_rx.try_recv()) << "no answer for a refused offer";
}

TEST(WebRtcPeerSetup, AnswersOnTheSignallingChannelBeforeReturningTheBridge) {
  auto [sig_tx, sig_rx] = async::make_channel<wire::SharedBytes>(4);
  auto [in_tx, in_rx] = async::make_channel<ControlEnvelope>(4);
  auto r = run(webrtc_peer_setup_on(kOffer, sig_tx, in_tx, CandidateAddresses{}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto bridge = std::move(r).value();
  EXPECT_TRUE(bridge->active);
  EXPECT_FALSE(bridge->control_open || bridge->media_open);
  EXPECT_EQ(bridge->rtt_ms, 0u);
  auto frame = sig_rx.try_recv();
  ASSERT_TRUE(frame);
  auto env = wire::decode_control_envelope(frame->span().subspan(4));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->seq(), 0u);
  EXPECT_EQ(env->webrtc_signal().kind(), tervin::v1::WEB_RTC_SIGNAL_KIND_ANSWER);
  EXPECT_EQ(env->webrtc_signal().mid(), "");
  EXPECT_EQ(env->webrtc_signal().mline_index(), 0u);
  // Without private IPv4 or usable IPv6 addresses: the loopback candidate alone, no srflx.
  const auto& sdp = env->webrtc_signal().sdp_or_candidate();
  EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("a=candidate:", sdp.find("a=candidate:") + 1), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("srflx"), std::string::npos);
  // Nothing on the control channel yet: the session's sender goes elsewhere.
  EXPECT_FALSE(bridge->offer_control(wire::SharedBytes::copy_of(std::vector<std::uint8_t>{1})));
  transport::webrtc_path_close(*bridge);
}

}  // namespace
}  // namespace tervin::webrtc_p2p
