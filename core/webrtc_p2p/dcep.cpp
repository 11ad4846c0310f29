#include "webrtc_p2p/dcep.h"

#include <algorithm>

namespace tervin::webrtc_p2p {

std::optional<DcepOpen> read_dcep_open(std::span<const std::uint8_t> m) {
  if (m.size() < 12 || m[0] != kDcepOpen) return std::nullopt;
  DcepOpen o;
  o.channel_type = m[1];
  switch (o.channel_type & 0x7F) {
    case 0x00: case 0x01: case 0x02: break;
    default: return std::nullopt;
  }
  o.priority = static_cast<std::uint16_t>((m[2] << 8) | m[3]);
  o.reliability = (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) | (std::uint32_t{m[6]} << 8) | m[7];
  const std::size_t label_len = (std::size_t{m[8]} << 8) | m[9];
  const std::size_t protocol_len = (std::size_t{m[10]} << 8) | m[11];
  if (m.size() != 12 + label_len + protocol_len) return std::nullopt;
  o.label.assign(m.begin() + 12, m.begin() + 12 + static_cast<std::ptrdiff_t>(label_len));
  o.protocol.assign(m.begin() + 12 + static_cast<std::ptrdiff_t>(label_len), m.end());
  return o;
}

std::vector<std::uint8_t> encode_dcep_open(const DcepOpen& o) {
  const auto label = o.label.substr(0, 0xFFFF);
  const auto protocol = o.protocol.substr(0, 0xFFFF);
  // Sized once and filled in place: growing a 12-byte vector by insert trips
  // a false -Warray-bounds of g++ 12 at -O3.
  std::vector<std::uint8_t> out(12 + label.size() + protocol.size());
  const std::uint8_t header[12] = {kDcepOpen,
                                   o.channel_type,
                                   static_cast<std::uint8_t>(o.priority >> 8),
                                   static_cast<std::uint8_t>(o.priority),
                                   static_cast<std::uint8_t>(o.reliability >> 24),
                                   static_cast<std::uint8_t>(o.reliability >> 16),
                                   static_cast<std::uint8_t>(o.reliability >> 8),
                                   static_cast<std::uint8_t>(o.reliability),
                                   static_cast<std::uint8_t>(label.size() >> 8),
                                   static_cast<std::uint8_t>(label.size()),
                                   static_cast<std::uint8_t>(protocol.size() >> 8),
                                   static_cast<std::uint8_t>(protocol.size())};
  auto at = std::copy(std::begin(header), std::end(header), out.begin());
  at = std::copy(label.begin(), label.end(), at);
  std::copy(protocol.begin(), protocol.end(), at);
  return out;
}

bool is_dcep_ack(std::span<const std::uint8_t> m) noexcept { return m.size() == 1 && m[0] == kDcepAck; }

}  // namespace tervin::webrtc_p2p
