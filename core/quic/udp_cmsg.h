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

// Writes a UDP_SEGMENT message into `c`, a header of `m`'s control buffer:
// the kernel cuts the payload into datagrams of `segment` bytes (the last
// may be shorter). Returns the next header, null when the buffer is full.
inline cmsghdr* put_udp_segment(msghdr& m, cmsghdr* c, std::uint16_t segment) {
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return CMSG_NXTHDR(&m, c);
}

struct ReceivedMeta {
  std::size_t segment = 0;                  // offload's segment size, else the whole read
  std::optional<asio::ip::address> local;   // from IP_PKTINFO / IPV6_PKTINFO, unmapped
};

// Reads the control messages of a received read of `len` bytes.
ReceivedMeta read_received_meta(msghdr& m, std::size_t len);

}  // namespace tervin::quic
