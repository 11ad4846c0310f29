#include "vantel/natpmp.h"

namespace tervin::vantel {
namespace natpmp {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

CoreError bad(const std::string& why) { return CoreError::protocol("NAT-PMP answer: " + why); }

}  // namespace

std::string result_text(std::uint16_t code) {
  switch (code) {
    case 0: return "success";
    case 1: return "unsupported version";
    case 2: return "not authorized";
    case 3: return "network failure";
    case 4: return "out of resources";
    case 5: return "unsupported opcode";
    default: return "result code " + std::to_string(code);
  }
}

std::array<std::uint8_t, 2> external_address_request() { return {kVersion, kOpExternalAddress}; }

std::array<std::uint8_t, 12> map_udp_request(std::uint16_t internal_port, std::uint16_t suggested_external_port,
                                             std::uint32_t lifetime_s) {
  std::array<std::uint8_t, 12> r{kVersion, kOpMapUdp};
  put16(&r[4], internal_port);
  put16(&r[6], suggested_external_port);
  put32(&r[8], lifetime_s);
  return r;
}

Result<Answer> parse_answer(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return bad("too short (" + std::to_string(b.size()) + " bytes)");
  if (b[0] != kVersion) return bad("version " + std::to_string(b[0]));
  const std::uint8_t op = b[1];
  const std::uint16_t result = be16(&b[2]);
  const std::uint32_t epoch = be32(&b[4]);
  if (op == (kAnswerBit | kOpExternalAddress)) {
    ExternalAddressAnswer a{result, epoch, {}};
    if (result != 0) return Answer{a};
    if (b.size() < 12) return bad("external address answer too short (" + std::to_string(b.size()) + " bytes)");
    a.external = asio::ip::address_v4(be32(&b[8]));
    return Answer{a};
  }
  if (op == (kAnswerBit | kOpMapUdp)) {
    MapAnswer a{result, epoch, 0, 0, 0};
    if (b.size() >= 16) {
      a.internal_port = be16(&b[8]);
      a.external_port = be16(&b[10]);
      a.lifetime_s = be32(&b[12]);
    } else if (result == 0) {
      return bad("mapping answer too short (" + std::to_string(b.size()) + " bytes)");
    }
    return Answer{a};
  }
  return bad("unexpected opcode " + std::to_string(op));
}

}  // namespace natpmp

}  // namespace tervin::vantel
