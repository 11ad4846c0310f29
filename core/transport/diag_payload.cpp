#include "transport/diag_payload.h"

#include <array>

namespace tervin::transport {

std::span<const std::uint8_t> random_payload() {
  static const auto* buffer = [] {
    auto* b = new std::array<std::uint8_t, kRandomPayloadLen>();
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t w = 0; w < kRandomPayloadLen / 8; ++w) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (int k = 0; k < 8; ++k) (*b)[w * 8 + k] = static_cast<std::uint8_t>(x >> (8 * k));
    }
    return b;
  }();
  return {buffer->data(), buffer->size()};
}

}  // namespace tervin::transport
