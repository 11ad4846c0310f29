// The WebRTC data-channel path on loopback beside the QUIC session, in one run:
// - control round trip: a small control envelope the host's bridge sends on
//   "tervin-ctrl", echoed by the far side, back in the host's incoming
//   channel; beside it the same envelope from the host session to the client
//   session and back over QUIC;
// - media throughput: 64 KiB keyframes offered to the bridge and counted as
//   they arrive on "tervin-media"; beside them the same frames through the
//   host session's video path to the client session.
// The far side of the data channels is a small offerer made of the same
// DTLS, SCTP and DCEP layers (controlling ICE done by hand), so the figures
// are our stack on both ends. It runs in a process of its own, as a real
// peer does: the SCTP stack is one per process, and both ends in one would
// take turns on its lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "log/log.h"
#include "transport/transport_test_support.h"
#include "wan/stun.h"
#include "webrtc_p2p/chunk.h"
#include "webrtc_p2p/dcep.h"
#include "webrtc_p2p/dtls.h"
#include "webrtc_p2p/sctp.h"
#include "webrtc_p2p/sdp.h"
#include "webrtc_p2p/setup.h"

using namespace tervin;
using namespace tervin::webrtc_p2p;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using B = std::vector<std::uint8_t>;
using asio::ip::udp;

namespace {

constexpr std::uint16_t kCtrlStream = 1, kMediaStream = 3;  // the DTLS server's odd ids

std::string line_value(const std::string& sdp, std::string_view prefix) {
  const auto at = sdp.find(prefix);
  if (at == std::string::npos) return {};
  const auto end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + prefix.size(), end - at - prefix.size());
}

// What the far side reports across the process boundary (shared memory).
struct FarCounters {
  std::atomic<bool> open{false};
  std::atomic<std::uint64_t> media_bytes{0};
};

// The offering side, driven by its own thread: answers the host's checks,
// nominates the pair, is the DTLS server, opens both channels, echoes every
// control chunk and counts media bytes. It reads and sends in batches
// (recvmmsg, sendmmsg), as an efficient peer would.
class Offerer {
 public:
  explicit Offerer(FarCounters& c) : counters_(c), sock_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    cert_ = DtlsCertificate::generate().value();
    sock_.non_blocking(true);
    sock_.set_option(udp::socket::receive_buffer_size(kPeerSocketBuffer));
    sock_.set_option(udp::socket::send_buffer_size(kPeerSocketBuffer));
  }
  ~Offerer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string offer() const {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=candidate:1 1 udp 2113937151 127.0.0.1 " +
           std::to_string(sock_.local_endpoint().port()) +
           " typ host\r\na=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ +
           "\r\na=fingerprint:sha-256 " + format_fingerprint(cert_->fingerprint_sha256()) +
           "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  }

  bool start(const std::string& answer) {
    host_ufrag_ = line_value(answer, "a=ice-ufrag:");
    host_pwd_ = line_value(answer, "a=ice-pwd:");
    const auto cand = parse_candidate(line_value(answer, "a=candidate:").insert(0, "candidate:"));
    if (!cand) return false;
    host_ = cand->address;
    ExpectedFingerprint fp{"sha-256", {}};
    const auto text = line_value(answer, "a=fingerprint:sha-256 ");
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) fp.digest.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    dtls_ = DtlsTransport::create(DtlsRole::Server, cert_, fp).value();
    sctp_ = SctpTransport::create(5000, [this](std::span<const std::uint8_t> p) { sctp_out_.push_back(p); }).value();
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  void send(std::span<const std::uint8_t> d) { out_.push_back(d); }
  // Everything queued since the last flush, in one sendmmsg where it fits.
  void send_queued() {
    constexpr std::size_t kMax = 64;
    std::array<mmsghdr, kMax> msgs{};
    std::array<iovec, kMax> iov{};
    for (std::size_t at = 0; at < out_.size();) {
      const std::size_t n = std::min(kMax, out_.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        const auto d = out_[at + i];
        iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = host_.data();
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(host_.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(sock_.native_handle(), msgs.data(), static_cast<unsigned>(n), 0);
      at += sent > 0 ? static_cast<std::size_t>(sent) : n;  // a failed one is lost, as on a wire
    }
    out_.clear();
  }
  void check() {
    wan::stun::MessageBuilder b(wan::stun::kBindingRequest, wan::stun::random_transaction_id());
    b.add_username(host_ufrag_ + ":" + ufrag_).add_priority(2113937151).add_ice_controlling(99).add_use_candidate();
    b.add_message_integrity(wan::stun::short_term_key(host_pwd_)).add_fingerprint();
    send(b.bytes());
  }
  void answer_check(std::span<const std::uint8_t> d, const udp::endpoint& from) {
    auto m = wan::stun::parse_message(d);
    if (!m || m->type() != wan::stun::kBindingRequest) return;
    wan::stun::MessageBuilder b(wan::stun::kBindingSuccess, m->transaction_id());
    b.add_xor_mapped_address(from).add_message_integrity(wan::stun::short_term_key(pwd_)).add_fingerprint();
    send(b.bytes());
  }
  void flush() {
    if (dtls_->connected()) {
      for (std::size_t i = 0; i < sctp_out_.size(); ++i) (void)dtls_->write(sctp_out_[i]);
      sctp_out_.clear();
    }
    dtls_->take_transmits(out_);
    send_queued();
  }
  void run() {
    constexpr std::size_t kBatch = 64, kBuf = 2048;
    std::vector<std::uint8_t> bufs(kBatch * kBuf);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> names{};
    auto next_check = Clock::now();
    bool sctp_started = false, opened = false;
    while (!stop_) {
      const auto now = Clock::now();
      if (!dtls_->connected() && now >= next_check) {
        check();
        next_check = now + 20ms;
      }
      bool any = false;
      for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < kBatch; ++i) {
          iov[i] = {bufs.data() + i * kBuf, kBuf};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = &names[i];
          msgs[i].msg_hdr.msg_namelen = sizeof names[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(sock_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        any = true;
        for (int k = 0; k < n; ++k) {
          const std::span<const std::uint8_t> d(bufs.data() + static_cast<std::size_t>(k) * kBuf, msgs[k].msg_len);
          if (d.empty()) continue;
          if (d[0] <= 3) {
            udp::endpoint from;
            from.resize(msgs[k].msg_hdr.msg_namelen);
            std::memcpy(from.data(), &names[k], from.size());
            answer_check(d, from);
            continue;
          }
          if (!dtls_->handle_datagram(d)) return;
          while (auto rec = dtls_->read_view()) sctp_->handle_packet(*rec);
        }
        if (static_cast<std::size_t>(n) < kBatch) break;
      }
      if (dtls_->connected() && !sctp_started) {
        sctp_started = true;
        (void)sctp_->set_max_packet(static_cast<std::uint32_t>(dtls_->max_write()));
        (void)sctp_->connect(5000);
      }
      if (sctp_->connected() && !opened) {
        opened = true;
        (void)sctp_->send(kCtrlStream, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-ctrl", ""}), false);
        (void)sctp_->send(kMediaStream, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-media", ""}), false);
        counters_.open = true;
      }
      while (auto m = sctp_->read()) {
        if (m->ppid == kPpidDcep) continue;
        if (m->stream == kCtrlStream) (void)sctp_->send(kCtrlStream, kPpidBinary, m->data, false);
        if (m->stream == kMediaStream && m->data.size() > kChunkHeaderLen) counters_.media_bytes += m->data.size() - kChunkHeaderLen;
      }
      SctpTransport::handle_timers(Clock::now());
      if (auto t = dtls_->timeout(); t && t->count() == 0) (void)dtls_->handle_timeout();
      flush();
      if (!any) {
        // Wake on the next datagram rather than after a fixed nap.
        pollfd pfd{sock_.native_handle(), POLLIN, 0};
        (void)::poll(&pfd, 1, 1);
      }
    }
  }

  FarCounters& counters_;
  asio::io_context io_;
  udp::socket sock_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::string ufrag_ = "bnch", pwd_ = "benchpasswordbenchpasswd";
  std::string host_ufrag_, host_pwd_;
  udp::endpoint host_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  DatagramList sctp_out_, out_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void write_text(int fd, const std::string& s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  if (::write(fd, &n, sizeof n) != sizeof n || ::write(fd, s.data(), n) != static_cast<ssize_t>(n)) std::abort();
}

std::string read_text(int fd) {
  std::uint32_t n = 0;
  if (::read(fd, &n, sizeof n) != sizeof n) return {};
  std::string s(n, '\0');
  for (std::size_t got = 0; got < n;) {
    const auto r = ::read(fd, s.data() + got, n - got);
    if (r <= 0) return {};
    got += static_cast<std::size_t>(r);
  }
  return s;
}

// The offerer in a child process, forked before this process starts any
// thread; it dies with its parent.
class FarSide {
 public:
  FarSide() {
    void* mem = ::mmap(nullptr, sizeof(FarCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) std::abort();
    counters_ = new (mem) FarCounters();
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(down[1]);
      ::close(up[0]);
      auto* off = new Offerer(*counters_);
      write_text(up[1], off->offer());
      if (off->start(read_text(down[0]))) {
        for (;;) ::pause();
      }
      ::_exit(1);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  std::string offer() const { return read_text(from_); }
  void start(const std::string& answer) const { write_text(to_, answer); }
  const FarCounters& counters() const { return *counters_; }

 private:
  FarCounters* counters_ = nullptr;
  int to_ = -1, from_ = -1;
};

// Both paths, set up once for every benchmark.
struct Rig {
  FarSide far;  // first: forks before any thread exists
  transport::testing::SessionPair quic;
  std::pair<async::Sender<wire::SharedBytes>, async::Receiver<wire::SharedBytes>> sig =
      async::make_channel<wire::SharedBytes>(64);
  std::pair<async::Sender<ControlEnvelope>, async::Receiver<ControlEnvelope>> in =
      async::make_channel<ControlEnvelope>(256);
  std::shared_ptr<WebRtcBridge> bridge;

  Rig() {
    log::set_log_sink(nullptr);
    auto made = transport::testing::run(webrtc_peer_setup_on(far.offer(), sig.first, in.first, CandidateAddresses{}));
    bridge = std::move(made).value();
    auto frame = sig.second.try_recv();
    auto env = wire::decode_control_envelope(frame->span().subspan(4));
    far.start(env->webrtc_signal().sdp_or_candidate());
    const auto until = Clock::now() + 10s;
    while (!(bridge->control_open && bridge->media_open) && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  bool ready() const { return bridge->control_open && bridge->media_open; }
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

ControlEnvelope small_envelope(std::uint64_t seq) {
  ControlEnvelope env;
  env.set_seq(seq);
  env.mutable_clipboard_sync()->set_text("round trip");
  return env;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ControlRoundTrip_WebRtcBesideQuic(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready()) {
    state.SkipWithError("data channels did not open");
    return;
  }
  std::vector<double> webrtc_us, quic_us;
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto env = small_envelope(seq++);
    auto bytes = wire::encode_control_envelope(env);
    if (!r.bridge->offer_control(std::move(*bytes))) {
      state.SkipWithError("bridge refused control");
      return;
    }
    if (!transport::testing::recv_for(r.in.second, 5s)) {
      state.SkipWithError("no echo on the data channel");
      return;
    }
    webrtc_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    t0 = Clock::now();
    (void)transport::enqueue_control_message(r.quic.hs(), small_envelope(seq++));
    auto at_client = transport::testing::recv_for(r.quic.client->started.control, 5s);
    (void)transport::enqueue_control_message(r.quic.cs(), *at_client);
    (void)transport::testing::recv_for(r.quic.host->started.control, 5s);
    quic_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double w = p50(webrtc_us), q = p50(quic_us);
  state.counters["webrtc_p50_us"] = w;
  state.counters["quic_p50_us"] = q;
  state.counters["ratio_webrtc_to_quic"] = q > 0 ? w / q : 0;
}
BENCHMARK(BM_ControlRoundTrip_WebRtcBesideQuic)->Iterations(400)->UseRealTime();

constexpr std::size_t kFrame = 64 * 1024;
constexpr std::uint64_t kInFlight = 2 * 1024 * 1024;
constexpr std::uint64_t kTotal = 96ull * 1024 * 1024;

transport::VideoFrame key_frame(std::uint32_t window) {
  transport::VideoFrame f;
  f.payload.assign(kFrame, 0x5A);
  f.window_id = window;
  f.flags = 1;
  f.width = 1920;
  f.height = 1080;
  return f;
}

// Keeps at most kInFlight bytes on their way; a frame that never arrives
// (shed or refused) stops being waited for after 100 ms without progress.
// The figure is the bytes that arrived over the time to the last arrival.
template <typename SendOne, typename Arrived>
double paced_mb_s(std::uint64_t frame_bytes, SendOne send_one, Arrived arrived) {
  const auto t0 = Clock::now();
  std::uint64_t sent = 0, seen = 0;
  auto last_progress = t0, last_arrival = t0;
  for (;;) {
    const auto now = Clock::now();
    const std::uint64_t got = arrived();
    if (got != seen) {
      seen = got;
      last_progress = last_arrival = now;
    }
    if (got >= kTotal || now - t0 > 15s) break;
    if (now - last_progress > 100ms) {
      sent = got;
      last_progress = now;
    }
    if (sent < kTotal && sent - std::min(sent, got) < kInFlight && send_one()) {
      sent += frame_bytes;
    } else {
      std::this_thread::sleep_for(20us);
    }
  }
  const double secs = std::chrono::duration<double>(last_arrival - t0).count();
  return secs > 0 ? static_cast<double>(seen) / secs / 1e6 : 0;
}

double webrtc_mb_s(Rig& r) {
  const auto framed = std::make_shared<const B>(transport::build_media_frame(key_frame(1)));
  const std::uint64_t start = r.far.counters().media_bytes;
  return paced_mb_s(
      framed->size(),
      [&] { return r.bridge->commands.try_send(webrtc_command::Media{1, framed}) == async::TrySend::Sent; },
      [&] { return r.far.counters().media_bytes - start; });
}

double quic_mb_s(Rig& r) {
  const std::uint64_t frame_bytes = transport::build_media_frame(key_frame(1)).size();
  std::uint64_t got = 0;
  return paced_mb_s(
      frame_bytes, [&] { return !transport::send_video_frame(r.quic.hs(), key_frame(1)); },
      [&] {
        while (r.quic.client->started.video.try_recv()) got += frame_bytes;
        return got;
      });
}

void BM_MediaThroughput_WebRtcBesideQuic(benchmark::State& state) {
  auto& r = rig();
  if (!r.ready()) {
    state.SkipWithError("data channels did not open");
    return;
  }
  double w = 0, q = 0;
  for (auto _ : state) {
    w = webrtc_mb_s(r);
    q = quic_mb_s(r);
  }
  state.counters["webrtc_MB_s"] = w;
  state.counters["quic_MB_s"] = q;
  state.counters["ratio_webrtc_to_quic"] = q > 0 ? w / q : 0;
}
BENCHMARK(BM_MediaThroughput_WebRtcBesideQuic)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
