#include "vantel/transport.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "log/log.h"
#include "quic/udp_writer.h"
#include "wan/address_rules.h"

namespace tervin::vantel::detail {
namespace {

constexpr std::uint8_t kData = 1, kProbe = 2, kPong = 3;
constexpr std::size_t kIdLen = 32;

asio::ip::udp::endpoint virtual_addr(std::uint64_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd;
  b[1] = 0x00;
  b[2] = 0x76;
  b[3] = 0x74;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return {asio::ip::address_v6(b), 1};
}

std::vector<std::uint8_t> pong_message(std::span<const std::uint8_t> nonce, const EndpointId& prober,
                                       const EndpointId& responder) {
  std::vector<std::uint8_t> m(kPathContext.begin(), kPathContext.end());
  m.push_back(0);
  m.insert(m.end(), nonce.begin(), nonce.end());
  m.insert(m.end(), prober.begin(), prober.end());
  m.insert(m.end(), responder.begin(), responder.end());
  return m;
}

asio::ip::udp::endpoint unmapped(const asio::ip::udp::endpoint& e) { return {wan::unmapped(e.address()), e.port()}; }

}  // namespace

Result<std::shared_ptr<Transport>> Transport::create(const EndpointSettings& settings) {
  // A connection lives no longer than the idle time-out without the engine
  // sending on it (it answers what the peer sends with acknowledgements).
  std::chrono::milliseconds idle = settings.transport ? settings.transport->idle_timeout : std::chrono::milliseconds(0);
  auto connected_for = idle.count() > 0 ? std::max<std::chrono::milliseconds>(2 * idle, std::chrono::seconds(30))
                                        : std::chrono::milliseconds(std::chrono::minutes(10));
  auto t = std::shared_ptr<Transport>(new Transport(settings.secret_key, connected_for));
  auto v4 = settings.bind_v4;
  auto v6 = settings.bind_v6;
  if (!v4 && !v6) v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  auto bind = [&](std::optional<asio::ip::udp::socket>& s, const asio::ip::udp::endpoint& at) -> Result<void> {
    std::error_code ec;
    s.emplace(t->strand_);
    s->open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) s->set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->bind(at, ec);
    if (!ec) s->non_blocking(true, ec);
    if (ec) {
      return CoreError::wan("bind " + wan::socket_addr_text(at) + " failed: " + ec.message());
    }
    asio::socket_base::receive_buffer_size rcv(4 * 1024 * 1024);
    asio::socket_base::send_buffer_size snd(4 * 1024 * 1024);
    s->set_option(rcv, ec);
    s->set_option(snd, ec);
    // Each datagram's own destination address: the local IP of an attempt.
    int on = 1;
    // Runs of equal datagrams arrive in one read where the kernel can.
    ::setsockopt(s->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
    if (at.address().is_v6()) {
      ::setsockopt(s->native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    } else {
      ::setsockopt(s->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    return ok();
  };
  if (v4) {
    if (auto r = bind(t->v4_, *v4); !r) return std::move(r).error();
  }
  if (v6) {
    if (auto r = bind(t->v6_, *v6); !r) return std::move(r).error();
  }
  // Read once here: start() moves the sockets to the engine's loop.
  std::error_code ec;
  if (t->v4_) t->bound_.push_back(t->v4_->local_endpoint(ec));
  if (t->v6_) t->bound_.push_back(t->v6_->local_endpoint(ec));
  return t;
}

Transport::~Transport() = default;

asio::ip::udp::endpoint Transport::local_endpoint() const { return virtual_addr(0); }

void Transport::start(asio::any_io_executor loop, quic::DatagramSink* sink) {
  std::vector<std::function<void(std::optional<async::LoopExecutor>)>> waiting;
  std::optional<async::LoopExecutor> exec;
  {
    std::lock_guard lk(mu_);
    if (auto* l = loop.target<async::LoopExecutor>()) loop_exec_ = *l;
    loop_ = std::move(loop);
    sink_ = sink;
    started_ = true;
    exec = loop_exec_;
    waiting.swap(on_start_);
    // The engine's loop watches the sockets itself: direct datagrams reach
    // the engine in place, in one batch per wake-up, without a hop through
    // the strand and a copy and a post per batch.
    auto to_loop = [&](std::optional<asio::ip::udp::socket>& s) {
      if (!s) return;
      std::error_code ec;
      const auto proto = s->local_endpoint(ec).protocol();
      if (ec) return;
      const int fd = s->release(ec);
      if (ec) return;
      s.emplace(loop_);
      s->assign(proto, fd, ec);
      if (!ec) s->non_blocking(true, ec);
    };
    to_loop(v4_);
    to_loop(v6_);
    sockets_on_loop_ = true;
  }
  for (auto& f : waiting) f(exec);
  asio::post(loop_, [self = shared_from_this()] {
    if (self->v4_) self->receive_loop(*self->v4_);
    if (self->v6_) self->receive_loop(*self->v6_);
  });
  asio::post(strand_, [self = shared_from_this()] { self->probe_tick(); });
}

void Transport::close() {
  {
    // The sink is never called after close() returns.
    std::lock_guard lk(mu_);
    closed_ = true;
    sink_ = nullptr;
    for (auto& [id, p] : peers_) p.relay.reset();
  }
  auto sockets = sockets_on_loop_ ? loop_ : asio::any_io_executor(strand_);
  asio::post(sockets, [self = shared_from_this()] {
    {
      std::lock_guard lk(self->mu_);
      std::error_code ec;
      if (self->v4_) self->v4_->close(ec);
      if (self->v6_) self->v6_->close(ec);
    }
    asio::post(self->strand_, [self] {
      self->probe_timer_.cancel();
      self->sockets_closed_.store(true);
    });
  });
}

void Transport::when_started(std::function<void(std::optional<async::LoopExecutor>)> f) {
  std::optional<async::LoopExecutor> exec;
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      on_start_.push_back(std::move(f));
      return;
    }
    exec = loop_exec_;
  }
  f(exec);
}

std::vector<asio::ip::udp::endpoint> Transport::bound_sockets() const { return bound_; }

Transport::Peer& Transport::peer_locked(const EndpointId& id) {
  auto it = peers_.find(id);
  if (it != peers_.end()) return it->second;
  Peer& p = peers_[id];
  p.id = id;
  p.virt = virtual_addr(next_virt_++);
  by_virt_[p.virt] = id;
  return p;
}

void Transport::add_direct_locked(Peer& p, const asio::ip::udp::endpoint& a0) {
  auto a = unmapped(a0);
  for (auto& d : p.direct) {
    if (d.addr == a) return;
  }
  if (p.direct.size() >= 32) return;
  DirectPath d;
  d.addr = a;
  d.id = p.next_path_id++;
  p.direct.push_back(std::move(d));
  p.generation++;
}

asio::ip::udp::endpoint Transport::add_peer(const EndpointAddr& addr, std::shared_ptr<RelayClient> relay) {
  std::lock_guard lk(mu_);
  Peer& p = peer_locked(addr.id);
  if (relay && p.relay != relay) {
    p.relay = std::move(relay);
    p.generation++;
  }
  for (auto& a : addr.direct_addrs) add_direct_locked(p, a);
  p.created = Clock::now();
  update_selection_locked(p, p.created);
  return p.virt;
}

std::optional<EndpointId> Transport::peer_id(const asio::ip::udp::endpoint& virt) const {
  std::lock_guard lk(mu_);
  auto it = by_virt_.find(virt);
  if (it == by_virt_.end()) return std::nullopt;
  return it->second;
}

std::optional<RemoteTransport> Transport::first_contact(const asio::ip::udp::endpoint& virt) const {
  std::lock_guard lk(mu_);
  auto it = by_virt_.find(virt);
  if (it == by_virt_.end()) return std::nullopt;
  return peers_.at(it->second).first_contact;
}

std::uint64_t Transport::generation(const asio::ip::udp::endpoint& virt) const {
  std::lock_guard lk(mu_);
  auto it = by_virt_.find(virt);
  if (it == by_virt_.end()) return 0;
  return peers_.at(it->second).generation;
}

PathReport Transport::paths(const asio::ip::udp::endpoint& virt) const {
  PathReport r;
  std::lock_guard lk(mu_);
  auto it = by_virt_.find(virt);
  if (it == by_virt_.end()) return r;
  const Peer& p = peers_.at(it->second);
  if (p.relay) {
    PathInfo i;
    i.path.id = 1;
    i.path.transport = wan::NetworkPath::Transport::Relay;
    i.path.other_text = p.relay->url();
    i.bytes_sent = p.relay_bytes;
    i.packets_sent = p.relay_packets;
    i.packets_lost = p.relay_lost;
    r.paths.push_back(std::move(i));
  }
  for (auto& d : p.direct) {
    PathInfo i;
    i.path.id = d.id;
    i.path.transport = wan::NetworkPath::Transport::Ip;
    i.path.ip = d.addr;
    i.path.rtt = d.rtt;
    i.bytes_sent = d.bytes_sent;
    i.packets_sent = d.packets_sent;
    i.packets_lost = d.probes_lost;
    r.paths.push_back(std::move(i));
  }
  r.selected = p.selected;
  return r;
}

Transport::DirectPath* Transport::best_live_locked(Peer& p, Clock::time_point now) {
  DirectPath* best = nullptr;
  for (auto& d : p.direct) {
    if (d.live(now) && (!best || d.rtt < best->rtt)) best = &d;
  }
  return best;
}

void Transport::update_selection_locked(Peer& p, Clock::time_point now) {
  std::optional<std::uint64_t> sel;
  if (auto* d = best_live_locked(p, now)) {
    sel = d->id;
  } else if (p.relay) {
    sel = 1;
  }
  if (sel != p.selected) {
    p.selected = sel;
    p.generation++;
  }
}

void Transport::send_direct_locked(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  auto* s = to.address().is_v4() ? (v4_ ? &*v4_ : nullptr) : (v6_ ? &*v6_ : nullptr);
  if (!s || closed_) return;
  s->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
}

void Transport::send_one_locked(Peer& p, std::span<const std::uint8_t> data, Clock::time_point now) {
  auto direct_datagram = [&] {
    scratch_.clear();
    scratch_.push_back(kData);
    scratch_.insert(scratch_.end(), key_.public_key().begin(), key_.public_key().end());
    scratch_.insert(scratch_.end(), data.begin(), data.end());
  };
  if (auto* d = best_live_locked(p, now)) {
    direct_datagram();
    send_direct_locked(d->addr, scratch_);
    d->bytes_sent += data.size();
    d->packets_sent++;
    return;
  }
  bool relayed = false;
  if (p.relay && p.relay->connected()) {
    relayed = p.relay->send(p.id, data);
    if (relayed) {
      p.relay_bytes += data.size();
      p.relay_packets++;
    } else {
      p.relay_lost++;
    }
  }
  if (!relayed || !p.heard) {
    if (p.direct.empty()) return;
    direct_datagram();
    for (auto& d : p.direct) {
      send_direct_locked(d.addr, scratch_);
      d.bytes_sent += data.size();
      d.packets_sent++;
    }
  }
}

// A run of Data datagrams of one size (the last may be shorter) to one live
// path, in as few sends as segmentation offload allows. False when a
// datagram is too large to segment: the caller sends one by one.
bool Transport::send_run_locked(DirectPath& d, std::span<const std::uint8_t> data, std::size_t seg) {
  auto* s = d.addr.address().is_v4() ? (v4_ ? &*v4_ : nullptr) : (v6_ ? &*v6_ : nullptr);
  if (!s) return true;
  constexpr std::size_t kHead = 1 + kIdLen;
  const std::size_t wire_seg = seg + kHead;
  if (std::min(quic::kGsoSegments, quic::kGsoBytes / wire_seg) < 2) return false;
  scratch_.clear();
  std::size_t count = 0;
  for (std::size_t off = 0; off < data.size(); ++count) {
    auto piece = data.subspan(off, std::min(seg, data.size() - off));
    scratch_.push_back(kData);
    scratch_.insert(scratch_.end(), key_.public_key().begin(), key_.public_key().end());
    scratch_.insert(scratch_.end(), piece.begin(), piece.end());
    d.bytes_sent += piece.size();
    d.packets_sent++;
    off += piece.size();
  }
  runs_.clear();
  const auto size = [&](std::size_t k) { return k + 1 < count ? wire_seg : scratch_.size() - k * wire_seg; };
  for (std::size_t i = 0; i < count;) {
    const quic::DatagramRun r = quic::next_run(i, count, size);
    runs_.push_back({d.addr, std::span<const std::uint8_t>(scratch_).subspan(i * wire_seg, r.bytes), r.segment, 0, {}});
    i += r.count;
  }
  // A full buffer or no route loses that run on the wire; the next may go.
  for (std::size_t pos = 0; pos < runs_.size();) {
    pos += writer_.write(s->native_handle(), std::span<const quic::OutDatagram>(runs_).subspan(pos)).done + 1;
  }
  return true;
}

std::size_t Transport::send(std::span<const quic::OutDatagram> batch) {
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  if (closed_) return batch.size();
  for (auto& out : batch) {
    auto it = by_virt_.find(out.to);
    if (it == by_virt_.end()) continue;
    Peer& p = peers_.at(it->second);
    p.engine_sent = now;
    std::size_t seg = out.segment_size ? out.segment_size : out.data.size();
    if (writer_.offload() && seg < out.data.size()) {
      if (auto* d = best_live_locked(p, now)) {
        if (send_run_locked(*d, out.data, seg)) continue;
      }
    }
    for (std::size_t off = 0; off < out.data.size(); off += seg) {
      send_one_locked(p, out.data.subspan(off, std::min(seg, out.data.size() - off)), now);
    }
  }
  return batch.size();
}

constexpr std::size_t kInboxLimit = 8192;
// One source's share of the inbox: a peer flooding us fills its own share
// and loses its own datagrams, never those of the others.
constexpr std::uint32_t kInboxPerSource = 1024;

// Called with mu_ held. Datagrams gather in the inbox and reach the engine in
// one batch per turn of its loop, not one post per packet.
void Transport::deliver(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data,
                        const std::optional<asio::ip::address>& local) {
  if (!sink_ || inbox_.size() >= kInboxLimit) return;  // like a full socket buffer
  if (++inbox_per_source_[from] > kInboxPerSource) return;
  inbox_.push_back({from, local, std::vector<std::uint8_t>(data.begin(), data.end())});
  if (std::exchange(inbox_posted_, true)) return;
  asio::post(loop_, [self = shared_from_this()] {
    std::vector<Inbound> batch;
    quic::DatagramSink* sink;
    {
      std::lock_guard lk(self->mu_);
      self->inbox_posted_ = false;
      batch.swap(self->inbox_);
      self->inbox_per_source_.clear();
      sink = self->sink_;
    }
    if (!sink || batch.empty()) return;
    std::vector<quic::InDatagram> in(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      in[i].from = batch[i].from;
      in[i].local_ip = batch[i].local;
      in[i].data = batch[i].bytes;
    }
    sink->deliver(in);
  });
}

bool Transport::Bucket::take(Clock::time_point now, double rate, double burst) {
  if (at == Clock::time_point{}) {
    tokens = burst;
  } else {
    tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - at).count());
  }
  at = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

namespace {

constexpr std::uint32_t kQuicV1 = 1;
constexpr std::size_t kMinInitial = 1200;
// New sources: a client's first flight and its retransmissions, from many
// clients at once, pass; a stranger's stream of Initials costs little.
constexpr double kStrangerRate = 4, kStrangerBurst = 8;
constexpr double kAllStrangersRate = 500, kAllStrangersBurst = 1000;
constexpr std::size_t kMaxStrangers = 4096;

// A version 1 Initial a client may open a connection with (RFC 9000 17.2,
// 14.1): long header, Initial type, connection ids of valid lengths (the
// destination id at least 8 bytes), in a datagram of at least 1200 bytes.
bool opening_initial(std::span<const std::uint8_t> d) {
  if (d.size() < kMinInitial) return false;
  if ((d[0] & 0x80) == 0 || ((d[0] >> 4) & 0x03) != 0) return false;
  const std::uint32_t version = (std::uint32_t{d[1]} << 24) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 8) | d[4];
  if (version != kQuicV1) return false;
  const std::size_t dcid = d[5];
  if (dcid < 8 || dcid > 20) return false;
  const std::size_t scid = d[6 + dcid];
  return scid <= 20;
}

}  // namespace

bool Transport::admit_locked(const EndpointId& src, const Peer* p, std::span<const std::uint8_t> data,
                             Clock::time_point now) {
  // The engine asserts on an empty datagram (the UDP transport never hands
  // one on); whoever it claims to be from, it carries nothing.
  if (data.empty()) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (p && p->engine_sent != Clock::time_point{} && now - p->engine_sent < connected_for_) return true;
  bool ok = opening_initial(data);
  if (ok) {
    if (strangers_.size() >= kMaxStrangers) strangers_.clear();
    ok = strangers_[src].take(now, kStrangerRate, kStrangerBurst) &&
         all_strangers_.take(now, kAllStrangersRate, kAllStrangersBurst);
  }
  if (!ok) refused_.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

void Transport::on_relay_packets(const std::shared_ptr<RelayClient>& via, std::span<const RelayPacket> packets) {
  quic::DatagramSink* now_sink = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto now = Clock::now();
    // On the engine's loop the batch goes to the engine straight from the
    // relay client's buffer, without a copy or a post.
    const bool on_loop = sink_ && loop_exec_ && loop_exec_->running_in_this_thread();
    rx_now_.clear();
    Peer* p = nullptr;
    for (auto& pk : packets) {
      if (!p || p->id != pk.src) {
        auto it = peers_.find(pk.src);
        p = it == peers_.end() ? nullptr : &it->second;
      }
      if (pk.src == key_.public_key() || !admit_locked(pk.src, p, pk.data, now)) continue;
      if (!p) p = &peer_locked(pk.src);
      if (!p->relay) {
        p->relay = via;
        p->generation++;
        update_selection_locked(*p, now);
      }
      if (!p->first_contact) p->first_contact = RemoteTransport{via->url()};
      p->heard = true;
      if (on_loop) {
        quic::InDatagram in;
        in.from = p->virt;
        in.data = pk.data;
        rx_now_.push_back(in);
      } else {
        deliver(p->virt, pk.data, std::nullopt);
      }
    }
    if (on_loop && !rx_now_.empty()) now_sink = sink_;
  }
  // Outside the lock: the engine sends from within deliver(). It calls
  // close() on this loop only, so the sink stays valid meanwhile.
  if (now_sink) now_sink->deliver(rx_now_);
}

void Transport::receive_loop(asio::ip::udp::socket& s) {
  s.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), &s](std::error_code ec) {
    if (ec == asio::error::operation_aborted || !s.is_open()) return;
    if (!ec) self->drain_socket(s);
    self->receive_loop(s);
  });
}

// Reads what is queued (a bounded number per wake-up) with the address each
// datagram arrived at, which the socket bound to the wildcard address alone
// cannot tell.
void Transport::drain_socket(asio::ip::udp::socket& s) {
  RecvBuf& rb = (&s == (v4_ ? &*v4_ : nullptr)) ? rb4_ : rb6_;
  // Data datagrams stay where they were read until the batch goes to the
  // engine: when the buffer has no room for another, and at the end.
  std::size_t used = 0;
  auto flush = [&] {
    quic::DatagramSink* sink;
    {
      std::lock_guard lk(mu_);
      sink = sink_;
    }
    // Outside the lock: the engine sends from within deliver(). It calls
    // close() on this loop only, so the sink stays valid meanwhile.
    if (sink && !rx_direct_.empty()) sink->deliver(rx_direct_);
    rx_direct_.clear();
    used = 0;
  };
  for (int i = 0; i < 256; ++i) {
    if (rb.bytes.size() - used < kMaxDatagram) flush();
    sockaddr_storage from{};
    iovec iov{rb.bytes.data() + used, kMaxDatagram};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s.native_handle(), &m, MSG_DONTWAIT);
    if (n < 0) break;  // drained, or an error the next wake-up sees again
    if (m.msg_flags & MSG_TRUNC) continue;
    asio::ip::udp::endpoint src;
    if (m.msg_namelen > src.capacity()) continue;
    std::memcpy(src.data(), &from, m.msg_namelen);
    src.resize(m.msg_namelen);
    auto [seg, local] = quic::read_received_meta(m, static_cast<std::size_t>(n));
    bool held = false;
    const std::span<const std::uint8_t> run{rb.bytes.data() + used, static_cast<std::size_t>(n)};
    for (std::size_t off = 0; off < run.size(); off += seg) {
      held = on_datagram(src, run.subspan(off, std::min(seg, run.size() - off)), local) || held;
    }
    if (held) used += run.size();
  }
  flush();
}

bool Transport::on_datagram(const asio::ip::udp::endpoint& from0, std::span<const std::uint8_t> d,
                            const std::optional<asio::ip::address>& local) {
  if (d.size() < 1 + kIdLen) return false;
  auto from = unmapped(from0);
  EndpointId src;
  std::memcpy(src.data(), d.data() + 1, kIdLen);
  auto now = Clock::now();
  switch (d[0]) {
    case kData: {
      std::lock_guard lk(mu_);
      if (closed_ || src == key_.public_key()) return false;
      auto known = peers_.find(src);
      if (!admit_locked(src, known == peers_.end() ? nullptr : &known->second, d.subspan(1 + kIdLen), now)) return false;
      Peer& p = peer_locked(src);
      add_direct_locked(p, from);
      if (!p.first_contact) p.first_contact = RemoteTransport{from};
      update_selection_locked(p, now);
      p.heard = true;
      if (!sink_) return false;
      quic::InDatagram in;
      in.from = p.virt;
      in.local_ip = local;
      in.data = d.subspan(1 + kIdLen);
      rx_direct_.push_back(in);
      return true;
    }
    case kProbe: {
      if (d.size() != 1 + 2 * kIdLen + 8) return false;
      if (std::memcmp(d.data() + 1 + kIdLen, key_.public_key().data(), kIdLen) != 0) return false;
      {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        if (now - pong_window_ > std::chrono::seconds(1)) {
          pong_window_ = now;
          pongs_in_window_ = 0;
        }
        if (++pongs_in_window_ > 200) return false;
        auto it = peers_.find(src);
        if (it != peers_.end()) add_direct_locked(it->second, from);
      }
      auto nonce = d.subspan(1 + 2 * kIdLen, 8);
      auto sig = key_.sign(pong_message(nonce, src, key_.public_key()));
      if (!sig) return false;
      std::vector<std::uint8_t> pong;
      pong.push_back(kPong);
      pong.insert(pong.end(), key_.public_key().begin(), key_.public_key().end());
      pong.insert(pong.end(), nonce.begin(), nonce.end());
      pong.insert(pong.end(), sig->begin(), sig->end());
      std::lock_guard lk(mu_);
      send_direct_locked(from, pong);
      return false;
    }
    case kPong: {
      if (d.size() != 1 + kIdLen + 8 + 64) return false;
      auto nonce = d.subspan(1 + kIdLen, 8);
      std::uint64_t n = 0;
      std::memcpy(&n, nonce.data(), 8);
      {
        std::lock_guard lk(mu_);
        auto it = peers_.find(src);
        if (it == peers_.end()) return false;
        bool known = false;
        for (auto& path : it->second.direct) {
          for (auto& pr : path.probes) known = known || pr.first == n;
        }
        if (!known) return false;
      }
      if (!identity::verify_ed25519(src, pong_message(nonce, key_.public_key(), src), d.subspan(1 + kIdLen + 8))) {
        return false;
      }
      std::lock_guard lk(mu_);
      auto it = peers_.find(src);
      if (it == peers_.end()) return false;
      for (auto& path : it->second.direct) {
        auto pr = std::find_if(path.probes.begin(), path.probes.end(), [&](auto& x) { return x.first == n; });
        if (pr == path.probes.end()) continue;
        // The pong may come from another address than probed (NAT); the
        // probed address is what it proves reachable.
        path.rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - pr->second);
        path.last_pong = now;
        path.probes.erase(pr);
        break;
      }
      update_selection_locked(it->second, now);
      return false;
    }
    default:
      return false;
  }
}

void Transport::probe_tick() {
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    std::vector<std::uint8_t> probe;
    for (auto& [id, p] : peers_) {
      for (auto& d : p.direct) {
        // Probes unanswered for the live period count as lost.
        auto old = std::remove_if(d.probes.begin(), d.probes.end(), [&](auto& x) { return now - x.second > kPathLiveFor; });
        d.probes_lost += static_cast<std::uint64_t>(d.probes.end() - old);
        d.probes.erase(old, d.probes.end());
        std::uint64_t n = 0;
        identity::system_random().fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&n), 8));
        d.probes.emplace_back(n, now);
        probe.clear();
        probe.push_back(kProbe);
        probe.insert(probe.end(), key_.public_key().begin(), key_.public_key().end());
        probe.insert(probe.end(), id.begin(), id.end());
        auto* nb = reinterpret_cast<const std::uint8_t*>(&n);
        probe.insert(probe.end(), nb, nb + 8);
        send_direct_locked(d.addr, probe);
      }
      update_selection_locked(p, now);
    }
  }
  probe_timer_.expires_after(kProbeInterval);
  probe_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->probe_tick();
  });
}

}  // namespace tervin::vantel::detail
