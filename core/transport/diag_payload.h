// The filler of diagnosis probe answers: one process-wide 512 KiB buffer of
// xorshift64 words, built once and sliced for every answer.
#pragma once

#include <cstdint>
#include <span>

namespace tervin::transport {

inline constexpr std::size_t kRandomPayloadLen = 524'288;

std::span<const std::uint8_t> random_payload();

}  // namespace tervin::transport
