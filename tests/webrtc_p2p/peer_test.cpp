// The host peer against an offerer built in the test from the same layers
// (ICE checks by hand, DTLS, SCTP, DCEP), all in memory.
#include "webrtc_p2p/peer.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "webrtc_p2p/dcep.h"

namespace tervin::webrtc_p2p {
namespace {

namespace stun = wan::stun;
using B = std::vector<std::uint8_t>;
using Clock = WebRtcPeer::Clock;

const Endpoint kHostEp{asio::ip::make_address("127.0.0.1"), 40000};
const Endpoint kOffererEp{asio::ip::make_address("127.0.0.1"), 50000};

struct Offerer {
  std::shared_ptr<const DtlsCertificate> cert = DtlsCertificate::generate().value();
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpTransport> sctp;
  std::deque<B> sctp_out;
  bool sctp_started = false;

  std::string offer(const B& fingerprint) const {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:offR\r\na=ice-pwd:offererpasswordoffererpw\r\n"
           "a=fingerprint:sha-256 " + format_fingerprint(fingerprint) +
           "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n"
           "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n";
  }
  B check(const SdpOffer& answer) const {
    stun::MessageBuilder b(stun::kBindingRequest, stun::random_transaction_id());
    b.add_username(answer.ice_ufrag + ":offR")
        .add_priority(2130706431)
        .add_ice_controlling(99)
        .add_use_candidate()
        .add_message_integrity(stun::short_term_key(answer.ice_pwd))
        .add_fingerprint();
    return std::move(b).take();
  }
  std::vector<B> take() {
    if (dtls->connected()) {
      while (!sctp_out.empty()) {
        EXPECT_TRUE(dtls->write(sctp_out.front()).has_value());
        sctp_out.pop_front();
      }
    }
    DatagramList list;
    dtls->take_transmits(list);
    std::vector<B> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].begin(), list[i].end());
    return out;
  }
  void receive(const B& d) {
    if (d.empty() || d[0] <= 3) return;  // the host's own checks: not needed here
    (void)dtls->handle_datagram(d);
    if (dtls->connected() && !sctp_started) {
      sctp_started = true;
      ASSERT_TRUE(sctp->connect(5000).has_value());
    }
    while (auto r = dtls->read_view()) sctp->handle_packet(*r);
  }
};

struct PeerRun {
  std::vector<PeerEvent> events;
  std::optional<CoreError> host_error;
};

// Moves everything both ways for a number of rounds.
void exchange(WebRtcPeer& host, Offerer& off, PeerRun& run, int rounds) {
  for (int i = 0; i < rounds && !run.host_error; ++i) {
    const auto now = Clock::now();
    while (auto t = host.poll_transmit(now)) {
      EXPECT_EQ(t->to, kOffererEp);
      // The path MTU: a full SCTP packet in its DTLS record still fits.
      EXPECT_LE(t->bytes.size(), kDtlsMtu);
      off.receive(t->bytes);
    }
    for (auto& d : off.take()) {
      if (auto r = host.handle_datagram(0, kOffererEp, d, now); !r.has_value()) run.host_error = std::move(r).error();
    }
    if (auto r = host.handle_timeout(now); !r.has_value() && !run.host_error) run.host_error = std::move(r).error();
    while (auto e = host.poll_event()) run.events.push_back(std::move(*e));
  }
}

struct Fixture {
  Offerer off;
  std::unique_ptr<WebRtcPeer> host;
  SdpOffer answer;

  explicit Fixture(bool wrong_fingerprint) {
    B fp = off.cert->fingerprint_sha256();
    if (wrong_fingerprint) fp[0] ^= 0x80;
    auto offer = parse_sdp_offer(off.offer(fp));
    EXPECT_TRUE(offer.has_value());
    host = WebRtcPeer::create(offer.value()).value();
    host->add_local_socket(0, kHostEp);
    host->add_local_candidate({"1", 1, candidate_priority(CandidateType::Host, 65535), kHostEp, CandidateType::Host, {}});
    // The answer reads like an offer: credentials, fingerprint, role.
    answer = parse_sdp_offer(host->answer_sdp()).value();
    EXPECT_EQ(answer.setup, DtlsSetup::Active);
    off.dtls = DtlsTransport::create(DtlsRole::Server, off.cert, {"sha-256", answer.fingerprint}).value();
    off.sctp = SctpTransport::create(5000, [this](std::span<const std::uint8_t> p) {
      off.sctp_out.emplace_back(p.begin(), p.end());
    }).value();
  }
};

TEST(WebRtcPeer, OpensChannelsAndCarriesChunksBothWays) {
  Fixture f(false);
  PeerRun run;
  const auto check = f.off.check(f.answer);
  // DTLS before any check is not the peer's.
  EXPECT_FALSE(f.host->accepts(0, kOffererEp, B{22, 254, 253}));
  ASSERT_TRUE(f.host->handle_datagram(0, kOffererEp, check, Clock::now()).has_value());
  EXPECT_TRUE(f.host->accepts(0, kOffererEp, B{22, 254, 253}));
  exchange(*f.host, f.off, run, 10);
  ASSERT_FALSE(run.host_error) << run.host_error->cause();
  ASSERT_TRUE(f.off.dtls->connected());
  ASSERT_TRUE(f.off.sctp->connected());

  // The offerer is the DTLS server: its channels take odd stream ids.
  ASSERT_TRUE(f.off.sctp->send(1, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-ctrl", ""}), false).has_value());
  ASSERT_TRUE(f.off.sctp->send(3, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-media", ""}), false).has_value());
  exchange(*f.host, f.off, run, 5);
  std::vector<std::pair<std::uint16_t, std::string>> opened;
  bool connected = false;
  for (const auto& e : run.events) {
    if (std::holds_alternative<peer_event::Connected>(e)) connected = true;
    if (auto* o = std::get_if<peer_event::ChannelOpened>(&e)) opened.emplace_back(o->id, o->label);
  }
  EXPECT_TRUE(connected);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], std::make_pair(std::uint16_t{1}, std::string("tervin-ctrl")));
  EXPECT_EQ(opened[1], std::make_pair(std::uint16_t{3}, std::string("tervin-media")));
  auto ack = f.off.sctp->read();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(is_dcep_ack(ack->data));
  ASSERT_TRUE(f.off.sctp->read());  // the second ACK

  B chunk(15009, 0x5A);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.host->write_binary(3, chunk).has_value());
  ASSERT_TRUE(f.off.sctp->send(1, kPpidBinary, B{0, 0, 0, 0, 1, 0, 0, 0, 1, 42}, false).has_value());
  // SCTP's delayed acknowledgements run on real timers: give them time.
  const auto has_data = [&] {
    for (const auto& e : run.events) {
      if (std::holds_alternative<peer_event::ChannelData>(e)) return true;
    }
    return false;
  };
  std::vector<SctpMessage> at_offerer;
  for (int i = 0; i < 400 && (!has_data() || at_offerer.size() < 10); ++i) {
    exchange(*f.host, f.off, run, 1);
    while (auto m = f.off.sctp->read()) at_offerer.push_back(std::move(*m));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(at_offerer.size(), 10u);
  for (const auto& m : at_offerer) {
    EXPECT_EQ(m.stream, 3);
    EXPECT_EQ(m.data, chunk);
  }
  bool got = false;
  for (const auto& e : run.events) {
    if (auto* d = std::get_if<peer_event::ChannelData>(&e)) {
      EXPECT_EQ(d->id, 1);
      EXPECT_EQ(d->data, (B{0, 0, 0, 0, 1, 0, 0, 0, 1, 42}));
      got = true;
    }
  }
  EXPECT_TRUE(got);
  EXPECT_FALSE(f.host->write_binary(5, chunk).has_value());  // no such channel
}

// Brings the fixture up to both channels open (streams 1 and 3).
void open_channels(Fixture& f, PeerRun& run) {
  ASSERT_TRUE(f.host->handle_datagram(0, kOffererEp, f.off.check(f.answer), Clock::now()).has_value());
  exchange(*f.host, f.off, run, 10);
  ASSERT_TRUE(f.off.sctp->connected());
  ASSERT_TRUE(f.off.sctp->send(1, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-ctrl", ""}), false).has_value());
  ASSERT_TRUE(f.off.sctp->send(3, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-media", ""}), false).has_value());
  exchange(*f.host, f.off, run, 5);
  ASSERT_TRUE(f.host->has_channel(1) && f.host->has_channel(3));
  while (f.off.sctp->read()) {
  }
}

// Some stacks read one DTLS record per datagram, so once connected every
// datagram carries exactly one record, however much was queued between polls.
void expect_one_record(const B& d) {
  ASSERT_GE(d.size(), 13u);
  EXPECT_EQ(d.size(), 13u + ((std::size_t{d[11]} << 8) | d[12])) << "datagram of " << d.size() << " bytes";
}

TEST(WebRtcPeer, BurstsFedBackToBackThenOnePollLoseNothing) {
  Fixture f(false);
  PeerRun run;
  open_channels(f, run);
  ASSERT_FALSE(run.host_error);
  run.events.clear();

  // Offerer to host: many small messages, every datagram fed before the host is polled once.
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(f.off.sctp->send(1, kPpidBinary, B{static_cast<std::uint8_t>(i), 1, 2, 3}, false).has_value());
  }
  // Host to offerer: small and large writes queued before any poll.
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(f.host->write_binary(3, B(i % 2 ? 20 : 3000, static_cast<std::uint8_t>(i))).has_value());

  std::vector<B> got_at_host;
  std::vector<SctpMessage> got_at_offerer;
  for (int round = 0; round < 400 && (got_at_host.size() < kMessages || got_at_offerer.size() < kMessages); ++round) {
    const auto now = Clock::now();
    const auto burst = f.off.take();
    for (const auto& d : burst) ASSERT_TRUE(f.host->handle_datagram(0, kOffererEp, d, now).has_value());
    ASSERT_TRUE(f.host->handle_timeout(now).has_value());
    std::vector<B> out;
    while (auto t = f.host->poll_transmit(now)) out.push_back(std::move(t->bytes));
    for (const auto& d : out) {
      if (d[0] > 3) expect_one_record(d);
      f.off.receive(d);
    }
    while (auto e = f.host->poll_event()) {
      if (auto* c = std::get_if<peer_event::ChannelData>(&*e)) got_at_host.push_back(std::move(c->data));
    }
    while (auto m = f.off.sctp->read()) got_at_offerer.push_back(std::move(*m));
    if (burst.empty() && out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got_at_host.size(), std::size_t{kMessages});
  ASSERT_EQ(got_at_offerer.size(), std::size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(got_at_host[i], (B{static_cast<std::uint8_t>(i), 1, 2, 3}));
    EXPECT_EQ(got_at_offerer[i].data, B(i % 2 ? 20 : 3000, static_cast<std::uint8_t>(i)));
  }
}

// The media thresholds read the buffered amount up to 1.5 MiB: with a
// window opened wide by earlier traffic and nothing acknowledged, writes up
// to there must still be taken, and the amount must fall back to zero once
// everything is acknowledged.
TEST(WebRtcPeer, BuffersPastTheMediaThresholdsAndDrainsToZero) {
  Fixture f(false);
  PeerRun run;
  open_channels(f, run);
  ASSERT_FALSE(run.host_error);
  const B chunk(15009, 0x33);
  std::size_t written = 0, got = 0;
  const auto collect = [&] {
    while (auto m = f.off.sctp->read()) got += m->stream == 3 && m->data == chunk;
  };
  // Bulk traffic opens the congestion window.
  for (int i = 0; i < 40; ++i) {
    while (f.host->buffered_amount(3) < 2'000'000 && f.host->write_binary(3, chunk).has_value()) ++written;
    exchange(*f.host, f.off, run, 1);
    collect();
  }
  ASSERT_FALSE(run.host_error);
  // Then the offerer falls silent: what the host sends is held back.
  std::vector<B> held;
  const auto hold = [&] {
    while (auto t = f.host->poll_transmit(Clock::now())) held.push_back(std::move(t->bytes));
  };
  hold();
  const auto start = f.host->buffered_amount(3);
  while (f.host->buffered_amount(3) < 1'600'000) {
    ASSERT_TRUE(f.host->write_binary(3, chunk).has_value()) << "refused at " << f.host->buffered_amount(3);
    ++written;
    hold();
  }
  EXPECT_GE(f.host->buffered_amount(3), start);
  for (const auto& d : held) f.off.receive(d);
  for (int i = 0; i < 3000 && (got < written || f.host->buffered_amount(3) != 0); ++i) {
    exchange(*f.host, f.off, run, 1);
    collect();
    if (i > 50) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, written);
  EXPECT_EQ(f.host->buffered_amount(3), 0u);
}

TEST(WebRtcPeer, OfferFingerprintMismatchEndsThePeer) {
  Fixture f(true);
  PeerRun run;
  ASSERT_TRUE(f.host->handle_datagram(0, kOffererEp, f.off.check(f.answer), Clock::now()).has_value());
  exchange(*f.host, f.off, run, 10);
  ASSERT_TRUE(run.host_error);
  EXPECT_EQ(run.host_error->cause(), kDtlsFingerprintMismatch);
  EXPECT_FALSE(f.off.sctp->connected());
}

}  // namespace
}  // namespace tervin::webrtc_p2p
