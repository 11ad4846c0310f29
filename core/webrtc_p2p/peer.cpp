/*
 * Runs one WebRTC peer as a chain of ICE, DTLS and SCTP that does no network I/O of its own.
 * Received datagrams go to ICE or DTLS by their first byte, decrypted records go on to SCTP, and
 * its messages become events. On the way out, SCTP packets collect in sctp_out_, flush_dtls
 * encrypts them, and they leave with the next poll. Each layer starts the next: the first ICE
 * connection starts the DTLS handshake, and its end starts the SCTP association. After any input,
 * time-out or write, the caller has to poll transmits and events.
 */
#include "webrtc_p2p/peer.h"

#include <openssl/rand.h>

#include "webrtc_p2p/dcep.h"

namespace tervin::webrtc_p2p {

namespace {

// ICE characters (RFC 8445 15.4): ALPHA / DIGIT / "+" / "/".
std::string random_ice_text(std::size_t n) {
  // The set has 64 characters, so masking a byte with 63 picks each equally often: byte 65 gives
  // index 1, "B".
  static constexpr char kSet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (auto b : r) s += kSet[b & 63];
  return s;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

WebRtcPeer::WebRtcPeer(const SdpOffer& offer, IceCredentials local)
    : offer_(offer), ice_(std::move(local), {offer.ice_ufrag, offer.ice_pwd}, random_u64()) {}

WebRtcPeer::~WebRtcPeer() = default;

Result<std::unique_ptr<WebRtcPeer>> WebRtcPeer::create(const SdpOffer& offer) {
  // At 6 random bits a character this makes 48 bits of ufrag and 144 of password, above the 24 and
  // 128 that ICE asks for.
  std::unique_ptr<WebRtcPeer> p(new WebRtcPeer(offer, {random_ice_text(8), random_ice_text(24)}));
  auto cert = DtlsCertificate::generate();
  if (!cert.has_value()) return std::move(cert).error();
  p->cert_ = std::move(cert).value();
  // The active side of the SDP setup attribute sends the ClientHello, so it is the DTLS client.
  const auto role = answer_setup(offer) == DtlsSetup::Active ? DtlsRole::Client : DtlsRole::Server;
  auto dtls = DtlsTransport::create(role, p->cert_, {offer.fingerprint_algorithm, offer.fingerprint});
  if (!dtls.has_value()) return std::move(dtls).error();
  p->dtls_ = std::move(dtls).value();
  WebRtcPeer* self = p.get();
  // The raw pointer holds because the peer stays at one heap address and owns the transport. The
  // callback runs inside the SCTP stack with its lock held, so it only queues; encryption waits
  // for flush_dtls.
  auto sctp = SctpTransport::create(offer.sctp_port, [self](std::span<const std::uint8_t> packet) {
    std::lock_guard lk(self->sctp_out_mu_);
    self->sctp_out_.push_back(packet);
  });
  if (!sctp.has_value()) return std::move(sctp).error();
  p->sctp_ = std::move(sctp).value();
  for (const auto& c : offer.candidates) p->ice_.add_remote_candidate(c);
  return p;
}

void WebRtcPeer::add_local_socket(std::size_t socket, const Endpoint& local) {
  ice_.add_local_socket(socket, local);
  // A pair is a local socket with a remote address, and the agent keeps no list of remote
  // candidates, so the offer's are given again for each new socket.
  for (const auto& c : offer_.candidates) ice_.add_remote_candidate(c);
}

std::string WebRtcPeer::answer_sdp() const {
  SdpAnswerParams p;
  p.ice_ufrag = ice_.local_credentials().ufrag;
  p.ice_pwd = ice_.local_credentials().pwd;
  p.fingerprint_sha256 = cert_->fingerprint_sha256();
  p.candidates = local_candidates_;
  // The shift keeps the number below 2^62, so it also fits a signed 64-bit field. Each call draws
  // a new one, so two answers differ in it.
  p.session_id = random_u64() >> 2;
  return write_sdp_answer(offer_, p);
}

bool WebRtcPeer::accepts(std::size_t socket, const Endpoint& from, std::span<const std::uint8_t> d) const {
  if (d.empty()) return false;
  // STUN passes from any address, since a check is how an address becomes validated. True here
  // means only that the agent should look at the datagram.
  if (d[0] <= 3) return true;  // STUN: the agent checks it
  return d[0] >= 20 && d[0] <= 63 && ice_.is_validated(socket, from);
}

void WebRtcPeer::flush_dtls() {
  // Until the handshake ends, packets stay queued in sctp_out_ and keep their order.
  if (!dtls_->connected()) return;
  {
    std::lock_guard lk(sctp_out_mu_);
    if (sctp_out_.empty()) return;
    // sctp_flushing_ is empty between calls, so the swap leaves sctp_out_ empty. Encryption then
    // runs without the lock, which another peer's timers may want.
    std::swap(sctp_out_, sctp_flushing_);
  }
  // A packet that cannot be written counts as lost on the path; SCTP resends data that is not
  // acknowledged.
  for (std::size_t i = 0; i < sctp_flushing_.size(); ++i) (void)dtls_->write(sctp_flushing_[i]);
  sctp_flushing_.clear();
}

Result<void> WebRtcPeer::after_dtls_input(Clock::time_point now) {
  if (dtls_->connected() && !connected_reported_) {
    // Set before the steps that can fail, so they are tried once. The packet size has to precede
    // connect, because it applies only to associations made later.
    connected_reported_ = true;
    events_.push_back(peer_event::Connected{});
    // Each SCTP packet is one DTLS record in one datagram of at most kDtlsMtu.
    if (auto r = sctp_->set_max_packet(static_cast<std::uint32_t>(dtls_->max_write())); !r.has_value()) return r;
    // The local socket was bound to this same port number in create, so one number serves both
    // ends.
    if (auto r = sctp_->connect(offer_.sctp_port); !r.has_value()) return r;
  }
  while (auto rec = dtls_->read_view()) sctp_->handle_packet(*rec);
  while (auto m = sctp_->read()) {
    if (m->ppid == kPpidDcep) {
      // A DCEP message that is not an open is consumed without an event. A second open on a stream
      // replaces the label and is reported again.
      if (auto open = read_dcep_open(m->data)) {
        channels_[m->stream] = open->label;
        (void)sctp_->send(m->stream, kPpidDcep, encode_dcep_ack(), false);
        events_.push_back(peer_event::ChannelOpened{m->stream, open->label});
      }
      continue;
    }
    if (!channels_.count(m->stream)) continue;
    // Such a message carries one filler byte on the wire, which must not reach the application as
    // data.
    if (m->ppid == kPpidBinaryEmpty || m->ppid == kPpidStringEmpty) m->data.clear();
    events_.push_back(peer_event::ChannelData{m->stream, std::move(m->data)});
  }
  // Taken after the messages, so data already received is reported before the close. A reset of a
  // stream with no open channel yields no event.
  while (auto s = sctp_->take_closed_stream()) {
    if (channels_.erase(*s)) events_.push_back(peer_event::ChannelClosed{*s});
  }
  (void)now;
  return ok();
}

Result<void> WebRtcPeer::handle_datagram(std::size_t socket, const Endpoint& from, std::span<const std::uint8_t> d,
                                         Clock::time_point now) {
  if (d.empty()) return ok();
  if (d[0] <= 3) {
    auto in = ice_.handle_datagram(socket, from, d, now);
    if (in.reply) transmits_.push_back(std::move(*in.reply));
    // Only a STUN datagram can bring the first connection, so the handshake is started here, once.
    if (ice_.state(now) == IceState::Connected && !dtls_started_) {
      dtls_started_ = true;
      events_.push_back(peer_event::IceConnected{});
      if (auto r = dtls_->start(); !r.has_value()) return r;
    }
    return ok();
  }
  if (!ice_.is_validated(socket, from)) return ok();
  ice_.note_valid_traffic(now);
  if (auto r = dtls_->handle_datagram(d); !r.has_value()) return r;
  return after_dtls_input(now);
}

Result<void> WebRtcPeer::handle_timeout(Clock::time_point now) {
  // Drives the timers of all associations in the process. Packets this produces for another peer
  // wait in that peer's queue until it is polled.
  SctpTransport::handle_timers(now);
  if (dtls_started_ && !dtls_->connected()) {
    // A remaining time of zero means the handshake's retransmission is due; a longer one is left
    // for a later call.
    if (auto t = dtls_->timeout(); t && t->count() == 0) {
      if (auto r = dtls_->handle_timeout(); !r.has_value()) return r;
    }
  }
  if (ice_.state(now) == IceState::Disconnected && !disconnected_reported_) {
    disconnected_reported_ = true;
    events_.push_back(peer_event::IceDisconnected{});
  }
  return after_dtls_input(now);
}

std::optional<IceTransmit> WebRtcPeer::poll_transmit(Clock::time_point now) {
  // Refills only when the queue is empty, then hands out one entry per call. The datagrams are
  // copied because they lie in the local list's buffer.
  if (transmits_.empty()) {
    PeerTransmits out;
    poll_transmits(now, out);
    for (auto& t : out.stun) transmits_.push_back(std::move(t));
    for (std::size_t i = 0; i < out.datagrams.size(); ++i) {
      const auto d = out.datagrams[i];
      transmits_.push_back({out.socket, out.to, std::vector<std::uint8_t>(d.begin(), d.end())});
    }
  }
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

void WebRtcPeer::poll_transmits(Clock::time_point now, PeerTransmits& out) {
  out.clear();
  while (!transmits_.empty()) {
    out.stun.push_back(std::move(transmits_.front()));
    transmits_.pop_front();
  }
  while (auto t = ice_.poll_transmit(now)) out.stun.push_back(std::move(*t));
  flush_dtls();
  // With no selected pair yet, the DTLS datagrams stay in the transport for a later poll.
  if (auto sel = ice_.selected()) {
    out.socket = sel->first;
    out.to = sel->second;
    dtls_->take_transmits(out.datagrams);
  }
  // Reported only when the value changes. As it is queued here, poll_event has to follow this call
  // to deliver it.
  if (auto rtt = ice_.rtt(); rtt && rtt != reported_rtt_) {
    reported_rtt_ = rtt;
    events_.push_back(peer_event::Rtt{*rtt});
  }
}

std::optional<PeerEvent> WebRtcPeer::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

WebRtcPeer::Clock::time_point WebRtcPeer::next_timeout(Clock::time_point now) const {
  // The earliest of the ICE timer, the handshake timer and, once DTLS is up, a 50 ms SCTP tick: an
  // ICE time 250 ms away then gives 50 ms.
  auto t = ice_.next_timeout(now);
  if (dtls_started_ && !dtls_->connected()) {
    if (auto d = dtls_->timeout()) t = std::min(t, now + *d);
  }
  // usrsctp's timers tick in 10 ms steps at the finest.
  if (connected_reported_) t = std::min(t, now + std::chrono::milliseconds(50));
  return t;
}

Result<void> WebRtcPeer::write_binary(std::uint16_t id, std::span<const std::uint8_t> data) {
  if (!channels_.count(id)) return CoreError::io("no such data channel");
  // An empty message needs its own PPID, since send puts one zero byte in its place.
  auto r = sctp_->send(id, data.empty() ? kPpidBinaryEmpty : kPpidBinary, data, false);
  flush_dtls();
  return r;
}

}  // namespace tervin::webrtc_p2p
