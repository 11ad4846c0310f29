// The relay protocol's parsers: the frame stream (fed in pieces), the
// payload decoders, and the HTTP heads of the upgrade.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantel/relay_proto.h"

namespace rp = tervin::vantel::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (mode == 0) {
    // Byte 1 picks the piece size, so frames split at every offset.
    std::size_t step = rest.empty() ? 1 : (rest[0] % 64) + 1;
    rp::FrameReader reader(4096);
    for (std::size_t off = 0; off < rest.size(); off += step) {
      reader.feed(rest.subspan(off, std::min(step, rest.size() - off)));
      while (auto f = reader.next()) {
        if (!rp::check_frame(*f).empty()) __builtin_trap();  // next() hands out only valid frames
        switch (f->type) {
          case rp::FrameType::Proof: {
            auto p = rp::decode_proof(f->payload);
            if (!p) __builtin_trap();
            auto again = rp::encode_proof(*p);
            if (again != f->payload) __builtin_trap();
            break;
          }
          case rp::FrameType::SendPacket:
          case rp::FrameType::RecvPacket: {
            auto v = rp::decode_packet(f->payload);
            if (!v || v->data.size() + 32 != f->payload.size()) __builtin_trap();
            break;
          }
          default:
            break;
        }
        auto bytes = rp::encode_frame(f->type, f->payload);
        rp::FrameReader round;
        round.feed(bytes);
        auto g = round.next();
        if (!g || g->payload != f->payload) __builtin_trap();
      }
      if (!reader.error().empty()) break;
    }
  } else {
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (mode == 1) {
      if (auto r = rp::parse_request_head(text)) (void)rp::bearer_token(r->authorization);
    } else {
      (void)rp::parse_response_head(text);
    }
  }
  return 0;
}
