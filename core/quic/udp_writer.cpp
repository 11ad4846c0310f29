#include "quic/udp_writer.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tervin::quic {
namespace {

// Answer from the address the peer reached, not whatever the route prefers,
// or a multi-homed host looks like a different peer. Null when the socket's
// family cannot name `src`.
cmsghdr* put_source(cmsghdr* c, const asio::ip::address& src, bool v6_socket) {
  if (v6_socket) {
    in6_pktinfo pi{};
    const auto a = src.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, src.to_v4()) : src.to_v6();
    std::memcpy(&pi.ipi6_addr, a.to_bytes().data(), 16);
    put_cmsg(c, IPPROTO_IPV6, IPV6_PKTINFO, pi);
    return c;
  }
  if (!src.is_v4()) return nullptr;
  in_pktinfo pi{};
  std::memcpy(&pi.ipi_spec_dst, src.to_v4().to_bytes().data(), 4);
  put_cmsg(c, IPPROTO_IP, IP_PKTINFO, pi);
  return c;
}

}  // namespace

// Lays out messages from entry `entry`, byte `off` of it, until the batch
// ends or kMaxMessages; returns how many.
std::size_t UdpWriter::build(std::span<const OutDatagram> batch, std::size_t entry, std::size_t off) {
  iovs_.clear();
  names_.clear();
  ctrls_.clear();
  slots_.clear();
  while (entry < batch.size() && slots_.size() < kMaxMessages) {
    const OutDatagram& d = batch[entry];
    const std::size_t total = d.data.size();
    const std::size_t seg = d.segment_size ? d.segment_size : total;
    const bool gso = gso_ok_ && total - off > seg;
    const asio::ip::address* src = opts_.choose_source && pktinfo_ok_ && d.local_ip ? &*d.local_ip : nullptr;
    const std::size_t len = gso ? total - off : std::min(seg, total - off);
    iovs_.push_back({const_cast<std::uint8_t*>(d.data.data()) + off, len});
    if (opts_.v6_socket && d.to.address().is_v4()) {
      names_.emplace_back(asio::ip::make_address_v6(asio::ip::v4_mapped, d.to.address().to_v4()), d.to.port());
    } else {
      names_.push_back(d.to);
    }
    Slot s{entry, off + len, gso, false, 0, 0};
    if (gso || src) {
      s.control = ctrls_.size() + 1;
      ctrls_.emplace_back();
      Control& ctl = ctrls_.back();
      std::memset(ctl.bytes, 0, sizeof ctl.bytes);
      msghdr m{};
      m.msg_control = ctl.bytes;
      m.msg_controllen = sizeof ctl.bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      if (gso) {
        c = put_udp_segment(m, c, static_cast<std::uint16_t>(seg));
        s.control_len += kUdpSegmentSpace;
      }
      if (src && c) {
        if (cmsghdr* p = put_source(c, *src, opts_.v6_socket)) {
          s.with_src = true;
          s.control_len += CMSG_SPACE(p->cmsg_len - CMSG_LEN(0));
        }
      }
    }
    slots_.push_back(s);
    off += len;
    if (off >= total) {
      ++entry;
      off = 0;
    }
  }
  const std::size_t n = slots_.size();
  if (msgs_.size() < n) msgs_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    msghdr& h = msgs_[k].msg_hdr;
    h = {};
    msgs_[k].msg_len = 0;
    h.msg_name = names_[k].data();
    h.msg_namelen = static_cast<socklen_t>(names_[k].size());
    h.msg_iov = &iovs_[k];
    h.msg_iovlen = 1;
    const Slot& s = slots_[k];
    if (s.control_len) {
      h.msg_control = ctrls_[s.control - 1].bytes;
      h.msg_controllen = s.control_len;
    }
  }
  return n;
}

UdpWritten UdpWriter::write(int fd, std::span<const OutDatagram> batch) {
  std::size_t entry = 0, off = 0;
  auto past = [&](const Slot& s) {
    entry = s.entry;
    off = s.end;
    if (off >= batch[entry].data.size()) {
      ++entry;
      off = 0;
    }
  };
  while (entry < batch.size()) {
    const std::size_t n = build(batch, entry, off);
    int sent;
    do {
      sent = ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) {
      past(slots_[static_cast<std::size_t>(sent) - 1]);
      continue;
    }
    const int err = sent < 0 ? errno : EAGAIN;
    if (err == EAGAIN || err == EWOULDBLOCK) return {entry, UdpStop::Full, off > 0};
    if (err == ENOBUFS && opts_.wait_on_nobufs) return {entry, UdpStop::NoBuffers, off > 0};
    if (err == EBADF) return {entry, UdpStop::Closed, off > 0};
    const Slot& first = slots_[0];
    if (first.with_src && (err == EINVAL || err == EADDRNOTAVAIL)) {
      pktinfo_ok_ = false;  // the kernel refuses a chosen source here
      continue;
    }
    if (first.gso && (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
      gso_ok_ = false;  // no offload on this path: one message per datagram
      continue;
    }
    past(first);  // no route and the like: this message is lost, the next may go
  }
  return {batch.size(), UdpStop::None, false};
}

}  // namespace tervin::quic
