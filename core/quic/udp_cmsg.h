// Control messages of our UDP sockets: segmentation offload on send, and on
// receive the offload's segment size and the local address a datagram was
// sent to.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <asio/ip/address.hpp>

namespace tervin::quic {

// Room for one UDP_SEGMENT message in a control buffer.
inline constexpr std::size_t kUdpSegmentSpace = CMSG_SPACE(sizeof(std::uint16_t));

// Writes one control message of `value`'s bytes into `c`.
template <class T>
void put_cmsg(cmsghdr* c, int level, int type, const T& value) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(CMSG_DATA(c), &value, sizeof value);
}

// Writes a UDP_SEGMENT message into `c`, a header of `m`'s control buffer:
// the kernel cuts the payload into datagrams of `segment` bytes (the last
// may be shorter). Returns the next header, null when the buffer is full.
inline cmsghdr* put_udp_segment(msghdr& m, cmsghdr* c, std::uint16_t segment) {
  put_cmsg(c, SOL_UDP, UDP_SEGMENT, segment);
  return CMSG_NXTHDR(&m, c);
}

struct ReceivedMeta {
  std::size_t segment = 0;                  // offload's segment size, else the whole read
  std::optional<asio::ip::address> local;   // from IP_PKTINFO / IPV6_PKTINFO, unmapped
};

// Reads the control messages of a received read of `len` bytes.
ReceivedMeta read_received_meta(msghdr& m, std::size_t len);

}  // namespace tervin::quic
