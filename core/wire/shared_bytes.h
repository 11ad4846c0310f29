// SharedBytes: an immutable, reference-counted byte buffer. Encoded frames are
// handed around as SharedBytes so a writer (a QUIC stream that keeps bytes until
// they are acknowledged, a data channel that chunks them) can hold them without
// copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tervin::wire {

class SharedBytes {
 public:
  SharedBytes() = default;

  // A buffer of `size` uninitialised bytes, to be filled through `fill` before
  // it is shared. Used by encoders that know the final size up front.
  static std::pair<SharedBytes, std::uint8_t*> allocate(std::size_t size) {
    SharedBytes b;
    auto data = std::make_shared_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size);
    std::uint8_t* raw = data.get();
    b.data_ = std::move(data);
    b.size_ = size;
    return {std::move(b), raw};
  }

  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    auto [b, raw] = allocate(bytes.size());
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), raw);
    return std::move(b);
  }

  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
  const std::uint8_t* begin() const noexcept { return data_.get(); }
  const std::uint8_t* end() const noexcept { return data_.get() + size_; }

 private:
  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tervin::wire
