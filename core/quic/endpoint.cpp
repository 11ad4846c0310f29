#include "quic/endpoint.h"

#include <linux/filter.h>
#include <unistd.h>

#include <gnutls/crypto.h>

#include <cerrno>
#include <cstring>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "async/runtime.h"
#include "quic/engine.h"
#include "wan/address_rules.h"

namespace tervin::quic {
namespace detail {
namespace {

constexpr std::size_t kMaxPendingAttempts = 64;
constexpr std::size_t kMaxHeldInitials = 8;

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool SockAddr::operator==(const SockAddr& o) const {
  if (len != o.len || ss.ss_family != o.ss.ss_family) return false;
  if (ss.ss_family == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(&ss);
    auto b = reinterpret_cast<const sockaddr_in*>(&o.ss);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  auto a = reinterpret_cast<const sockaddr_in6*>(&ss);
  auto b = reinterpret_cast<const sockaddr_in6*>(&o.ss);
  return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
}

asio::ip::udp::endpoint SockAddr::raw_endpoint() const {
  asio::ip::udp::endpoint ep;
  if (len == 0) return ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

asio::ip::udp::endpoint SockAddr::endpoint() const {
  asio::ip::udp::endpoint ep;
  if (len == 0) return ep;
  std::memcpy(ep.data(), &ss, len);
  return asio::ip::udp::endpoint(wan::unmapped(ep.address()), ep.port());
}

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
  SockAddr s;
  s.len = static_cast<socklen_t>(ep.size());
  std::memcpy(&s.ss, ep.data(), ep.size());
  return s;
}

// Incoming addresses on an IPv6 socket are IPv4-mapped; keep one form per path.
static SockAddr to_socket_family(const SockAddr& a, bool v6) {
  if (!v6 || a.ss.ss_family == AF_INET6) return a;
  auto in = reinterpret_cast<const sockaddr_in*>(&a.ss);
  SockAddr m;
  auto out = reinterpret_cast<sockaddr_in6*>(&m.ss);
  out->sin6_family = AF_INET6;
  out->sin6_port = in->sin_port;
  out->sin6_addr.s6_addr[10] = 0xff;
  out->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&out->sin6_addr.s6_addr[12], &in->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

Shard::Shard(EndpointCore* e, unsigned i, Loop l, std::shared_ptr<DatagramTransport> t)
    : ep(e), index(i), loop(l), transport(std::move(t)) {
  udp = dynamic_cast<UdpTransport*>(transport.get());
}

void Shard::deliver(std::span<const InDatagram> batch) { ep->deliver(*this, batch); }
void Shard::writable() { ep->flush_backlog(*this); }

unsigned shard_modulus() { return std::clamp(async::loop_count(), 1u, static_cast<unsigned>(kMaxShards)); }

EndpointCore::EndpointCore(std::shared_ptr<DatagramTransport> t, EndpointOptions o, bool can_shard)
    : loop(async::next_loop()), transport(std::move(t)), shardable(can_shard), opts(std::move(o)) {
  udp = dynamic_cast<UdpTransport*>(transport.get());
  local = SockAddr::from(transport->local_endpoint());
  v6 = local.ss.ss_family == AF_INET6;
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret, sizeof reset_secret);
  server_cfg = opts.server;
  default_client = opts.default_client;
  shards.reserve(kMaxShards);
  shards.push_back(std::make_unique<Shard>(this, 0, loop, transport));
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() {
  // The sink outlives the transport's calls: the transport is closed on the
  // loop (shutdown_socket) before the last reference can go.
  asio::dispatch(loop, [self = shared_from_this()] { self->transport->start(self->loop, self->shards[0].get()); });
}

void EndpointCore::new_cid(std::uint8_t* cid, std::size_t len, const Shard* shard) const {
  gnutls_rnd(GNUTLS_RND_RANDOM, cid, len);
  unsigned mod = shard_modulus();
  unsigned idx = shard ? shard->index : 0;
  cid[0] = static_cast<std::uint8_t>((cid[0] % (256 / mod)) * mod + idx);
}

namespace {

// Live connections per runtime loop, over every endpoint of the process. A
// new connection of a sharded endpoint goes where the fewest run, so the two
// ends of an in-process pair, or busy connections of two endpoints, do not
// share one thread while another loop idles.
std::array<std::atomic<int>, kMaxShards> g_loop_conns{};

std::atomic<int>* loop_conns(const Loop& l) {
  int i = async::loop_index(l);
  return (i >= 0 && i < static_cast<int>(kMaxShards)) ? &g_loop_conns[static_cast<std::size_t>(i)] : nullptr;
}

// The loop given the latest connection: among equally busy loops the next
// goes elsewhere, so the two ends of a pair made one after the other in
// one process part even when every loop runs as many.
std::atomic<int> g_last_placed{-1};

// Ordered by load, then the latest placement last.
std::pair<int, bool> loop_load(const Loop& l) {
  const auto* n = loop_conns(l);
  if (!n) return {0, false};
  return {n->load(std::memory_order_relaxed), async::loop_index(l) == g_last_placed.load(std::memory_order_relaxed)};
}

}  // namespace

void loop_connection_added(const Loop& l) {
  if (auto* n = loop_conns(l)) n->fetch_add(1, std::memory_order_relaxed);
  g_last_placed.store(async::loop_index(l), std::memory_order_relaxed);
}

void loop_connection_gone(const Loop& l) {
  if (auto* n = loop_conns(l)) n->fetch_sub(1, std::memory_order_relaxed);
}

Loop EndpointCore::place_connection(Shard*& shard) {
  std::lock_guard lk(mu);
  Loop l = pick_loop_locked(shard);
  loop_connection_added(l);
  return l;
}

Loop EndpointCore::pick_loop_locked(Shard*& shard) {
  if (!shardable) {
    shard = shards[0].get();
    if (!udp) return loop;
    for (ConnCore* c : conns) {
      if (!c->winding_down.load(std::memory_order_relaxed) && c->loop == loop) return async::next_loop();
    }
    return loop;
  }
  std::vector<std::size_t> live(shards.size());
  for (ConnCore* c : conns) {
    if (c->shard && !c->winding_down.load(std::memory_order_relaxed)) live[c->shard->index]++;
  }
  // The shard whose loop runs the fewest connections of the process, then
  // of this endpoint; a socket on a quieter free loop when there is one.
  auto key = [&](std::size_t i) { return std::make_pair(loop_load(shards[i]->loop), live[i]); };
  std::size_t best = 0;
  for (std::size_t i = 1; i < shards.size(); ++i) {
    if (key(i) < key(best)) best = i;
  }
  shard = shards[best].get();
  auto [load, here] = key(best);
  if ((load.first > 0 || load.second || here > 0) && !closed && !handle_gone && !socket_closed) {
    // Spread this endpoint's own connections at no more load; others' only
    // for less.
    if (Shard* s = add_shard_locked(load, here > 0)) shard = s;
  }
  return shard->loop;
}

Shard* EndpointCore::add_shard_locked(std::pair<int, bool> than, bool or_as_busy) {
  if (shards.size() >= shard_modulus() || shards.size() >= async::loop_count()) return nullptr;
  // The quietest loop no shard of this endpoint runs on yet, never the
  // caller's own (it may block on what it starts there); ties in the
  // runtime's turn, so endpoints do not crowd the same loops first.
  std::optional<Loop> free;
  auto free_load = than;
  unsigned n = async::loop_count();
  auto start = static_cast<unsigned>(std::max(0, async::loop_index(async::next_loop())));
  for (unsigned k = 0; k < n; ++k) {
    Loop l = async::loop_at((start + k) % n);
    if (l.running_in_this_thread()) continue;
    if (std::any_of(shards.begin(), shards.end(), [&](const auto& s) { return s->loop == l; })) continue;
    if (auto ld = loop_load(l); ld < free_load || (!free && or_as_busy && ld == free_load)) {
      free = l;
      free_load = ld;
    }
  }
  if (!free) return nullptr;
  auto ep_addr = transport->local_endpoint();
  int fd = ::socket(ep_addr.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(fd, ep_addr.data(), static_cast<socklen_t>(ep_addr.size())) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::error_code ec;
  asio::ip::udp::socket sock(async::runtime());
  sock.assign(ep_addr.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  auto t = UdpTransport::adopt(std::move(sock));
  if (!t) return nullptr;
  auto idx = static_cast<unsigned>(shards.size());
  shards.push_back(std::make_unique<Shard>(this, idx, *free, std::move(*t)));
  Shard* s = shards.back().get();
  asio::dispatch(s->loop, [self = shared_from_this(), s] { s->transport->start(s->loop, s); });
  return s;
}

void EndpointCore::stateless_reset_token(std::uint8_t* out, const std::uint8_t* cid, std::size_t len) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, len);
  ngtcp2_crypto_generate_stateless_reset_token(out, reset_secret, sizeof reset_secret, &c);
}

void EndpointCore::deliver(Shard& shard, std::span<const InDatagram> batch) {
  std::vector<std::shared_ptr<ConnCore>> touched;
  {
    std::lock_guard lk(mu);
    if (socket_closed) return;
  }
  shard.rx_direct.clear();
  shard.rx_from.clear();
  for (auto& d : batch) {
    auto from = to_socket_family(SockAddr::from(d.from), v6);
    handle_datagram(shard, d.data.data(), d.data.size(), from, d.local_ip, touched);
  }
  shard.rx_last_conn.reset();
  for (auto& c : touched) {
    // A connection on this loop runs its packets now; handshake packets are
    // few and latency-bound, so they run here whatever loop owns the
    // connection (its state is under its mutex).
    if (c->loop == shard.loop) {
      c->process_direct(shard.rx_direct);
    } else if (c->handshaking.load(std::memory_order_relaxed)) {
      c->process_rx();
    } else {
      c->schedule_rx();
    }
  }
}

void EndpointCore::handle_datagram(Shard& shard, const std::uint8_t* data, std::size_t len, const SockAddr& from,
                                   const std::optional<asio::ip::address>& local_ip,
                                   std::vector<std::shared_ptr<ConnCore>>& touched) {
  if (opts.drop && opts.drop(Direction::Receive, {data, len})) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram large enough to be an Initial earns an answer, so the
    // reply never amplifies.
    if (!server_cfg || len < kMaxUdpPayload) return;
    std::uint8_t out[256];
    std::uint8_t unused;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) send_one(from, out, static_cast<std::size_t>(n), local_ip, &shard);
    return;
  }
  if (rv != 0) {
    // The fixed bit cannot tell QUIC from other traffic (peers grease it);
    // only a packet that decodes and routes is QUIC.
    if (opts.on_foreign) opts.on_foreign(from.endpoint(), {data, len});
    return;
  }
  CidKey key = cid_key(vc.dcid, vc.dcidlen);
  bool long_header = (data[0] & 0x80) != 0;
  std::shared_ptr<ConnCore> conn;
  // The short packets of one delivery mostly go to one connection: its id
  // is looked up once for them.
  const bool routed = !long_header && shard.rx_last_conn && shard.rx_last_key == key;
  if (routed) conn = shard.rx_last_conn;
  if (!routed) {
    std::lock_guard lk(mu);
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      conn = it->second;
      if (!long_header) {
        shard.rx_last_key = key;
        shard.rx_last_conn = conn;
      }
    } else if (long_header) {
      if (auto p = pending.find(key); p != pending.end()) {
        if (p->second->packets.size() < kMaxHeldInitials) p->second->packets.emplace_back(data, data + len);
        return;
      }
      if (refused.count(key)) {
        auto inc = std::make_shared<IncomingCore>();
        inc->packets.emplace_back(data, data + len);
        inc->remote = from;
        refuse_incoming(*inc);
        return;
      }
      if (!server_cfg || closed || handle_gone) return;
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, len) != 0) return;
      std::uint8_t retry_out[kMaxUdpPayload];
      auto gate = retry.decide(hd, from, handshakes_locked() >= opts.handshake_slots, now_ts(), retry_out);
      if (gate.verdict == RetryGate::Verdict::SendRetry) {
        send_one(from, retry_out, gate.retry_len, local_ip);
        return;
      }
      if (gate.verdict == RetryGate::Verdict::Refuse) {
        auto n = ngtcp2_crypto_write_connection_close(retry_out, sizeof retry_out, hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_INVALID_TOKEN, nullptr, 0);
        if (n > 0) send_one(from, retry_out, static_cast<std::size_t>(n), local_ip);
        return;
      }
      auto inc = std::make_shared<IncomingCore>();
      inc->original_dcid = gate.original_dcid;
      inc->ep = shared_from_this();
      inc->dcid.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
      inc->remote = from;
      inc->local_ip = local_ip;
      inc->packets.emplace_back(data, data + len);
      if (accept_queue.size() >= kMaxPendingAttempts) {
        refuse_incoming(*inc);
        return;
      }
      pending[key] = inc;
      accept_queue.push_back(inc);
      accept_waiters.notify_all();
      return;
    } else {
      // A short packet for an unknown id may be the peer's stateless reset
      // (its id is random): let the connection on that path check the token.
      for (ConnCore* c : conns) {
        if (c->first_remote == from) {
          conn = c->shared_from_this();
          break;
        }
      }
      if (!conn) {
        // Our reset must be shorter than what triggered it, so two endpoints
        // can never bounce resets forever.
        if (len <= 41) return;
        std::size_t out_len = std::min<std::size_t>(len - 1, 64);
        std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
        stateless_reset_token(token, vc.dcid, vc.dcidlen);
        std::uint8_t rnd[64];
        gnutls_rnd(GNUTLS_RND_NONCE, rnd, sizeof rnd);
        std::uint8_t out[64];
        auto n = ngtcp2_pkt_write_stateless_reset(out, out_len, token, rnd, out_len - 1 - sizeof token);
        if (n > 0) send_one(from, out, static_cast<std::size_t>(n), local_ip, &shard);
        return;
      }
    }
  }
  if (conn->loop == shard.loop) {
    // Read in place during this delivery: no copy into the inbox.
    if (shard.rx_from.empty() || !(shard.rx_from.back() == from)) shard.rx_from.push_back(from);
    shard.rx_direct.push_back({conn.get(), data, len, &shard.rx_from.back(), &local_ip});
  } else {
    conn->enqueue(data, len, from, local_ip);
  }
  if (touched.empty() || touched.back() != conn) {
    if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
  }
}

std::size_t EndpointCore::handshakes_locked() const {
  std::size_t n = pending.size();
  for (const ConnCore* c : conns) {
    if (c->server && c->handshaking.load(std::memory_order_relaxed)) ++n;
  }
  return n;
}

void EndpointCore::send_one(const SockAddr& to, const std::uint8_t* buf, std::size_t len,
                            const std::optional<asio::ip::address>& source, Shard* via) {
  std::vector<std::size_t> sizes{len};
  send_packets(to, buf, sizes, source, via);
}

void EndpointCore::send_packets(const SockAddr& to_in, const std::uint8_t* buf, const std::vector<std::size_t>& sizes_in,
                                const std::optional<asio::ip::address>& source, Shard* via) {
  Shard& shard = via ? *via : *shards[0];
  auto to = to_socket_family(to_in, v6).raw_endpoint();
  const std::vector<std::size_t>* sizes_p = &sizes_in;
  std::vector<std::uint8_t> kept;
  std::vector<std::size_t> kept_sizes;
  if (opts.drop) {
    // Test hook: datagrams it drops are lost on the wire (already counted as
    // sent). The rest is copied only once one is dropped.
    std::size_t o = 0;
    bool dropped = false;
    for (std::size_t i = 0; i < sizes_in.size(); o += sizes_in[i], ++i) {
      const std::size_t n = sizes_in[i];
      if (opts.drop(Direction::Send, {buf + o, n})) {
        if (!dropped) {
          kept.assign(buf, buf + o);
          kept_sizes.assign(sizes_in.begin(), sizes_in.begin() + static_cast<std::ptrdiff_t>(i));
          dropped = true;
        }
      } else if (dropped) {
        kept.insert(kept.end(), buf + o, buf + o + n);
        kept_sizes.push_back(n);
      }
    }
    if (dropped) {
      buf = kept.data();
      sizes_p = &kept_sizes;
    }
  }
  const auto& sizes = *sizes_p;
  if (sizes.empty()) return;
  // Runs of equal datagrams (only the last may be shorter) for segmentation
  // offload. The list is kept per thread: a fresh one per send, freed next to
  // the engine's churn of per-packet records, made the allocator trim and
  // refault its heap (a madvise per flush).
  thread_local std::vector<OutDatagram> batch;
  batch.clear();
  for (std::size_t off = 0, i = 0; i < sizes.size();) {
    const DatagramRun r = next_run(i, sizes.size(), [&](std::size_t k) { return sizes[k]; });
    batch.push_back({to, {buf + off, r.bytes}, r.segment, 0, source});
    off += r.bytes;
    i += r.count;
  }
  if (shard.udp || shard.loop.running_in_this_thread()) {
    transmit(shard, batch);
    return;
  }
  // Off the loop (a close or refusal from an application thread): the bytes
  // go to the loop with the job.
  std::vector<HeldDatagram> held;
  for (auto& d : batch) held.push_back({d.to, std::vector<std::uint8_t>(d.data.begin(), d.data.end()), d.segment_size, d.local_ip});
  asio::post(shard.loop, [self = shared_from_this(), s = &shard, held = std::move(held)]() mutable {
    {
      std::lock_guard lk(self->mu);
      if (self->socket_closed) return;
    }
    std::lock_guard lk(s->tx_mu);
    for (auto& h : held) {
      s->backlog_bytes += h.bytes.size();
      s->backlog.push_back(std::move(h));
    }
    self->flush_backlog_locked(*s);
  });
}

void EndpointCore::transmit(Shard& shard, std::span<const OutDatagram> batch) {
  std::lock_guard lk(shard.tx_mu);
  auto& backlog = shard.backlog;
  auto& backlog_bytes = shard.backlog_bytes;
  flush_backlog_locked(shard);
  if (backlog.empty()) {
    std::size_t taken = shard.transport->send(batch);
    if (taken == batch.size()) return;
    batch = batch.subspan(taken);
  }
  // Keep order behind what is already waiting; beyond a few megabytes the
  // datagrams are lost as on a full link.
  constexpr std::size_t kMaxBacklog = 8u << 20;
  for (auto& d : batch) {
    if (backlog_bytes + d.data.size() > kMaxBacklog) break;
    backlog.push_back({d.to, std::vector<std::uint8_t>(d.data.begin(), d.data.end()), d.segment_size, d.local_ip});
    backlog_bytes += d.data.size();
  }
}

void EndpointCore::flush_backlog(Shard& shard) {
  std::lock_guard lk(shard.tx_mu);
  flush_backlog_locked(shard);
}

void EndpointCore::flush_backlog_locked(Shard& shard) {
  while (!shard.backlog.empty()) {
    auto& h = shard.backlog.front();
    OutDatagram d{h.to, h.bytes, h.segment_size, 0, h.local_ip};
    if (shard.transport->send({&d, 1}) == 0) return;
    shard.backlog_bytes -= h.bytes.size();
    shard.backlog.pop_front();
  }
}

void EndpointCore::register_cid(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<ConnCore>& c) {
  std::lock_guard lk(mu);
  by_cid[cid_key(cid, len)] = c;
}

void EndpointCore::unregister_cid(const std::uint8_t* cid, std::size_t len) {
  std::lock_guard lk(mu);
  by_cid.erase(cid_key(cid, len));
}

void EndpointCore::remove_connection(ConnCore* c) {
  std::lock_guard lk(mu);
  for (auto& s : c->scids) by_cid.erase(cid_key(s.data(), s.size()));
  conns.erase(c);
  if (conns.empty()) idle_waiters.notify_all();
  maybe_shutdown_locked();
}

void EndpointCore::maybe_shutdown_locked() {
  if (!conns.empty() || socket_closed) return;
  if (!(closed || handle_gone)) return;
  socket_closed = true;
  for (auto& sp : shards) {
    asio::post(sp->loop, [self = shared_from_this(), s = sp.get()] {
      std::lock_guard lk(s->tx_mu);
      s->backlog.clear();
      s->transport->close();
    });
  }
}

void EndpointCore::refuse_incoming(IncomingCore& inc, std::string_view reason) {
  // Called with mu held.
  if (inc.packets.empty()) return;
  auto& p = inc.packets.front();
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, p.data(), p.size()) != 0) return;
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED,
                                                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) send_one(inc.remote, out, static_cast<std::size_t>(n), inc.local_ip);
  auto key = cid_key(hd.dcid.data, hd.dcid.datalen);
  pending.erase(key);
  if (refused.size() > 4096) refused.clear();
  refused[key] = now_ts();
}

EndpointToken::~EndpointToken() {
  std::vector<std::shared_ptr<IncomingCore>> drop;
  {
    std::lock_guard lk(core->mu);
    core->handle_gone = true;
    for (auto& inc : core->accept_queue) drop.push_back(inc);
    core->accept_queue.clear();
    core->accept_waiters.notify_all();
    for (auto& inc : drop) core->refuse_incoming(*inc);
    core->maybe_shutdown_locked();
  }
}

}  // namespace detail

using detail::EndpointCore;
using detail::IncomingCore;

Result<Endpoint> Endpoint::from_transport(std::shared_ptr<DatagramTransport> transport, EndpointOptions options) {
  if (!transport) return CoreError::io("no transport");
  auto core = std::make_shared<EndpointCore>(std::move(transport), std::move(options));
  core->start();
  return Endpoint(std::make_shared<detail::EndpointToken>(std::move(core)));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointToken> t) : token_(std::move(t)), core_(token_->core.get()) {}

namespace {

// Binds `addr` as the first socket of a reuseport group whose datagrams the
// kernel steers by the first byte of their destination connection id
// (long header: byte 6, short header: byte 1) modulo `mod`; an index with no
// socket falls back to the kernel's hash. The port is first taken by a plain
// socket so an address in use still fails as EADDRINUSE and no other socket
// of ours joins a group by accident. -1 with errno when the address cannot
// be bound; -2 when the group cannot be made (bind a plain socket instead).
int bind_steered(asio::ip::udp::endpoint& addr, unsigned mod) {
  int family = addr.address().is_v6() ? AF_INET6 : AF_INET;
  int probe = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return -1;
  if (::bind(probe, addr.data(), static_cast<socklen_t>(addr.size())) != 0) {
    int e = errno;
    ::close(probe);
    errno = e;
    return -1;
  }
  asio::ip::udp::endpoint bound = addr;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  ::getsockname(probe, bound.data(), &len);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(probe);
    return -2;
  }
  ::close(probe);
  if (::bind(fd, bound.data(), len) != 0) {  // taken in between by someone else
    ::close(fd);
    return -2;
  }
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, mod),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
    // Without steering more sockets would only scatter the datagrams; this
    // one alone still serves (the port is ours and the group holds only it).
    ::close(fd);
    return -2;
  }
  addr = bound;
  return fd;
}

}  // namespace

Result<Endpoint> Endpoint::bind(const asio::ip::udp::endpoint& addr_in, EndpointOptions options) {
  auto addr = addr_in;
  bool steered = false;
  int fd = -1;
  if (async::loop_count() > 1) {
    fd = bind_steered(addr, detail::shard_modulus());
    if (fd == -1) return CoreError::io_errno(errno);
    steered = fd >= 0;
    if (!steered) addr = addr_in;
  }
  if (!steered) {
    fd = ::socket(addr.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return CoreError::io_errno(errno);
    if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) {
      int e = errno;
      ::close(fd);
      return CoreError::io_errno(e);
    }
  }
  std::error_code ec;
  asio::ip::udp::socket sock(async::runtime());
  sock.assign(addr.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return CoreError::io(ec.message());
  }
  auto t = UdpTransport::adopt(std::move(sock));
  if (!t) return std::move(t).error();
  auto core = std::make_shared<EndpointCore>(std::move(*t), std::move(options), steered);
  core->start();
  return Endpoint(std::make_shared<detail::EndpointToken>(std::move(core)));
}

Result<Endpoint> Endpoint::from_socket(asio::ip::udp::socket socket, EndpointOptions options) {
  if (!socket.is_open()) return CoreError::io("socket is not open");
  std::error_code ec;
  auto proto = socket.local_endpoint(ec).protocol();
  if (ec) return CoreError::io(ec.message());
  // The runtime's context drives the socket whatever context it came from.
  int fd = socket.release(ec);
  if (ec) return CoreError::io(ec.message());
  asio::ip::udp::socket sock(async::runtime());
  sock.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return CoreError::io(ec.message());
  }
  auto t = UdpTransport::adopt(std::move(sock));
  if (!t) return std::move(t).error();
  return from_transport(std::move(*t), std::move(options));
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return core_->local.endpoint(); }

void Endpoint::set_default_client_config(ClientConfigPtr config) {
  std::lock_guard lk(core_->mu);
  core_->default_client = std::move(config);
}

bool Endpoint::is_closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

std::size_t Endpoint::connection_count() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

asio::awaitable<void> Endpoint::wait_idle() const {
  auto keep = token_;
  co_await core_->idle_waiters.wait(core_->mu, [&] { return core_->conns.empty(); });
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::vector<std::shared_ptr<detail::ConnCore>> all;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    for (auto* c : core_->conns) all.push_back(c->shared_from_this());
    for (auto& inc : core_->accept_queue) core_->refuse_incoming(*inc);
    core_->accept_queue.clear();
    core_->accept_waiters.notify_all();
    core_->maybe_shutdown_locked();
  }
  for (auto& c : all) c->close_app(code, reason, CloseReason::Kind::LocallyClosed);
}

Result<void> Endpoint::send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  if (core_->udp) return core_->udp->send_raw(to, bytes);
  core_->send_one(detail::SockAddr::from(to), bytes.data(), bytes.size());
  return ok();
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto keep = token_;
  auto* c = core_;
  for (;;) {
    co_await c->accept_waiters.wait(c->mu, [&] { return !c->accept_queue.empty() || c->closed || !c->server_cfg; });
    std::lock_guard lk(c->mu);
    if (c->closed || !c->server_cfg) co_return std::nullopt;
    if (c->accept_queue.empty()) continue;
    auto inc = c->accept_queue.front();
    c->accept_queue.pop_front();
    co_return Incoming(std::move(inc));
  }
}

asio::awaitable<Result<Connection>> Endpoint::connect(const asio::ip::udp::endpoint& target,
                                                      std::string_view server_name, ClientConfigPtr config) {
  auto keep = token_;
  auto* ep = core_;
  {
    std::lock_guard lk(ep->mu);
    if (ep->closed) co_return CoreError::quic_connect("endpoint stopping");
    if (!config) config = ep->default_client;
  }
  if (!config) co_return CoreError::quic_connect("no default client config");
  if (!ep->v6 && target.address().is_v6()) co_return CoreError::quic_connect("invalid remote address: " + target.address().to_string());
  if (target.port() == 0) co_return CoreError::quic_connect("invalid remote address: port 0");
  auto core = std::make_shared<detail::ConnCore>(ep->shared_from_this(), false);
  auto remote = detail::to_socket_family(detail::SockAddr::from(target), ep->v6);
  if (auto r = core->init_client(remote, config, server_name); !r) co_return CoreError::quic_connect(r.error().cause());
  auto token = std::make_shared<detail::ConnToken>(core);
  {
    // The first flight leaves from this thread, without a wake-up of the loop.
    std::lock_guard lk(core->mu);
    core->flush_locked();
  }
  co_await core->state_waiters.wait(core->mu, [&] { return core->state != detail::ConnState::Handshaking; });
  std::lock_guard lk(core->mu);
  if (core->state != detail::ConnState::Open) {
    co_return CoreError::quic_connection(core->close_reason ? core->close_reason->display() : "closed");
  }
  co_return Connection(std::move(token));
}

Incoming::Incoming(std::shared_ptr<IncomingCore> c) : core_(std::move(c)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    ignore();
    core_ = std::move(o.core_);
  }
  return *this;
}
Incoming::~Incoming() { ignore(); }

asio::ip::udp::endpoint Incoming::remote_address() const { return core_->remote.endpoint(); }
std::optional<asio::ip::address> Incoming::local_ip() const { return core_->local_ip; }

void Incoming::ignore() {
  if (!core_) return;
  auto ep = core_->ep;
  std::lock_guard lk(ep->mu);
  if (!core_->decided) {
    core_->decided = true;
    ep->pending.erase(detail::cid_key(core_->dcid));
  }
}

void Incoming::refuse(std::string_view reason) {
  if (!core_) return;
  auto ep = core_->ep;
  std::lock_guard lk(ep->mu);
  if (core_->decided) return;
  core_->decided = true;
  ep->refuse_incoming(*core_, reason);
}

asio::awaitable<Result<Connection>> Incoming::accept() {
  if (!core_) co_return CoreError::quic_connection("attempt already decided");
  auto inc = core_;
  auto ep = inc->ep;
  ServerConfigPtr cfg;
  std::vector<std::vector<std::uint8_t>> packets;
  {
    std::lock_guard lk(ep->mu);
    if (inc->decided) co_return CoreError::quic_connection("attempt already decided");
    inc->decided = true;
    // The attempt stays in `pending` until its ids route to the new
    // connection, so a repeated Initial cannot start a second attempt.
    if (ep->closed) {
      ep->pending.erase(detail::cid_key(inc->dcid));
      co_return CoreError::quic_connection("endpoint stopping");
    }
    cfg = ep->server_cfg;
    packets = std::move(inc->packets);
  }
  ngtcp2_pkt_hd hd;
  if (packets.empty() || ngtcp2_accept(&hd, packets.front().data(), packets.front().size()) != 0) {
    std::lock_guard lk(ep->mu);
    ep->pending.erase(detail::cid_key(inc->dcid));
    co_return CoreError::quic_connection("invalid initial packet");
  }
  auto core = std::make_shared<detail::ConnCore>(ep, true);
  core->local_ip = inc->local_ip;
  auto r = core->init_server(hd, inc->remote, cfg, inc->original_dcid);
  {
    std::lock_guard lk(ep->mu);
    ep->pending.erase(detail::cid_key(inc->dcid));
  }
  if (!r) co_return CoreError::quic_connection(r.error().cause());
  auto token = std::make_shared<detail::ConnToken>(core);
  for (auto& p : packets) core->enqueue(p.data(), p.size(), inc->remote, inc->local_ip);
  // Answered from this thread: the reply leaves without a wake-up of the loop.
  core->process_rx();
  co_await core->state_waiters.wait(core->mu, [&] { return core->state != detail::ConnState::Handshaking; });
  std::lock_guard lk(core->mu);
  if (core->state != detail::ConnState::Open) {
    co_return CoreError::quic_connection(core->close_reason ? core->close_reason->display() : "closed");
  }
  co_return Connection(std::move(token));
}

}  // namespace tervin::quic
