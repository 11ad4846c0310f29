// Strict UTF-8 validation as the decoder applies it to string fields: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tervin::wire {

bool is_valid_utf8(const std::uint8_t* data, std::size_t len) noexcept;

}  // namespace tervin::wire
