// SCTP associations of the data channels (RFC 8831), from usrsctp in its
// threadless mode over AF_CONN: packets go to and come from the caller (the
// DTLS layer), and timers run when the caller says time has passed. One
// usrsctp stack serves the process, so every call into it holds one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wire/core_error.h"

struct socket;

namespace tervin::webrtc_p2p {

// The send buffer of an association: the size setting raised to 4 MiB.
inline constexpr std::uint32_t kSctpSendBuffer = 4 * 1024 * 1024;

// The SCTP checksum (CRC32c) as the common header stores it, in host order.
std::uint32_t sctp_crc32c(std::span<const std::uint8_t> bytes) noexcept;

struct SctpMessage {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  std::vector<std::uint8_t> data;
};

class SctpTransport {
 public:
  // Receives every outgoing SCTP packet; it is called with the stack's lock
  // held and must not call back into any SctpTransport.
  using Output = std::function<void(std::span<const std::uint8_t>)>;

  static Result<std::unique_ptr<SctpTransport>> create(std::uint16_t port, Output output);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // The largest SCTP packet the association may send (its path MTU, no
  // discovery); before connect.
  Result<void> set_max_packet(std::uint32_t bytes);
  // Starts the association towards the peer's port (both sides do).
  Result<void> connect(std::uint16_t remote_port);
  void handle_packet(std::span<const std::uint8_t> packet);
  Result<void> send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data, bool unordered);
  std::optional<SctpMessage> read();
  // Streams the peer reset (the data channel closed).
  std::optional<std::uint16_t> take_closed_stream();

  // Bytes handed to send() on `stream` that the peer has not acknowledged
  // yet. usrsctp keeps no per-stream count, so this is our own ledger: sends
  // are entered in order and released, oldest first, as far as the
  // association's unacknowledged total reported after each SACK has shrunk.
  std::uint64_t buffered_amount(std::uint16_t stream) const;

  bool connected() const noexcept { return connected_; }
  bool failed() const noexcept { return failed_; }

  // Runs the process-wide SCTP timers up to now.
  static void handle_timers(std::chrono::steady_clock::time_point now);

 private:
  SctpTransport() = default;
  friend struct SctpCallbacks;
  void on_notification(const void* data, std::size_t len);
  void on_send_space(std::uint32_t sb_free);

  struct Sent {
    std::uint16_t stream;
    std::uint64_t bytes;
  };

  struct socket* sock_ = nullptr;
  std::uint16_t port_ = 0;
  Output output_;
  std::deque<SctpMessage> received_;
  std::deque<std::uint16_t> closed_streams_;
  std::deque<Sent> unacked_;
  std::map<std::uint16_t, std::uint64_t> buffered_;
  std::uint64_t unacked_total_ = 0;
  std::uint64_t send_limit_ = 0;
  bool connected_ = false;
  bool failed_ = false;
};

}  // namespace tervin::webrtc_p2p
