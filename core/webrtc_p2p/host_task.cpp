#include "webrtc_p2p/host_task.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "async/runtime.h"
#include "log/log.h"
#include "quic/udp_writer.h"
#include "webrtc_p2p/chunk.h"
#include "webrtc_p2p/host_rules.h"
#include "wire/codec.h"

namespace tervin::webrtc_p2p {

namespace {

using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return log::get("tervin_core::webrtc_p2p"); }

const char* ice_state_text(bool connected) { return connected ? "connected" : "disconnected"; }

// Commands taken per turn of the loop: the sockets are read again after
// each few frames, so acknowledgements do not queue up behind a burst of
// media (16 frames of 64 KiB per turn ran 5-25% slower than 4).
constexpr std::size_t kCommandBatch = 4;
// Receive batches read from each socket per turn of the loop before the
// commands are served.
constexpr std::size_t kBatchesPerTurn = 8;

struct Outstanding {
  std::uint64_t timestamp_us = 0;
  SteadyClock::time_point sent;
};

// Writes to the task's sockets: datagram lists to one destination, each run
// of equal-size datagrams (the last may be shorter) one message that
// segmentation offload cuts, and ICE transmits with one destination each.
// Non-blocking: a full socket drops the rest, as lost datagrams would be.
class DatagramWriter {
 public:
  void write(int fd, const Endpoint& to, const DatagramList& list) {
    sends_.clear();
    const auto size = [&](std::size_t k) { return list[k].size(); };
    for (std::size_t i = 0; i < list.size();) {
      const quic::DatagramRun r = quic::next_run(i, list.size(), size);
      sends_.push_back({to, {list[i].data(), r.bytes}, r.segment, 0, {}});
      i += r.count;
    }
    (void)writer_.write(fd, sends_);
  }
  void write(int fd, std::span<const IceTransmit> batch) {
    sends_.clear();
    for (const auto& t : batch) sends_.push_back({t.to, t.bytes, 0, 0, {}});
    (void)writer_.write(fd, sends_);
  }

 private:
  quic::UdpWriter writer_;
  std::vector<quic::OutDatagram> sends_;
};

// Sends the DTLS datagrams on a strand of its own, beside the stack's work
// on the task's strand (the send system calls were a fifth of it). Lists go
// over in order and come back for reuse; while kSendsQueued wait, the task
// leaves its transmits in the peer, and each finished send wakes it. The
// sockets are duplicated: the task closes its own at the end while a send
// may still be queued.
class DatagramSender : public std::enable_shared_from_this<DatagramSender> {
 public:
  static constexpr std::size_t kSendsQueued = 2;

  static std::shared_ptr<DatagramSender> create(std::vector<PeerSocket>& sockets,
                                                async::WeakSender<std::uint8_t> wake) {
    std::shared_ptr<DatagramSender> s(new DatagramSender(std::move(wake)));
    for (auto& sock : sockets) {
      const int fd = ::dup(sock.socket.native_handle());
      if (fd < 0) return nullptr;  // the task sends by itself
      s->fds_.push_back(fd);
    }
    return s;
  }
  ~DatagramSender() {
    for (const int fd : fds_) ::close(fd);
  }

  bool busy() const noexcept { return queued_.load(std::memory_order_acquire) >= kSendsQueued; }

  // Takes the datagrams of `list`, which comes back empty.
  void send(std::size_t socket, const Endpoint& to, DatagramList& list) {
    DatagramList job;
    {
      std::lock_guard lk(pool_mu_);
      if (!pool_.empty()) {
        job = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    std::swap(job, list);
    queued_.fetch_add(1, std::memory_order_acq_rel);
    asio::post(strand_, [self = shared_from_this(), socket, to, job = std::move(job)]() mutable {
      self->writer_.write(self->fds_[socket], to, job);
      job.clear();
      {
        std::lock_guard lk(self->pool_mu_);
        self->pool_.push_back(std::move(job));
      }
      self->queued_.fetch_sub(1, std::memory_order_acq_rel);
      if (auto w = self->wake_.upgrade()) (void)w->try_send(1);
    });
  }

 private:
  explicit DatagramSender(async::WeakSender<std::uint8_t> wake) : wake_(std::move(wake)) {}

  async::Strand strand_ = async::new_strand();
  async::WeakSender<std::uint8_t> wake_;
  std::vector<int> fds_;
  std::atomic<std::size_t> queued_{0};
  std::mutex pool_mu_;
  std::vector<DatagramList> pool_;
  DatagramWriter writer_;  // strand_ only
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
  std::optional<std::size_t> pick_socket(std::size_t socket, const Endpoint& to) const;
  std::optional<std::size_t> pick_socket(const IceTransmit& t) const { return pick_socket(t.socket, t.to); }
  bool handle_batch(WebRtcBridge& b, const RecvBatch& batch, SteadyClock::time_point now);  // false: the task ends
  // Reads and handles what the sockets hold; false: the task ends.
  bool read_sockets(WebRtcBridge& b, SteadyClock::time_point now, std::size_t& handled);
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
  PeerTransmits tx_;
  RecvBatch rx_;
  std::vector<bool> broken_;  // sockets whose reads failed
  DatagramWriter writer_;  // ICE transmits, and DTLS datagrams when there is no sender
  std::shared_ptr<DatagramSender> sender_;
  bool held_ = false;  // transmits left in the peer while the sender was busy
};

std::optional<std::size_t> HostLoop::pick_socket(std::size_t socket, const Endpoint& to) const {
  const auto& socks = *a_.sockets;
  std::optional<std::size_t> pick;
  if (socket < socks.size()) pick = socket;
  else if (to.address().is_v6()) pick = first_v6_;
  else pick = first_v4_;
  if (!pick && !socks.empty()) pick = 0;
  return pick;
}

void HostLoop::transmit_all() {
  held_ = sender_ && sender_->busy();
  if (held_) return;
  a_.peer->poll_transmits(SteadyClock::now(), tx_);
  const auto& ts = tx_.stun;
  std::size_t i = 0;
  while (i < ts.size()) {
    const auto pick = pick_socket(ts[i]);
    std::size_t j = i + 1;
    while (j < ts.size() && pick_socket(ts[j]) == pick) ++j;
    if (pick) writer_.write((*a_.sockets)[*pick].socket.native_handle(), std::span<const IceTransmit>(ts).subspan(i, j - i));
    i = j;
  }
  if (!tx_.datagrams.empty()) {
    if (const auto pick = pick_socket(tx_.socket, tx_.to)) {
      if (sender_) sender_->send(*pick, tx_.to, tx_.datagrams);
      else writer_.write((*a_.sockets)[*pick].socket.native_handle(), tx_.to, tx_.datagrams);
    }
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
  // Closing the sockets ends their watch tasks.
  for (auto& s : *a_.sockets) {
    std::error_code ec;
    s.socket.close(ec);
  }
  a_.commands.close();
}

bool HostLoop::handle_batch(WebRtcBridge& b, const RecvBatch& batch, SteadyClock::time_point now) {
  for (std::size_t i = 0; i < batch.count; ++i) {
    const auto d = batch.datagram(i);
    const auto& from = batch.from[i];
    if (d.empty() || !a_.peer->accepts(batch.socket, from, d)) continue;
    {
      std::lock_guard lk(b.peer_addr_mu);
      if (b.peer_addr != from) b.peer_addr = from;
    }
    if (auto r = a_.peer->handle_datagram(batch.socket, from, d, now); !r) {
      logger()->debug("WebRTC Host stack refused a received datagram: {}", r.error().display());
      return false;
    }
  }
  return true;
}

bool HostLoop::read_sockets(WebRtcBridge& b, SteadyClock::time_point now, std::size_t& handled) {
  for (std::size_t i = 0; i < a_.sockets->size(); ++i) {
    if (broken_[i]) continue;
    const int fd = (*a_.sockets)[i].socket.native_handle();
    for (std::size_t k = 0; k < kBatchesPerTurn; ++k) {
      if (!read_datagram_batch(fd, i, rx_)) {
        broken_[i] = true;
        break;
      }
      if (rx_.count == 0) break;
      handled += rx_.count;
      if (!handle_batch(b, rx_, now)) return false;
      if (rx_.count < kRecvBatch) break;
    }
  }
  return true;
}

asio::awaitable<void> HostLoop::run() {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = a_.sockets->size();
  broken_.assign(n, false);
  auto [rtx, rrx] = async::make_channel<std::uint8_t>(std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < n; ++i) {
    const auto addr = (*a_.sockets)[i].local.address();
    if (addr.is_v6() && !first_v6_) first_v6_ = i;
    if (addr.is_v4() && !first_v4_ && (addr.to_v4().to_uint() >> 24) != 127) first_v4_ = i;
    asio::co_spawn(ex, webrtc_udp_watch_task(a_.sockets, i, rtx), asio::detached);
  }
  sender_ = DatagramSender::create(*a_.sockets, rtx.downgrade());
  { auto ours = std::move(rtx); }
  asio::steady_timer timer(ex);
  bool idle = false;  // the last turn found nothing to do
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
    // Under traffic the sockets are read on every turn without waiting; the
    // watch tasks only wake a task that found nothing. Their tokens are
    // taken only here, so under traffic they sit blocked on a full channel
    // instead of polling the sockets.
    if (idle && a_.commands.size() == 0) {
      while (rrx.try_recv()) {
      }
      // A send that finished before the tokens were taken: its transmits
      // go now rather than after the wait.
      if (held_ && !sender_->busy()) {
        idle = false;
        continue;
      }
      timer.expires_after(wait);
      std::error_code tec;
      co_await (rrx.wait_ready() || a_.commands.wait_ready() ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
    }
    auto b = a_.bridge.lock();
    if (!b) break;
    // Biased: datagrams first, then the ready commands, then the stack's
    // timers once due.
    const auto now = SteadyClock::now();
    std::size_t handled = 0;
    if (!read_sockets(*b, now, handled)) break;
    // Every watch task gone: the sockets are closed or broken.
    if (handled == 0 && rrx.is_closed()) break;
    bool stop = false;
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
    idle = handled + commands == 0;
    // Under steady traffic the wait never ends: the timers are served when due.
    if (!idle && now < wake_up_) continue;
    if (auto r = a_.peer->handle_timeout(now); !r) {
      logger()->debug("WebRTC Host stack failed on a time-out: {}", r.error().display());
      break;
    }
  }
  finish();
}

}  // namespace

bool read_datagram_batch(int fd, std::size_t socket, RecvBatch& out) {
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iov{};
  std::array<sockaddr_storage, kRecvBatch> names;
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    iov[i] = {out.bytes.data() + i * kDatagramBuffer, kDatagramBuffer};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  out.socket = socket;
  out.count = 0;
  for (int tries = 0; tries < 8; ++tries) {
    const int n = ::recvmmsg(fd, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      out.count = static_cast<std::size_t>(n);
      break;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return true;
    // A queued ICMP error (an unreachable candidate) is not the socket's end.
    if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return false;
  }
  for (std::size_t i = 0; i < out.count; ++i) {
    const bool bad = msgs[i].msg_len == 0 || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC);
    out.lengths[i] = bad ? 0 : msgs[i].msg_len;
    auto& from = out.from[i];
    from.resize(std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
    std::memcpy(from.data(), &names[i], from.size());
  }
  return true;
}

asio::awaitable<void> webrtc_udp_watch_task(PeerSockets sockets, std::size_t index, async::Sender<std::uint8_t> ready) {
  std::array<std::uint8_t, 1> peek{};
  auto& s = (*sockets)[index];
  for (;;) {
    // A peeking receive rather than async_wait: Asio starts a wait only at
    // the next readiness event, so a datagram that landed between the host's
    // last empty read and the wait would sit unread; a receive tries the
    // socket first. The datagram stays queued for the host's read.
    std::error_code ec;
    co_await s.socket.async_receive(asio::buffer(peek), asio::socket_base::message_peek,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // A queued ICMP error (an unreachable candidate) is not the socket's end.
    if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
        ec == asio::error::network_unreachable) {
      continue;
    }
    // A truncated peek, where a platform reports one, is a datagram waiting.
    if (ec && ec != asio::error::message_size) co_return;
    // Waits while the host holds a token it has not taken, so a socket the
    // host has not read yet does not spin here.
    if (!co_await ready.send(1)) co_return;
  }
}

asio::awaitable<void> webrtc_host_task(HostTaskArgs args) {
  HostLoop loop(std::move(args));
  co_await loop.run();
}

}  // namespace tervin::webrtc_p2p
