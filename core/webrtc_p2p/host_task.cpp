#include "webrtc_p2p/host_task.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "webrtc_p2p/chunk.h"
#include "webrtc_p2p/host_rules.h"
#include "wire/codec.h"

namespace tervin::webrtc_p2p {

namespace {

using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return log::get("tervin_core::webrtc_p2p"); }

const char* ice_state_text(bool connected) { return connected ? "connected" : "disconnected"; }

// Commands taken per wake-up: enough for a burst of media frames, few
// enough that datagrams (acknowledgements) are not starved.
constexpr std::size_t kCommandBatch = 16;
// Datagrams taken per wake-up before the stack's transmits and events are
// drained: a receive batch's worth.
constexpr std::size_t kDatagramsPerWake = 32;

struct Outstanding {
  std::uint64_t timestamp_us = 0;
  SteadyClock::time_point sent;
};

class HostLoop {
 public:
  explicit HostLoop(HostTaskArgs a) : a_(std::move(a)), start_(SteadyClock::now()) {}

  asio::awaitable<void> run();

 private:
  struct Channel final : MediaChannel {
    HostLoop& loop;
    explicit Channel(HostLoop& l) : loop(l) {}
    bool open() override { return loop.media_id_ && loop.a_.peer->has_channel(*loop.media_id_); }
    std::uint64_t buffered_amount() override { return loop.a_.peer->buffered_amount(*loop.media_id_); }
    bool write(std::span<const std::uint8_t> chunk) override {
      return loop.a_.peer->write_binary(*loop.media_id_, chunk).has_value();
    }
  };

  bool drain(WebRtcBridge& b);  // false: the task ends
  std::optional<std::size_t> pick_socket(const IceTransmit& t) const;
  void send_batch(std::size_t socket, std::span<const IceTransmit> batch);
  void transmit_all();
  bool on_event(WebRtcBridge& b, PeerEvent& e);
  void on_control_data(std::span<const std::uint8_t> data);
  bool write_control(const ControlEnvelope& env);  // true when every chunk went out
  bool write_control_bytes(std::span<const std::uint8_t> envelope, bool stop_at_failure);
  void send_ping();
  bool on_command(WebRtcBridge& b, WebRtcCommand& c);  // false: the task ends
  void finish();

  HostTaskArgs a_;
  SteadyClock::time_point start_;
  std::optional<std::size_t> first_v6_, first_v4_;
  std::optional<std::uint16_t> control_id_, media_id_;
  ChunkReassembly table_;
  std::uint32_t control_counter_ = 1;
  std::uint32_t media_counter_ = 1;
  bool upgrade_ready_sent_ = false;
  std::optional<SteadyClock::time_point> next_ping_;
  std::optional<Outstanding> outstanding_;
  SteadyClock::time_point wake_up_;
};

std::optional<std::size_t> HostLoop::pick_socket(const IceTransmit& t) const {
  const auto& socks = *a_.sockets;
  std::optional<std::size_t> pick;
  if (t.socket < socks.size()) pick = t.socket;
  else if (t.to.address().is_v6()) pick = first_v6_;
  else pick = first_v4_;
  if (!pick && !socks.empty()) pick = 0;
  return pick;
}

// One sendmmsg per run of transmits on one socket. Non-blocking: a full
// socket drops the rest of the run, as a lost datagram would be.
void HostLoop::send_batch(std::size_t socket, std::span<const IceTransmit> batch) {
  constexpr std::size_t kMax = 64;
  std::array<mmsghdr, kMax> msgs;
  std::array<iovec, kMax> iov;
  const int fd = (*a_.sockets)[socket].socket.native_handle();
  while (!batch.empty()) {
    const std::size_t n = std::min(batch.size(), kMax);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& t = batch[i];
      iov[i] = {const_cast<std::uint8_t*>(t.bytes.data()), t.bytes.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(static_cast<const sockaddr*>(static_cast<const void*>(t.to.data())));
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(t.to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EBADF) return;
      batch = batch.subspan(1);  // this destination failed; the others may not
      continue;
    }
    batch = batch.subspan(static_cast<std::size_t>(sent));
  }
}

void HostLoop::transmit_all() {
  std::vector<IceTransmit> ts;
  const auto now = SteadyClock::now();
  while (auto t = a_.peer->poll_transmit(now)) ts.push_back(std::move(*t));
  std::size_t i = 0;
  while (i < ts.size()) {
    const auto pick = pick_socket(ts[i]);
    std::size_t j = i + 1;
    while (j < ts.size() && pick_socket(ts[j]) == pick) ++j;
    if (pick) send_batch(*pick, std::span<const IceTransmit>(ts).subspan(i, j - i));
    i = j;
  }
}

bool HostLoop::write_control_bytes(std::span<const std::uint8_t> envelope, bool stop_at_failure) {
  const auto chunks = chunk_for_data_channel(kChunkKindControl, control_counter_++, envelope);
  bool all = true;
  for (const auto& c : chunks) {
    if (a_.peer->write_binary(*control_id_, c).has_value()) continue;
    all = false;
    if (stop_at_failure) break;
  }
  return all;
}

bool HostLoop::write_control(const ControlEnvelope& env) {
  auto frame = wire::encode_length_prefixed(env);
  if (!frame || frame->size() < 5 || !control_id_) return false;
  return write_control_bytes(frame->span().subspan(4), true);
}

void HostLoop::send_ping() {
  const auto now = SteadyClock::now();
  ControlEnvelope env;
  env.set_seq(0);
  const auto ts = ping_timestamp_us(now - start_);
  env.mutable_ping()->set_timestamp_us(ts);
  if (write_control(env)) outstanding_ = Outstanding{ts, now};
  next_ping_ = now + kPingInterval;
}

void HostLoop::on_control_data(std::span<const std::uint8_t> data) {
  auto m = reassemble_data_channel_chunk(table_, data, SteadyClock::now());
  if (!m || m->kind != kChunkKindControl) return;
  auto env = wire::decode_control_envelope(m->payload);
  if (!env) {
    logger()->warn("failed to decode WebRTC control protobuf: {}", env.error().display());
    return;
  }
  if (env->payload_case() == ControlEnvelope::kPing) {
    ControlEnvelope pong;
    pong.set_seq(env->seq());
    pong.mutable_pong()->set_timestamp_us(env->ping().timestamp_us());
    (void)write_control(pong);
    return;
  }
  if (env->payload_case() == ControlEnvelope::kPong) {
    if (outstanding_ && outstanding_->timestamp_us == env->pong().timestamp_us()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - outstanding_->sent);
      if (auto b = a_.bridge.lock()) b->rtt_ms.store(clamp_rtt_ms(static_cast<std::uint64_t>(ms.count())));
    }
    return;
  }
  if (auto tx = a_.incoming.upgrade()) (void)tx->try_send(std::move(*env));
}

bool HostLoop::on_event(WebRtcBridge& b, PeerEvent& e) {
  if (std::holds_alternative<peer_event::Connected>(e)) {
    logger()->info("WebRTC P2P DTLS connected");
  } else if (std::holds_alternative<peer_event::IceConnected>(e)) {
    logger()->debug("WebRTC Host ICE state changed state={}", ice_state_text(true));
  } else if (std::holds_alternative<peer_event::IceDisconnected>(e)) {
    logger()->debug("WebRTC Host ICE state changed state={}", ice_state_text(false));
    logger()->info("WebRTC Host ICE disconnected; the session falls back to QUIC");
    return false;
  } else if (auto* o = std::get_if<peer_event::ChannelOpened>(&e)) {
    logger()->info("WebRTC Host DataChannel opened label={} cid={}", o->label, o->id);
    if (o->label == kCtrlLabel) {
      control_id_ = o->id;
      b.control_open.store(true);
      next_ping_ = SteadyClock::now() + kFirstPingDelay;
    } else if (o->label == kMediaLabel) {
      media_id_ = o->id;
      b.media_open.store(true);
    }
    if (!upgrade_ready_sent_ && control_id_ && media_id_) {
      upgrade_ready_sent_ = true;
      ControlEnvelope env;
      env.set_seq(0);
      auto* sig = env.mutable_webrtc_signal();
      sig->set_kind(tervin::v1::WEB_RTC_SIGNAL_KIND_UPGRADE_READY);
      sig->set_mline_index(0);
      if (auto frame = wire::encode_length_prefixed(env)) (void)a_.signalling.try_send(std::move(*frame));
    }
  } else if (auto* d = std::get_if<peer_event::ChannelData>(&e)) {
    if (control_id_ && d->id == *control_id_) on_control_data(d->data);
  } else if (auto* c = std::get_if<peer_event::ChannelClosed>(&e)) {
    if (control_id_ && c->id == *control_id_) {
      control_id_.reset();
      b.control_open.store(false);
    } else if (media_id_ && c->id == *media_id_) {
      media_id_.reset();
      b.media_open.store(false);
    }
    if (!control_id_ && !media_id_) return false;
  } else if (auto* r = std::get_if<peer_event::Rtt>(&e)) {
    b.rtt_ms.store(clamp_rtt_ms(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(r->rtt).count())));
  }
  return true;
}

bool HostLoop::drain(WebRtcBridge& b) {
  for (;;) {
    transmit_all();
    bool any = false;
    while (auto e = a_.peer->poll_event()) {
      any = true;
      if (!on_event(b, *e)) return false;
    }
    if (!any) break;
  }
  wake_up_ = a_.peer->next_timeout(SteadyClock::now());
  return true;
}

bool HostLoop::on_command(WebRtcBridge& b, WebRtcCommand& c) {
  if (auto* rc = std::get_if<webrtc_command::RemoteCandidate>(&c)) {
    const auto cleaned = clean_remote_candidate(rc->text);
    if (!cleaned) return true;
    if (auto cand = parse_candidate(*cleaned)) {
      a_.peer->add_remote_candidate(*cand);
      logger()->debug("added remote trickle ICE candidate cleaned={}", *cleaned);
    } else {
      logger()->debug("ignoring unparseable trickle ICE candidate: {}", *cleaned);
    }
    return true;
  }
  if (auto* ctl = std::get_if<webrtc_command::Control>(&c)) {
    if (control_id_ && a_.peer->has_channel(*control_id_)) (void)write_control_bytes(ctl->envelope.span(), false);
    return true;
  }
  if (auto* m = std::get_if<webrtc_command::Media>(&c)) {
    Channel ch(*this);
    send_media(ch, b, m->kind, m->frame, media_counter_);
    return true;
  }
  return false;  // Close
}

void HostLoop::finish() {
  if (auto b = a_.bridge.lock()) {
    b->active.store(false);
    b->control_open.store(false);
    b->media_open.store(false);
  }
  // Closing the sockets ends their receive tasks.
  for (auto& s : *a_.sockets) {
    std::error_code ec;
    s.socket.close(ec);
  }
  a_.commands.close();
}

asio::awaitable<void> HostLoop::run() {
  auto ex = co_await asio::this_coro::executor;
  auto [dtx, drx] = async::make_channel<Datagram>(kDatagramCapacity);
  for (std::size_t i = 0; i < a_.sockets->size(); ++i) {
    const auto addr = (*a_.sockets)[i].local.address();
    if (addr.is_v6() && !first_v6_) first_v6_ = i;
    if (addr.is_v4() && !first_v4_ && (addr.to_v4().to_uint() >> 24) != 127) first_v4_ = i;
    asio::co_spawn(ex, webrtc_udp_recv_task(a_.sockets, i, dtx), asio::detached);
  }
  { auto ours = std::move(dtx); }
  asio::steady_timer timer(ex);
  for (;;) {
    std::chrono::milliseconds wait{};
    {
      auto b = a_.bridge.lock();
      if (!b || !b->active.load() || !drain(*b)) break;
      const auto now = SteadyClock::now();
      if (negotiation_expired(now - start_, upgrade_ready_sent_)) {
        logger()->debug("WebRTC P2P negotiation timed out after 15s; releasing bridge");
        break;
      }
      if (next_ping_ && control_id_ && now >= *next_ping_) {
        send_ping();
        if (!drain(*b)) break;
      }
      wait = host_wait(now, wake_up_, next_ping_);
    }
    if (drx.size() == 0 && a_.commands.size() == 0) {
      timer.expires_after(wait);
      std::error_code tec;
      co_await (drx.wait_ready() || a_.commands.wait_ready() ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
    }
    auto b = a_.bridge.lock();
    if (!b) break;
    // Biased: a ready datagram first, then the ready commands, then the
    // stack's timers once due.
    const auto now = SteadyClock::now();
    bool stop = false;
    std::size_t handled = 0;
    for (; handled < kDatagramsPerWake; ++handled) {
      auto d = drx.try_recv();
      if (!d) break;
      if (!a_.peer->accepts(d->socket, d->from, d->bytes)) continue;
      {
        std::lock_guard lk(b->peer_addr_mu);
        b->peer_addr = d->from;
      }
      if (auto r = a_.peer->handle_datagram(d->socket, d->from, d->bytes, now); !r) {
        logger()->debug("WebRTC Host stack refused a received datagram: {}", r.error().display());
        stop = true;
        break;
      }
    }
    if (stop || (handled == 0 && drx.is_closed())) break;
    std::size_t commands = 0;
    for (; commands < kCommandBatch; ++commands) {
      auto c = a_.commands.try_recv();
      if (!c) break;
      if (!on_command(*b, *c)) {
        stop = true;
        break;
      }
    }
    if (stop || (handled == 0 && commands == 0 && a_.commands.is_closed())) break;
    // Under steady traffic the wait never ends: the timers are served when due.
    if (handled + commands > 0 && now < wake_up_) continue;
    if (auto r = a_.peer->handle_timeout(now); !r) {
      logger()->debug("WebRTC Host stack failed on a time-out: {}", r.error().display());
      break;
    }
  }
  finish();
}

}  // namespace

asio::awaitable<void> webrtc_udp_recv_task(PeerSockets sockets, std::size_t index, async::Sender<Datagram> out) {
  // Each wake-up drains the socket, a recvmmsg batch at a time.
  constexpr std::size_t kBatch = 32;
  std::vector<std::uint8_t> bufs(kBatch * kDatagramBuffer);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> names{};
  auto& s = (*sockets)[index];
  for (;;) {
    std::error_code ec;
    co_await s.socket.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Read until the socket is empty: the reactor wakes on the next arrival
    // only, so what a full batch leaves behind would wait for the peer's
    // next datagram (a stall when the peer waits for our reply).
    for (;;) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {bufs.data() + i * kDatagramBuffer, kDatagramBuffer};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(s.socket.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A queued ICMP error (an unreachable candidate) is not the socket's end.
        if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        co_return;
      }
      for (int i = 0; i < n; ++i) {
        const auto len = msgs[i].msg_len;
        if (len == 0 || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
        // Named, not a braced temporary: g++ 12 may destroy those twice in a co_await.
        Datagram d;
        d.socket = index;
        d.local = s.local;
        d.from.resize(msgs[i].msg_hdr.msg_namelen);
        std::memcpy(d.from.data(), &names[i], d.from.size());
        const auto* p = bufs.data() + static_cast<std::size_t>(i) * kDatagramBuffer;
        d.bytes.assign(p, p + len);
        if (!co_await out.send(std::move(d))) co_return;
      }
      if (static_cast<std::size_t>(n) < kBatch) break;
    }
  }
}

asio::awaitable<void> webrtc_host_task(HostTaskArgs args) {
  HostLoop loop(std::move(args));
  co_await loop.run();
}

}  // namespace tervin::webrtc_p2p
