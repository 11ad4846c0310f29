// Fuzzes the host's whole WebRTC peer with hostile datagrams, the way the
// host task hands them over (accepts, then handle_datagram, polls after each):
// every input first brings a fresh host peer up against an offerer made of
// the same layers (authenticated check, DTLS handshake, SCTP association,
// both channels open), then plays the input as a run of records:
//   0: a datagram from the offerer's validated address (STUN, DTLS or junk)
//   1: a datagram from an address no check validated
//   2: an SCTP packet, its verification tag and checksum set to the
//      association's, sent inside the offerer's DTLS
//   3: a data-channel message from the offerer (stream, PPID, payload)
//   4: a write by the host on one of its channels
// A record is [kind][length: 2 bytes][bytes]. The peer must never crash
// and never take DTLS from an unvalidated address; sanitizers, the leak
// check and libFuzzer's RSS limit catch the rest.
#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "wan/stun.h"
#include "webrtc_p2p/dcep.h"
#include "webrtc_p2p/peer.h"

namespace {

using namespace tervin;
using namespace tervin::webrtc_p2p;
using B = std::vector<std::uint8_t>;
using Clock = WebRtcPeer::Clock;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "webrtc_peer_fuzz: %s\n", what);
  std::abort();
}

const Endpoint kHostEp{asio::ip::make_address("127.0.0.1"), 40000};
const Endpoint kOffererEp{asio::ip::make_address("127.0.0.1"), 50000};
const Endpoint kStrangerEp{asio::ip::make_address("127.0.0.1"), 50001};

// SCTP's CRC32c over the packet with its checksum field cleared.
void set_sctp_checksum(B& p) {
  if (p.size() < 12) return;
  std::memset(p.data() + 8, 0, 4);
  const std::uint32_t c = sctp_crc32c(p);
  std::memcpy(p.data() + 8, &c, 4);
}

struct Offerer {
  std::shared_ptr<const DtlsCertificate> cert;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpTransport> sctp;
  std::deque<B> sctp_out;
  bool sctp_started = false;
  std::uint8_t vtag[4] = {};  // the tag the host expects, from the offerer's own packets

  std::vector<B> take() {
    if (dtls->connected()) {
      while (!sctp_out.empty()) {
        (void)dtls->write(sctp_out.front());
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
    if (d.empty() || d[0] <= 3) return;
    if (!dtls->handle_datagram(d).has_value()) return;
    if (dtls->connected() && !sctp_started) {
      sctp_started = true;
      (void)sctp->connect(5000);
    }
    while (auto r = dtls->read_view()) sctp->handle_packet(*r);
    while (sctp->read()) {
    }
  }
};

struct Pair {
  Offerer off;
  std::unique_ptr<WebRtcPeer> host;
  bool host_failed = false;

  // One datagram the way the host task takes it; false once the peer failed.
  bool feed(const Endpoint& from, const B& d) {
    if (host_failed) return false;
    if (!host->accepts(0, from, d)) return true;
    if (!host->handle_datagram(0, from, d, Clock::now()).has_value()) host_failed = true;
    return !host_failed;
  }
  void pump(int rounds) {
    for (int i = 0; i < rounds && !host_failed; ++i) {
      const auto now = Clock::now();
      while (auto t = host->poll_transmit(now)) off.receive(t->bytes);
      for (auto& d : off.take()) {
        if (!feed(kOffererEp, d)) return;
      }
      if (!host->handle_timeout(now).has_value()) host_failed = true;
      while (host->poll_event()) {
      }
    }
  }
};

std::shared_ptr<const DtlsCertificate> offerer_cert() {
  static auto cert = DtlsCertificate::generate().value();
  return cert;
}

std::unique_ptr<Pair> connected_pair() {
  auto p = std::make_unique<Pair>();
  p->off.cert = offerer_cert();
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:offR\r\na=ice-pwd:offererpasswordoffererpw\r\na=fingerprint:sha-256 " +
      format_fingerprint(p->off.cert->fingerprint_sha256()) +
      "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n"
      "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n";
  auto offer = parse_sdp_offer(sdp);
  if (!offer.has_value()) fault("offer");
  auto host = WebRtcPeer::create(offer.value());
  if (!host.has_value()) fault("peer");
  p->host = std::move(host).value();
  p->host->add_local_socket(0, kHostEp);
  auto answer = parse_sdp_offer(p->host->answer_sdp());
  if (!answer.has_value()) fault("answer");
  p->off.dtls = DtlsTransport::create(DtlsRole::Server, p->off.cert, {"sha-256", answer.value().fingerprint}).value();
  Offerer* off = &p->off;
  p->off.sctp = SctpTransport::create(5000, [off](std::span<const std::uint8_t> pk) {
    if (pk.size() >= 12 && (pk[4] | pk[5] | pk[6] | pk[7]) != 0) std::memcpy(off->vtag, pk.data() + 4, 4);
    off->sctp_out.emplace_back(pk.begin(), pk.end());
  }).value();

  wan::stun::MessageBuilder b(wan::stun::kBindingRequest, wan::stun::random_transaction_id());
  b.add_username(answer.value().ice_ufrag + ":offR")
      .add_priority(2130706431)
      .add_ice_controlling(99)
      .add_use_candidate()
      .add_message_integrity(wan::stun::short_term_key(answer.value().ice_pwd))
      .add_fingerprint();
  if (!p->feed(kOffererEp, std::move(b).take())) fault("check refused");
  p->pump(10);
  if (!p->off.sctp->connected()) fault("no association");
  (void)p->off.sctp->send(1, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-ctrl", ""}), false);
  (void)p->off.sctp->send(3, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-media", ""}), false);
  p->pump(5);
  if (p->host_failed || !p->host->has_channel(1) || !p->host->has_channel(3)) fault("channels did not open");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool checked = [] {
    // The checksum helper must agree with what the stack itself sends.
    auto p = connected_pair();
    (void)p->off.sctp->send(1, kPpidBinary, B{1, 2, 3}, false);
    if (p->off.sctp_out.empty()) fault("no SCTP packet to check");
    B pk = p->off.sctp_out.back();
    const B sent = pk;
    set_sctp_checksum(pk);
    if (pk != sent) fault("SCTP checksum helper disagrees with the stack");
    return true;
  }();
  (void)checked;

  auto p = connected_pair();
  std::size_t at = 0;
  while (at + 3 <= size && !p->host_failed) {
    const std::uint8_t kind = data[at] % 5;
    const std::size_t len = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    B body(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    switch (kind) {
      case 0: (void)p->feed(kOffererEp, body); break;
      case 1:
        if (!body.empty() && body[0] >= 20 && body[0] <= 63 && p->host->accepts(0, kStrangerEp, body)) {
          fault("DTLS accepted from an unvalidated address");
        }
        (void)p->feed(kStrangerEp, body);
        break;
      case 2:
        if (body.size() >= 12) std::memcpy(body.data() + 4, p->off.vtag, 4);
        set_sctp_checksum(body);
        if (!body.empty()) (void)p->off.dtls->write(body);
        {
          DatagramList list;
          p->off.dtls->take_transmits(list);
          for (std::size_t i = 0; i < list.size(); ++i) (void)p->feed(kOffererEp, B(list[i].begin(), list[i].end()));
        }
        break;
      case 3:
        if (body.size() >= 3) {
          const std::uint16_t stream = body[0] & 7;
          const std::uint32_t ppid = body[1] % 3 == 0 ? kPpidDcep : body[1] % 3 == 1 ? kPpidBinary : kPpidBinaryEmpty;
          (void)p->off.sctp->send(stream, ppid, std::span<const std::uint8_t>(body).subspan(2), (body[2] & 1) != 0);
        }
        break;
      case 4:
        if (!body.empty()) (void)p->host->write_binary(body[0] & 1 ? 3 : 1, std::span<const std::uint8_t>(body).subspan(1));
        break;
    }
    p->pump(1);
  }
  ERR_clear_error();
  return 0;
}
