// The datagram path under the QUIC engine: everything an endpoint sends or
// receives goes through one DatagramTransport. The UDP socket is one; a
// caller may supply another (a fixed virtual path over other routes) through
// Endpoint::from_transport.
//
// Threading: the endpoint calls start() once, then send() and close() only
// on the executor it passed to start(); the transport calls the sink only on
// that executor, and never after close().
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
  // data.size() for one datagram; otherwise a run of datagrams of this size
  // (the last may be shorter), as UDP segmentation offload takes them.
  std::size_t segment_size = 0;
  std::uint8_t ecn = 0;
  // The local address to send from, when the path has chosen one (the
  // address the peer's datagrams arrived at).
  std::optional<asio::ip::address> local_ip;
};

struct InDatagram {
  asio::ip::udp::endpoint from;
  std::optional<asio::ip::address> local_ip;  // where it arrived, when known
  std::span<const std::uint8_t> data;         // valid during deliver() only
  std::uint8_t ecn = 0;
};

class DatagramSink {
 public:
  virtual void deliver(std::span<const InDatagram> batch) = 0;
  // Room again after send() took fewer entries than it was given.
  virtual void writable() = 0;

 protected:
  ~DatagramSink() = default;
};

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  // The local path address the engine sees.
  virtual asio::ip::udp::endpoint local_endpoint() const = 0;
  virtual void start(asio::any_io_executor loop, DatagramSink* sink) = 0;
  // Never blocks. Returns how many entries were taken; the caller retries the
  // rest after writable(). An entry that can never be sent (no route) counts
  // as taken: it is lost on the wire.
  virtual std::size_t send(std::span<const OutDatagram> batch) = 0;
  virtual void close() = 0;
};

}  // namespace tervin::quic
