// The UDP socket as a datagram transport: receives with recvmmsg and GRO,
// sends GSO runs with sendmmsg, reports the local address each datagram
// arrived at (IP_PKTINFO / IPV6_RECVPKTINFO) and sends from the one a path
// chose when the socket is bound to a wildcard address.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "quic/datagram_transport.h"
#include "quic/udp_writer.h"
#include "wire/core_error.h"

namespace tervin::quic {

class UdpTransport final : public DatagramTransport, public std::enable_shared_from_this<UdpTransport> {
 public:
  // Takes a bound socket; makes it non-blocking. Io error when it is not usable.
  static Result<std::shared_ptr<UdpTransport>> adopt(asio::ip::udp::socket socket);
  explicit UdpTransport(asio::ip::udp::socket socket);
  ~UdpTransport() override;

  asio::ip::udp::endpoint local_endpoint() const override { return local_; }
  void start(asio::any_io_executor loop, DatagramSink* sink) override;
  // Unlike the interface asks, this one may be called from any thread, so
  // connections on other loops send without a hand-off.
  std::size_t send(std::span<const OutDatagram> batch) override;
  void close() override;

  // One datagram straight onto the socket, from any thread (probes).
  Result<void> send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);

 private:
  struct RecvState;
  void arm_read();
  void on_readable();
  void arm_write();
  void on_room(std::error_code ec);

  std::mutex send_mu_;  // send state below; the socket's descriptor for sends
  asio::ip::udp::socket sock_;
  std::optional<asio::steady_timer> retry_timer_;
  std::atomic<int> fd_{-1};
  asio::ip::udp::endpoint local_;
  bool v6_ = false;
  UdpWriter writer_;  // under send_mu_
  bool closed_ = false;
  bool write_armed_ = false;
  asio::any_io_executor loop_;
  DatagramSink* sink_ = nullptr;
  std::unique_ptr<RecvState> rx_;
};

}  // namespace tervin::quic
