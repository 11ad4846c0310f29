#include "quic/udp_cmsg.h"

#include "wan/address_rules.h"

namespace tervin::quic {

ReceivedMeta read_received_meta(msghdr& m, std::size_t len) {
  ReceivedMeta meta{len, std::nullopt};
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int s;
      std::memcpy(&s, CMSG_DATA(c), sizeof s);
      if (s > 0) meta.segment = static_cast<std::size_t>(s);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &pi.ipi_addr, b.size());
      meta.local = asio::ip::address(asio::ip::address_v4(b));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, b.size());
      meta.local = wan::unmapped(asio::ip::address(asio::ip::address_v6(b)));
    }
  }
  return meta;
}

}  // namespace tervin::quic
