// QUIC streams: the send and receive halves of a stream of one connection.
//
// Handles are move-only and keep their connection open (a connection closes
// with code 0 once its last Connection and stream handle are gone).
// Dropping a SendStream that was neither finished nor reset finishes it;
// dropping a RecvStream before its end stops it with code 0.
//
// Waits are cancellable from outside (`read() || timer`); a cancelled read
// consumes nothing and a cancelled write_all may have queued a prefix of its
// bytes (as with any partial write). Data written stays buffered in the
// layer until the peer acknowledges it; writers wait while the
// connection's unacknowledged bytes exceed the profile's send window.
// Receive credit goes back to the peer only as the application reads,
// which is what pushes back on a fast sender.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "wire/core_error.h"
#include "wire/shared_bytes.h"

namespace tervin::quic {

namespace detail {
struct StreamCore;
struct ConnToken;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  bool valid() const { return core_ != nullptr; }
  std::int64_t id() const;

  // Queues all of `data`, waiting for send-window room. Errors are QuicWrite:
  // "sending stopped by peer: error {code}", "connection lost: {reason}",
  // "stream finished" / "stream reset".
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // As write_all, without copying: the stream holds `bytes` until the peer
  // has acknowledged them.
  asio::awaitable<Result<void>> write_shared(wire::SharedBytes bytes);
  // Writes a 4-byte big-endian length and then `body`, as one write.
  asio::awaitable<Result<void>> write_message(std::span<const std::uint8_t> body);
  // Queues all of `data` without waiting and sends it from the calling
  // thread at once, with no hop to the connection's loop; false (nothing
  // queued) when the send window has no room for all of it. For small
  // latency-bound writes; errors as write_all.
  Result<bool> try_write(std::span<const std::uint8_t> data);

  // No more data: the end of the stream follows the buffered bytes.
  Result<void> finish();
  // Abandons the stream with an application error code; unsent data is dropped.
  void reset(std::uint64_t code);

  // Waits until the peer has acknowledged everything including the end;
  // an error when the stream was stopped, reset or the connection lost.
  asio::awaitable<Result<void>> finished();
  // Waits until the peer stops the stream (STOP_SENDING) and gives its
  // code, or nullopt once the stream completed or the connection closed.
  // The engine reports the code only once the stream has fully closed;
  // a stop noticed earlier (by a refused write) reads as code 0.
  asio::awaitable<std::optional<std::uint64_t>> stopped();

 private:
  friend class Connection;
  friend struct detail::StreamCore;
  SendStream(std::shared_ptr<detail::StreamCore> c, std::shared_ptr<detail::ConnToken> t);
  void release();
  asio::awaitable<Result<void>> write_impl(std::span<const std::uint8_t> data, const wire::SharedBytes* shared);
  std::shared_ptr<detail::StreamCore> core_;
  std::shared_ptr<detail::ConnToken> token_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  bool valid() const { return core_ != nullptr; }
  std::int64_t id() const;

  // Reads up to buf.size() bytes once some are available; nullopt at the
  // clean end of the stream. Errors are QuicRead: "stream reset by peer:
  // error {code}", "connection lost: {reason}", "stream stopped".
  asio::awaitable<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> buf);
  // Fills `buf` completely; QuicRead "stream finished early" when the stream
  // ends first.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf);
  // Everything up to the end; QuicRead "stream too long" beyond `limit` bytes.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // One 4-byte big-endian length-prefixed message of at most `limit` bytes;
  // nullopt at a clean end before a message begins.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_message(std::size_t limit);

  // Asks the peer to stop sending (STOP_SENDING with `code`); buffered
  // bytes are discarded.
  void stop(std::uint64_t code);

 private:
  friend class Connection;
  friend struct detail::StreamCore;
  RecvStream(std::shared_ptr<detail::StreamCore> c, std::shared_ptr<detail::ConnToken> t);
  void release();
  std::shared_ptr<detail::StreamCore> core_;
  std::shared_ptr<detail::ConnToken> token_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace tervin::quic
