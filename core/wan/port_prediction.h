// Prediction of further NAT mappings from the public addresses a peer
// announced: a NAT that hands out ports in small steps (5000, 5002, ...)
// will probably map the next socket a few steps on. Used by hole punching to
// aim probes at ports the peer has not announced yet. Pure.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace tervin::wan {

struct PortPrediction {
  bool found = false;
  std::int32_t delta = 0;
  // Further mappings, all on the first entry's IPv4 address.
  std::vector<asio::ip::udp::endpoint> predicted;
};

PortPrediction predict_mapped_ports(std::span<const asio::ip::udp::endpoint> observed);

}  // namespace tervin::wan
