#include "quic/endpoint.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <gnutls/crypto.h>

#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "quic/engine.h"

namespace tervin::quic {
namespace detail {
namespace {

constexpr std::size_t kRecvBatch = 8;
constexpr std::size_t kRecvBufSize = 65536;
constexpr std::size_t kMaxPendingAttempts = 64;
constexpr std::size_t kMaxHeldInitials = 8;

std::string cid_key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

void set_int_opt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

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

std::optional<asio::ip::address> unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return a;
}

asio::ip::udp::endpoint SockAddr::endpoint() const {
  asio::ip::udp::endpoint ep;
  if (len == 0) return ep;
  std::memcpy(ep.data(), &ss, len);
  return asio::ip::udp::endpoint(*unmapped(ep.address()), ep.port());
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

EndpointCore::EndpointCore(asio::io_context& ctx, asio::ip::udp::socket s, EndpointOptions o)
    : io(ctx), strand(asio::make_strand(ctx)), sock(std::move(s)), opts(std::move(o)) {
  fd = sock.native_handle();
  local.len = sizeof(local.ss);
  ::getsockname(fd, local.sa(), &local.len);
  v6 = local.ss.ss_family == AF_INET6;
  wildcard_bound = local.endpoint().address().is_unspecified();
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret, sizeof reset_secret);
  server_cfg = opts.server;
  default_client = opts.default_client;
  set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, 4 << 20);
  set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, 4 << 20);
  if (v6) set_int_opt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  set_int_opt(fd, IPPROTO_IP, IP_PKTINFO, 1);
  set_int_opt(fd, SOL_UDP, UDP_GRO, 1);
}

EndpointCore::EndpointCore(asio::io_context& ctx, std::shared_ptr<DatagramTransport> t, EndpointOptions o)
    : io(ctx), strand(asio::make_strand(ctx)), sock(ctx), transport(std::move(t)), opts(std::move(o)) {
  local = SockAddr::from(transport->local_endpoint());
  v6 = local.ss.ss_family == AF_INET6;
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret, sizeof reset_secret);
  server_cfg = opts.server;
  default_client = opts.default_client;
  sink.ep = this;
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::Sink::deliver(std::span<const InDatagram> batch) {
  std::vector<std::shared_ptr<ConnCore>> touched;
  for (auto& d : batch) {
    auto from = to_socket_family(SockAddr::from(d.from), ep->v6);
    ep->handle_datagram(const_cast<std::uint8_t*>(d.data.data()), d.data.size(), from, d.local_ip, touched);
  }
  for (auto& c : touched) {
    if (c->handshaking.load(std::memory_order_relaxed)) {
      c->process_rx();
    } else {
      c->schedule_rx();
    }
  }
}

void EndpointCore::start() {
  if (transport) {
    transport->start(strand, &sink);
    return;
  }
  asio::co_spawn(strand, [self = shared_from_this()]() { return self->recv_loop(); }, asio::detached);
}

void EndpointCore::stateless_reset_token(std::uint8_t* out, const std::uint8_t* cid, std::size_t len) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, len);
  ngtcp2_crypto_generate_stateless_reset_token(out, reset_secret, sizeof reset_secret, &c);
}

asio::awaitable<void> EndpointCore::recv_loop() {
  std::vector<std::uint8_t> bufs(kRecvBatch * kRecvBufSize);
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  sockaddr_storage names[kRecvBatch];
  alignas(cmsghdr) char ctrl[kRecvBatch][256];
  std::vector<std::shared_ptr<ConnCore>> touched;
  for (;;) {
    std::error_code ec;
    co_await sock.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    {
      std::lock_guard lk(mu);
      if (socket_closed) break;
    }
    for (int round = 0; round < 16; ++round) {
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        iovs[i] = {bufs.data() + i * kRecvBufSize, kRecvBufSize};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int n = ::recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN, or a queued ICMP error: wait again
      }
      for (int i = 0; i < n; ++i) {
        std::size_t len = msgs[i].msg_len;
        std::size_t seg = len;
        std::optional<asio::ip::address> local_ip;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int s;
            std::memcpy(&s, CMSG_DATA(c), sizeof s);
            if (s > 0) seg = static_cast<std::size_t>(s);
          } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &pi.ipi_addr, 4);
            local_ip = asio::ip::address(asio::ip::address_v4(b));
          } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &pi.ipi6_addr, 16);
            local_ip = unmapped(asio::ip::address(asio::ip::address_v6(b)));
          }
        }
        SockAddr from;
        std::memcpy(&from.ss, &names[i], msgs[i].msg_hdr.msg_namelen);
        from.len = msgs[i].msg_hdr.msg_namelen;
        std::uint8_t* base = bufs.data() + static_cast<std::size_t>(i) * kRecvBufSize;
        for (std::size_t off = 0; off < len; off += seg) {
          handle_datagram(base + off, std::min(seg, len - off), from, local_ip, touched);
        }
      }
      if (static_cast<std::size_t>(n) < kRecvBatch) break;
    }
    for (auto& c : touched) {
      // Handshake packets are few and latency-bound: run them here rather
      // than hopping to the connection's strand.
      if (c->handshaking.load(std::memory_order_relaxed)) {
        c->process_rx();
      } else {
        c->schedule_rx();
      }
    }
    touched.clear();
  }
}

void EndpointCore::handle_datagram(std::uint8_t* data, std::size_t len, const SockAddr& from,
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
    if (n > 0) send_one(from, out, static_cast<std::size_t>(n), local_ip);
    return;
  }
  if (rv != 0) {
    // The fixed bit cannot tell QUIC from other traffic (peers grease it);
    // only a packet that decodes and routes is QUIC.
    if (opts.on_foreign) opts.on_foreign(from.endpoint(), {data, len});
    return;
  }
  std::string key = cid_key(vc.dcid, vc.dcidlen);
  bool long_header = (data[0] & 0x80) != 0;
  std::shared_ptr<ConnCore> conn;
  {
    std::lock_guard lk(mu);
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      conn = it->second;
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
      auto inc = std::make_shared<IncomingCore>();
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
        if (n > 0) send_one(from, out, static_cast<std::size_t>(n), local_ip);
        return;
      }
    }
  }
  conn->enqueue(data, len, from, local_ip);
  if (touched.empty() || touched.back() != conn) {
    if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
  }
}

void EndpointCore::send_one(const SockAddr& to, const std::uint8_t* buf, std::size_t len,
                            const std::optional<asio::ip::address>& source) {
  std::vector<std::size_t> sizes{len};
  send_packets(to, buf, sizes, source);
}

void EndpointCore::send_packets(const SockAddr& to_in, const std::uint8_t* buf, const std::vector<std::size_t>& sizes_in,
                                const std::optional<asio::ip::address>& source) {
  SockAddr to = to_socket_family(to_in, v6);
  if (transport) {
    std::vector<OutDatagram> out;
    out.reserve(sizes_in.size());
    auto dst = to.endpoint();
    std::size_t o = 0;
    for (std::size_t n : sizes_in) {
      if (!opts.drop || !opts.drop(Direction::Send, {buf + o, n})) out.push_back({dst, {buf + o, n}, 0, 0});
      o += n;
    }
    transport->send(out);
    return;
  }
  // Only a socket bound to a wildcard address needs to pick the source.
  const asio::ip::address* src = (source && wildcard_bound) ? &*source : nullptr;
  const std::vector<std::size_t>* sizes_p = &sizes_in;
  std::vector<std::uint8_t> kept;
  std::vector<std::size_t> kept_sizes;
  if (opts.drop) {
    // Test hook: datagrams it drops are lost on the wire (already counted as sent).
    std::size_t o = 0;
    for (std::size_t n : sizes_in) {
      if (!opts.drop(Direction::Send, {buf + o, n})) {
        kept.insert(kept.end(), buf + o, buf + o + n);
        kept_sizes.push_back(n);
      }
      o += n;
    }
    buf = kept.data();
    sizes_p = &kept_sizes;
  }
  const auto& sizes = *sizes_p;
  std::size_t off = 0, i = 0;
  while (i < sizes.size()) {
    // A GSO run: equal segments, only the last one may be shorter.
    std::size_t seg = sizes[i];
    std::size_t count = 1;
    std::size_t total = seg;
    if (gso_ok.load(std::memory_order_relaxed)) {
      while (i + count < sizes.size() && count < kMaxGsoSegments && sizes[i + count - 1] == seg &&
             sizes[i + count] <= seg && total + sizes[i + count] <= 65000) {
        total += sizes[i + count];
        ++count;
      }
    }
    iovec iov{const_cast<std::uint8_t*>(buf + off), total};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to.sa());
    m.msg_namelen = to.len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))];
    bool with_src = false;
    auto build_ctrl = [&] {
      std::memset(ctrl, 0, sizeof ctrl);
      std::size_t used = 0;
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      if (count > 1) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t sg = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &sg, sizeof sg);
        used += CMSG_SPACE(sizeof(std::uint16_t));
        c = CMSG_NXTHDR(&m, c);
      }
      with_src = false;
      if (src && pktinfo_ok.load(std::memory_order_relaxed) && c) {
        // Answer from the address the peer reached, not whatever the route
        // prefers, or a multi-homed host looks like a different peer.
        if (v6) {
          in6_pktinfo pi{};
          auto a = src->is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, src->to_v4()) : src->to_v6();
          auto b = a.to_bytes();
          std::memcpy(&pi.ipi6_addr, b.data(), 16);
          c->cmsg_level = IPPROTO_IPV6;
          c->cmsg_type = IPV6_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof pi);
          std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
          used += CMSG_SPACE(sizeof pi);
          with_src = true;
        } else if (src->is_v4()) {
          in_pktinfo pi{};
          auto b = src->to_v4().to_bytes();
          std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
          c->cmsg_level = IPPROTO_IP;
          c->cmsg_type = IP_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof pi);
          std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
          used += CMSG_SPACE(sizeof pi);
          with_src = true;
        }
      }
      m.msg_controllen = used;
      if (used == 0) m.msg_control = nullptr;
    };
    build_ctrl();
    for (int attempt = 0; attempt < 50; ++attempt) {
      ssize_t rv = ::sendmsg(fd, &m, 0);
      if (rv >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        // The packets are already counted as sent by the engine; waiting a
        // moment for socket room beats losing them.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 2);
        continue;
      }
      if (with_src && (errno == EINVAL || errno == EADDRNOTAVAIL)) {
        pktinfo_ok.store(false);  // the kernel refuses a chosen source here
        build_ctrl();
        continue;
      }
      if (count > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        // No segmentation offload on this path: fall back to one send per packet.
        gso_ok.store(false);
        count = 1;
        total = seg;
        iov.iov_len = total;
        build_ctrl();
        continue;
      }
      break;  // unreachable destination and the like: the packet is lost
    }
    off += total;
    i += count;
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
  asio::post(strand, [self = shared_from_this()] {
    std::error_code ec;
    if (self->transport) self->transport->close();
    self->sock.close(ec);
  });
}

void EndpointCore::refuse_incoming(IncomingCore& inc) {
  // Called with mu held.
  if (inc.packets.empty()) return;
  auto& p = inc.packets.front();
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, p.data(), p.size()) != 0) return;
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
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

namespace {

Result<void> prepare_socket(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return CoreError::io_errno(errno);
  return ok();
}

}  // namespace

Result<Endpoint> Endpoint::adopt(asio::ip::udp::socket sock, EndpointOptions options) {
  auto core = std::make_shared<EndpointCore>(async::runtime(), std::move(sock), std::move(options));
  core->start();
  return Endpoint(std::make_shared<detail::EndpointToken>(std::move(core)));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointToken> t) : token_(std::move(t)), core_(token_->core.get()) {}

Result<Endpoint> Endpoint::bind(const asio::ip::udp::endpoint& addr, EndpointOptions options) {
  int fd = ::socket(addr.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CoreError::io_errno(errno);
  if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) {
    int e = errno;
    ::close(fd);
    return CoreError::io_errno(e);
  }
  if (auto r = prepare_socket(fd); !r) {
    ::close(fd);
    return std::move(r).error();
  }
  std::error_code ec;
  asio::ip::udp::socket sock(async::runtime());
  sock.assign(addr.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return CoreError::io(ec.message());
  }
  return adopt(std::move(sock), std::move(options));
}

Result<Endpoint> Endpoint::from_socket(asio::ip::udp::socket socket, EndpointOptions options) {
  if (!socket.is_open()) return CoreError::io("socket is not open");
  std::error_code ec;
  auto proto = socket.local_endpoint(ec).protocol();
  if (ec) return CoreError::io(ec.message());
  int fd = socket.release(ec);
  if (ec) return CoreError::io(ec.message());
  if (auto r = prepare_socket(fd); !r) {
    ::close(fd);
    return std::move(r).error();
  }
  asio::ip::udp::socket sock(async::runtime());
  sock.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return CoreError::io(ec.message());
  }
  return adopt(std::move(sock), std::move(options));
}

Result<Endpoint> Endpoint::from_transport(std::shared_ptr<DatagramTransport> transport, EndpointOptions options) {
  if (!transport) return CoreError::io("no datagram transport");
  auto core = std::make_shared<EndpointCore>(async::runtime(), std::move(transport), std::move(options));
  core->start();
  return Endpoint(std::make_shared<detail::EndpointToken>(std::move(core)));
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
  auto dst = detail::to_socket_family(detail::SockAddr::from(to), core_->v6);
  if (::sendto(core_->fd, bytes.data(), bytes.size(), 0, dst.sa(), dst.len) < 0) return CoreError::io_errno(errno);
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
    ep->pending.erase(std::string(core_->dcid.begin(), core_->dcid.end()));
  }
}

void Incoming::refuse() {
  if (!core_) return;
  auto ep = core_->ep;
  std::lock_guard lk(ep->mu);
  if (core_->decided) return;
  core_->decided = true;
  ep->refuse_incoming(*core_);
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
      ep->pending.erase(std::string(inc->dcid.begin(), inc->dcid.end()));
      co_return CoreError::quic_connection("endpoint stopping");
    }
    cfg = ep->server_cfg;
    packets = std::move(inc->packets);
  }
  ngtcp2_pkt_hd hd;
  if (packets.empty() || ngtcp2_accept(&hd, packets.front().data(), packets.front().size()) != 0) {
    std::lock_guard lk(ep->mu);
    ep->pending.erase(std::string(inc->dcid.begin(), inc->dcid.end()));
    co_return CoreError::quic_connection("invalid initial packet");
  }
  auto core = std::make_shared<detail::ConnCore>(ep, true);
  core->local_ip = inc->local_ip;
  auto r = core->init_server(hd, inc->remote, cfg);
  {
    std::lock_guard lk(ep->mu);
    ep->pending.erase(std::string(inc->dcid.begin(), inc->dcid.end()));
  }
  if (!r) co_return CoreError::quic_connection(r.error().cause());
  auto token = std::make_shared<detail::ConnToken>(core);
  for (auto& p : packets) core->enqueue(p.data(), p.size(), inc->remote, inc->local_ip);
  core->process_rx();
  co_await core->state_waiters.wait(core->mu, [&] { return core->state != detail::ConnState::Handshaking; });
  std::lock_guard lk(core->mu);
  if (core->state != detail::ConnState::Open) {
    co_return CoreError::quic_connection(core->close_reason ? core->close_reason->display() : "closed");
  }
  co_return Connection(std::move(token));
}

}  // namespace tervin::quic
