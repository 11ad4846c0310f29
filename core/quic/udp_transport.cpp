#include "quic/udp_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "quic/udp_cmsg.h"

namespace tervin::quic {
namespace {

constexpr std::size_t kRecvBatch = 16;
constexpr std::size_t kRecvBufSize = 65536;
constexpr int kRecvRounds = 16;

void set_int_opt(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// A v4 destination on a v6 socket goes out as its v4-mapped form.
asio::ip::udp::endpoint to_family(const asio::ip::udp::endpoint& ep, bool v6) {
  if (!v6 || ep.address().is_v6()) return ep;
  return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
}

}  // namespace

struct UdpTransport::RecvState {
  std::vector<std::uint8_t> bufs = std::vector<std::uint8_t>(kRecvBatch * kRecvBufSize);
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  sockaddr_storage names[kRecvBatch];
  alignas(cmsghdr) char ctrl[kRecvBatch][256];
  std::vector<InDatagram> batch;
};

Result<std::shared_ptr<UdpTransport>> UdpTransport::adopt(asio::ip::udp::socket socket) {
  if (!socket.is_open()) return CoreError::io("socket is not open");
  int fd = socket.native_handle();
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return CoreError::io_errno(errno);
  std::error_code ec;
  socket.local_endpoint(ec);
  if (ec) return CoreError::io(ec.message());
  return std::make_shared<UdpTransport>(std::move(socket));
}

UdpTransport::UdpTransport(asio::ip::udp::socket s) : sock_(std::move(s)), rx_(std::make_unique<RecvState>()) {
  int fd = sock_.native_handle();
  fd_.store(fd);
  std::error_code ec;
  local_ = sock_.local_endpoint(ec);
  v6_ = local_.address().is_v6();
  // Only a socket bound to a wildcard address needs to pick the source.
  writer_ = UdpWriter({.v6_socket = v6_, .choose_source = local_.address().is_unspecified(), .wait_on_nobufs = true});
  set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, 4 << 20);
  set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, 4 << 20);
  if (v6_) set_int_opt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  set_int_opt(fd, IPPROTO_IP, IP_PKTINFO, 1);
  set_int_opt(fd, SOL_UDP, UDP_GRO, 1);
}

UdpTransport::~UdpTransport() = default;

void UdpTransport::start(asio::any_io_executor loop, DatagramSink* sink) {
  std::unique_lock lk(send_mu_);
  loop_ = std::move(loop);
  sink_ = sink;
  // The loop's own reactor watches the socket, so readiness is handled on
  // the loop's thread without a hand-off.
  std::error_code ec;
  int fd = sock_.release(ec);
  if (!ec) {
    sock_ = asio::ip::udp::socket(loop_);
    sock_.assign(local_.protocol(), fd, ec);
  }
  if (ec) {
    closed_ = true;
    fd_.store(-1);
    return;
  }
  retry_timer_.emplace(loop_);
  lk.unlock();
  arm_read();
}

void UdpTransport::close() {
  std::lock_guard lk(send_mu_);
  if (closed_) return;
  closed_ = true;
  sink_ = nullptr;
  fd_.store(-1);
  if (retry_timer_) retry_timer_->cancel();
  std::error_code ec;
  sock_.close(ec);
}

void UdpTransport::arm_read() {
  if (closed_) return;
  sock_.async_wait(asio::socket_base::wait_read,
                   asio::bind_executor(loop_, [self = shared_from_this()](std::error_code ec) {
                     if (ec || self->closed_) return;
                     self->on_readable();
                     self->arm_read();
                   }));
}

void UdpTransport::on_readable() {
  auto& r = *rx_;
  int fd = sock_.native_handle();
  for (int round = 0; round < kRecvRounds && !closed_; ++round) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      r.iovs[i] = {r.bufs.data() + i * kRecvBufSize, kRecvBufSize};
      std::memset(&r.msgs[i], 0, sizeof r.msgs[i]);
      r.msgs[i].msg_hdr.msg_name = &r.names[i];
      r.msgs[i].msg_hdr.msg_namelen = sizeof r.names[i];
      r.msgs[i].msg_hdr.msg_iov = &r.iovs[i];
      r.msgs[i].msg_hdr.msg_iovlen = 1;
      r.msgs[i].msg_hdr.msg_control = r.ctrl[i];
      r.msgs[i].msg_hdr.msg_controllen = sizeof r.ctrl[i];
    }
    int n = ::recvmmsg(fd, r.msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or a queued ICMP error: wait again
    }
    r.batch.clear();
    for (int i = 0; i < n; ++i) {
      std::size_t len = r.msgs[i].msg_len;
      auto [seg, local_ip] = read_received_meta(r.msgs[i].msg_hdr, len);
      asio::ip::udp::endpoint from;
      std::memcpy(from.data(), &r.names[i], r.msgs[i].msg_hdr.msg_namelen);
      from.resize(r.msgs[i].msg_hdr.msg_namelen);
      const std::uint8_t* base = r.bufs.data() + static_cast<std::size_t>(i) * kRecvBufSize;
      for (std::size_t off = 0; off < len; off += seg) {
        r.batch.push_back({from, local_ip, {base + off, std::min(seg, len - off)}});
      }
    }
    if (!r.batch.empty() && sink_) sink_->deliver(r.batch);
    if (static_cast<std::size_t>(n) < kRecvBatch) return;
  }
}

void UdpTransport::arm_write() {
  if (write_armed_ || closed_ || !retry_timer_) return;  // not started: the next send retries
  write_armed_ = true;
  sock_.async_wait(asio::socket_base::wait_write,
                   asio::bind_executor(loop_, [self = shared_from_this()](std::error_code ec) { self->on_room(ec); }));
}

void UdpTransport::on_room(std::error_code ec) {
  DatagramSink* sink;
  {
    std::lock_guard lk(send_mu_);
    write_armed_ = false;
    if (ec || closed_) return;
    sink = sink_;
  }
  if (sink) sink->writable();
}

std::size_t UdpTransport::send(std::span<const OutDatagram> batch) {
  std::lock_guard lk(send_mu_);
  if (closed_) return batch.size();
  const UdpWritten w = writer_.write(fd_.load(std::memory_order_relaxed), batch);
  switch (w.stop) {
    case UdpStop::None:
    case UdpStop::Closed:
      return batch.size();  // closed under us: the rest is lost
    case UdpStop::Full:
      arm_write();
      break;
    case UdpStop::NoBuffers:
      // The device queue is full; the socket itself looks writable, so wait
      // a moment instead of for writability.
      if (!write_armed_ && retry_timer_) {
        write_armed_ = true;
        retry_timer_->expires_after(std::chrono::microseconds(200));
        retry_timer_->async_wait(
            asio::bind_executor(loop_, [self = shared_from_this()](std::error_code ec) { self->on_room(ec); }));
      }
      break;
  }
  return w.done + (w.partial ? 1 : 0);  // a run sent in part: the rest is lost
}

Result<void> UdpTransport::send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  int fd = fd_.load();
  if (fd < 0) return CoreError::io("endpoint closed");
  auto dst = to_family(to, v6_);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, dst.data(), static_cast<socklen_t>(dst.size())) < 0) {
    return CoreError::io_errno(errno);
  }
  return ok();
}

}  // namespace tervin::quic
