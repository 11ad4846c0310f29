// Writing datagrams to our UDP sockets: runs of equal-size datagrams that
// segmentation offload (UDP_SEGMENT) sends as one message, many messages per
// sendmmsg, and one message per datagram on a path that refuses offload.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic/datagram_transport.h"
#include "quic/udp_cmsg.h"

namespace tervin::quic {

// What one offload send may carry: this many datagrams, this many bytes.
inline constexpr std::size_t kGsoSegments = 64;
inline constexpr std::size_t kGsoBytes = 65000;

// Datagrams [first, first + count), laid one after another, `bytes` in all:
// all of `segment` bytes but the last, which may be shorter.
struct DatagramRun {
  std::size_t first = 0, count = 0, segment = 0, bytes = 0;
};

// The run that starts at datagram `first` of `n`; `size(i)` is datagram i's
// size. An empty datagram is a run of its own.
template <class SizeOf>
DatagramRun next_run(std::size_t first, std::size_t n, SizeOf&& size) {
  DatagramRun r{first, 1, size(first), size(first)};
  if (r.segment == 0) return r;
  while (first + r.count < n && r.count < kGsoSegments) {
    const std::size_t s = size(first + r.count);
    if (s > r.segment || r.bytes + s > kGsoBytes) break;
    r.bytes += s;
    ++r.count;
    if (s < r.segment) break;  // a shorter one ends the run
  }
  return r;
}

// Why UdpWriter::write stopped before the end.
enum class UdpStop : std::uint8_t {
  None,       // every entry was taken
  Full,       // the socket buffer is full (EAGAIN)
  NoBuffers,  // the device queue is full (ENOBUFS), when the writer waits for it
  Closed,     // the descriptor is gone (EBADF)
};

struct UdpWritten {
  std::size_t done = 0;  // entries taken before the stop
  UdpStop stop = UdpStop::None;
  bool partial = false;  // entry `done` went out in part (offload refused: one by one)
};

struct UdpWriterOptions {
  bool v6_socket = false;       // a v4 destination goes out as its v4-mapped form
  bool choose_source = false;   // send from OutDatagram::local_ip (a socket bound to a wildcard address)
  bool wait_on_nobufs = false;  // ENOBUFS stops the write; otherwise its datagrams are lost
};

// Not thread-safe: one writer per sending strand or lock. Its offload and
// source states are learnt from the kernel and hold for every descriptor it
// writes to.
class UdpWriter {
 public:
  explicit UdpWriter(UdpWriterOptions opts = {}) : opts_(opts) {}

  // Non-blocking. Each entry is one datagram, or a run of `segment_size`
  // datagrams (the last may be shorter). An entry the kernel refuses for any
  // other reason than a stop (no route, too large) is taken: lost on the
  // wire, as the next entries may still go.
  UdpWritten write(int fd, std::span<const OutDatagram> batch);

  // False once a send was refused with offload: runs go one by one.
  bool offload() const noexcept { return gso_ok_; }

 private:
  struct alignas(cmsghdr) Control {
    char bytes[kUdpSegmentSpace + CMSG_SPACE(sizeof(in6_pktinfo))];
  };
  struct Slot {
    std::size_t entry, end;  // which entry, and the offset in it this message ends at
    bool gso, with_src;
    std::size_t control;     // 1 + its index in ctrls_; 0: none
    std::size_t control_len;
  };
  static constexpr std::size_t kMaxMessages = 256;

  std::size_t build(std::span<const OutDatagram> batch, std::size_t entry, std::size_t off);

  UdpWriterOptions opts_;
  bool gso_ok_ = true;
  bool pktinfo_ok_ = true;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<asio::ip::udp::endpoint> names_;
  std::vector<Control> ctrls_;
  std::vector<Slot> slots_;
};

}  // namespace tervin::quic
