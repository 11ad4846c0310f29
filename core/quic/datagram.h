// The datagram seam: a QUIC endpoint can run over a caller's datagram
// transport instead of its own UDP socket (the peer-to-peer layer's routes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace tervin::quic {

struct OutDatagram {
  asio::ip::udp::endpoint to;
  std::span<const std::uint8_t> data;
  std::size_t segment_size = 0;  // data holds equal segments of this size (the last may be shorter); 0: one datagram
  std::uint8_t ecn = 0;
};

struct InDatagram {
  asio::ip::udp::endpoint from;
  std::optional<asio::ip::address> local_ip;
  std::span<const std::uint8_t> data;
  std::uint8_t ecn = 0;
};

class DatagramSink {
 public:
  virtual void deliver(std::span<const InDatagram> batch) = 0;
  virtual void writable() = 0;

 protected:
  ~DatagramSink() = default;
};

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  virtual asio::ip::udp::endpoint local_endpoint() const = 0;
  virtual void start(asio::any_io_executor loop, DatagramSink* sink) = 0;
  // Datagrams taken (the rest may be retried after writable()).
  virtual std::size_t send(std::span<const OutDatagram> batch) = 0;
  virtual void close() = 0;
};

}  // namespace tervin::quic
