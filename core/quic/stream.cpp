/*
 * Moves bytes between application coroutines and a QUIC stream. Writers queue chunks on the shared
 * StreamCore, charge them to the connection's unacknowledged count and mark the stream ready to
 * flush. Readers get bytes placed straight in their buffer or queued in blocks, then credit the
 * receive windows. Both stream handles change this state under the connection's mutex, and
 * coroutines keep their own references to the stream and token while suspended. Dropping a handle
 * finishes the sending side or stops the receiving side.
 */
#include "quic/stream.h"

#include <algorithm>
#include <cstring>

#include "quic/engine.h"

namespace tervin::quic {

using detail::ConnCore;
using detail::ConnState;
using detail::StreamCore;

namespace {

constexpr std::size_t kMaxChunk = 64 * 1024;  // below malloc's mmap threshold
constexpr std::size_t kCoalesce = 64 * 1024;
// A shared buffer is queued in pieces only so a writer waits for window room
// in steps; nothing is copied.
constexpr std::size_t kMaxSharedChunk = 1u << 20;

bool conn_gone(const ConnCore& c) { return !c.conn || c.close_reason.has_value(); }

std::string lost_text(const ConnCore& c) {
  return "connection lost: " + (c.close_reason ? c.close_reason->display() : std::string("closed"));
}

// The order picks the message when several causes apply: a stop by the peer comes before a lost
// connection, and that before a local reset or finish. The caller holds the connection's mutex.
std::optional<CoreError> write_error_locked(const StreamCore& s) {
  if (s.peer_stopped) return CoreError::quic_write("sending stopped by peer: error " + std::to_string(s.stop_code.value_or(0)));
  if (conn_gone(*s.conn)) return CoreError::quic_write(lost_text(*s.conn));
  if (s.send_reset) return CoreError::quic_write("stream reset");
  if (s.fin_requested) return CoreError::quic_write("stream finished");
  if (s.closed) return CoreError::quic_write("stream closed");
  return std::nullopt;
}

// A parked read's claim on the stream's arriving bytes (rx_target), given
// up on every way out of the read.
struct RxClaim {
  StreamCore& s;
  std::span<std::uint8_t> buf;
  bool held = false;
  // stop() can clear rx_target while the read is parked, so held alone does not prove that the
  // claim still stands.
  bool mine_locked() const { return held && s.rx_target.data() == buf.data(); }
  void park_locked() {
    if (!s.rx_target.empty()) return;  // another read of the stream holds it
    s.rx_target = buf;
    held = true;
  }
  // Takes the bytes placed in `buf`; they are the oldest unread ones.
  std::size_t take_locked() {
    bool mine = mine_locked();
    // Cleared even when the claim was lost, so that the destructor has nothing left to do.
    held = false;
    if (!mine) return 0;
    std::size_t n = s.rx_target_n;
    s.rx_target = {};
    s.rx_target_n = 0;
    return n;
  }
  // A cancelled read consumes nothing: its bytes go back in front.
  void give_back_locked() {
    std::size_t n = take_locked();
    if (n == 0) return;
    // The part of the front block that was already read is erased, because the returned bytes
    // become a new front block with offset 0. With offset 100 in a 300-byte block, the 200 unread
    // bytes end up right behind them.
    if (s.rx_front_off > 0) {
      auto& f = s.rx.front();
      f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(s.rx_front_off));
      s.rx_front_off = 0;
    }
    s.rx.emplace_front(buf.data(), buf.data() + n);
    s.rx_buffered += n;
  }
  ~RxClaim() {
    // Still held only when the read's frame is destroyed without resuming
    // (a runtime shutting down): the bytes are dropped.
    if (!held) return;
    // read() declares its stream reference before the claim, so the stream is destroyed after it
    // and is still alive here.
    std::lock_guard lk(s.conn->mu);
    if (std::size_t n = take_locked()) s.conn->conn_uncredited += n;
  }
};

}  // namespace

// Fills the last block up to its capacity before opening another, so the insert does not
// reallocate. Given a capacity of exactly 32,768, 100 bytes and then 40,000 put 32,668 of the
// second batch in the first block and 7,332 in a new one.
void StreamCore::rx_append(const std::uint8_t* p, std::size_t n) {
  constexpr std::size_t kBlock = 32 * 1024;
  while (n > 0) {
    if (rx.empty() || rx.back().size() == rx.back().capacity()) {
      rx.emplace_back();
      rx.back().reserve(std::max(n, kBlock));
    }
    auto& b = rx.back();
    std::size_t take = std::min(n, b.capacity() - b.size());
    b.insert(b.end(), p, p + take);
    p += take;
    n -= take;
    rx_buffered += take;
  }
}

// Bytes go straight to a parked read only while rx is empty; otherwise they would overtake older
// queued ones. If a 1,000-byte target already holds 900, an arrival of 300 puts 100 there and 200
// in rx. Without a parked read the target is empty and everything is queued.
void StreamCore::rx_deliver(const std::uint8_t* p, std::size_t n) {
  if (rx.empty() && rx_target_n < rx_target.size()) {
    std::size_t take = std::min(n, rx_target.size() - rx_target_n);
    std::memcpy(rx_target.data() + rx_target_n, p, take);
    rx_target_n += take;
    p += take;
    n -= take;
  }
  if (n > 0) rx_append(p, n);
}

SendStream::SendStream(std::shared_ptr<StreamCore> c, std::shared_ptr<detail::ConnToken> t)
    : core_(std::move(c)), token_(std::move(t)) {}
SendStream::SendStream(SendStream&& o) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far is released first, so it gets its end marker before the handle takes
    // over another.
    release();
    core_ = std::move(o.core_);
    token_ = std::move(o.token_);
  }
  return *this;
}
SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!core_) return;
  {
    std::lock_guard lk(core_->conn->mu);
    // True when the sending side has already ended in some way, in which case no end marker is
    // requested.
    bool untouched = core_->fin_requested || core_->send_reset || core_->peer_stopped || core_->closed;
    if (!untouched && !conn_gone(*core_->conn)) {
      core_->fin_requested = true;
      core_->conn->mark_ready_locked(*core_);
      core_->conn->schedule_flush();
    }
  }
  // The references are dropped after the lock scope, so the mutex is not held if one of them is
  // the last.
  core_.reset();
  token_.reset();
}

std::int64_t SendStream::id() const { return core_ ? core_->id : -1; }

// The data is not copied here, so the caller keeps it valid until the returned awaitable
// completes.
asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  return write_impl(data, nullptr);
}

// A coroutine of its own, so that bytes lives in this frame while write_impl uses a pointer to it.
asio::awaitable<Result<void>> SendStream::write_shared(wire::SharedBytes bytes) {
  auto data = bytes.span();
  co_return co_await write_impl(data, &bytes);
}

// Success means that all bytes are queued, not that they were sent or acknowledged; finished()
// waits for that. After an error, earlier pieces may already have been queued. Empty data succeeds
// without a look at the stream's state.
asio::awaitable<Result<void>> SendStream::write_impl(std::span<const std::uint8_t> data, const wire::SharedBytes* shared) {
  if (!core_) co_return CoreError::quic_write("invalid stream");
  auto s = core_;
  auto keep = token_;
  ConnCore* c = s->conn;
  std::size_t pos = 0;
  while (pos < data.size()) {
    co_await c->budget_waiters.wait(c->mu, [&] {
      return c->send_room_locked() || s->peer_stopped || s->send_reset || conn_gone(*c);
    });
    std::lock_guard lk(c->mu);
    if (auto e = write_error_locked(*s)) co_return std::move(*e);
    // Another writer may have used up the room between the wake-up and this lock, so the wait
    // starts again. The test also keeps the subtraction below from wrapping around.
    if (c->unacked >= c->profile->send_window) continue;
    std::size_t room = static_cast<std::size_t>(c->profile->send_window - c->unacked);
    // With a 16 MiB send window, 15.5 MiB unacknowledged and 2 MiB to write, a shared buffer
    // queues 512 KiB in this round and a copied one 64 KiB.
    std::size_t take = std::min({data.size() - pos, room, shared ? kMaxSharedChunk : kMaxChunk});
    auto& chunks = s->chunks;
    if (shared) {
      StreamCore::Chunk ch;
      ch.shared = *shared;
      ch.shared_off = pos;
      ch.shared_len = take;
      ch.offset = s->write_offset;
      chunks.push_back(std::move(ch));
    } else if (!chunks.empty() && !chunks.back().is_shared() && chunks.back().offset >= s->sent_offset &&
               chunks.back().own.size() + take <= kCoalesce) {
      // Small writes join the last chunk while none of it has reached the
      // engine (the engine keeps pointers into chunks it has been given).
      chunks.back().own.insert(chunks.back().own.end(), data.begin() + pos, data.begin() + pos + take);
    } else {
      StreamCore::Chunk ch;
      ch.own.assign(data.begin() + pos, data.begin() + pos + take);
      ch.offset = s->write_offset;
      chunks.push_back(std::move(ch));
    }
    s->write_offset += take;
    c->unacked += take;
    pos += take;
    c->mark_ready_locked(*s);
    c->schedule_flush();
  }
  co_return ok();
}

// Never waits and queues all of the data or none of it. False means no room now or more than 64
// KiB; the latter cannot succeed on a retry and needs write_all. Errors of the stream are reported
// ahead of both.
Result<bool> SendStream::try_write(std::span<const std::uint8_t> data) {
  if (!core_) return CoreError::quic_write("invalid stream");
  StreamCore& s = *core_;
  ConnCore* c = s.conn;
  std::lock_guard lk(c->mu);
  if (auto e = write_error_locked(s)) return std::move(*e);
  if (data.size() > kMaxChunk || c->unacked + data.size() > c->profile->send_window) return false;
  if (data.empty()) return true;
  auto& chunks = s.chunks;
  if (!chunks.empty() && !chunks.back().is_shared() && chunks.back().offset >= s.sent_offset &&
      chunks.back().own.size() + data.size() <= kCoalesce) {
    chunks.back().own.insert(chunks.back().own.end(), data.begin(), data.end());
  } else {
    StreamCore::Chunk ch;
    ch.own.assign(data.begin(), data.end());
    ch.offset = s.write_offset;
    chunks.push_back(std::move(ch));
  }
  s.write_offset += data.size();
  c->unacked += data.size();
  c->mark_ready_locked(s);
  // The connection's state is under its mutex and the socket takes sends
  // from any thread: the packet leaves now instead of after a wake-up of
  // the loop.
  c->flush_locked();
  return true;
}

// Puts the body's length in front as four big-endian bytes, the form read_message expects: a
// 300-byte body is preceded by 0, 0, 1, 44.
asio::awaitable<Result<void>> SendStream::write_message(std::span<const std::uint8_t> body) {
  if (body.size() > 0xffffffffu) co_return CoreError::quic_write("message too long");
  std::vector<std::uint8_t> buf(4 + body.size());
  auto n = static_cast<std::uint32_t>(body.size());
  buf[0] = static_cast<std::uint8_t>(n >> 24);
  buf[1] = static_cast<std::uint8_t>(n >> 16);
  buf[2] = static_cast<std::uint8_t>(n >> 8);
  buf[3] = static_cast<std::uint8_t>(n);
  if (!body.empty()) std::memcpy(buf.data() + 4, body.data(), body.size());
  co_return co_await write_all(buf);
}

Result<void> SendStream::finish() {
  if (!core_) return CoreError::quic_write("invalid stream");
  std::lock_guard lk(core_->conn->mu);
  // Tested before write_error_locked, which would report an earlier finish as an error; a repeated
  // call succeeds.
  if (core_->fin_requested) return ok();
  if (auto e = write_error_locked(*core_)) return std::move(*e);
  core_->fin_requested = true;
  core_->conn->mark_ready_locked(*core_);
  core_->conn->schedule_flush();
  return ok();
}

void SendStream::reset(std::uint64_t code) {
  if (!core_) return;
  ConnCore* c = core_->conn;
  std::lock_guard lk(c->mu);
  // The engine call needs a live connection, and a second reset does nothing, so the first code
  // stands.
  if (core_->send_reset || core_->closed || !c->conn || c->close_reason) return;
  ngtcp2_conn_shutdown_stream_write(c->conn, core_->id, code);
  core_->send_reset = true;
  c->release_send_budget_locked(*core_);
  // Wakes finished(), which waits for send_reset among other things.
  core_->waiters.notify_all();
  c->schedule_flush();
}

asio::awaitable<Result<void>> SendStream::finished() {
  if (!core_) co_return CoreError::quic_write("invalid stream");
  auto s = core_;
  auto keep = token_;
  ConnCore* c = s->conn;
  // Sending the end marker is not enough; each written byte must also be acknowledged.
  auto done = [&] { return s->fin_sent && s->acked_offset == s->write_offset; };
  co_await s->waiters.wait(c->mu, [&] { return done() || s->closed || s->peer_stopped || s->send_reset || conn_gone(*c); });
  std::lock_guard lk(c->mu);
  // A stop by the peer is an error even if everything was acknowledged. Completion is tested
  // before reset and loss, so a connection that closes after the last acknowledgement still counts
  // as success.
  if (s->peer_stopped) co_return CoreError::quic_write("sending stopped by peer: error " + std::to_string(s->stop_code.value_or(0)));
  if (done()) co_return ok();
  if (s->send_reset) co_return CoreError::quic_write("stream reset");
  if (conn_gone(*c)) co_return CoreError::quic_write(lost_text(*c));
  co_return ok();
}

// Returns the peer's stop code, or 0 if none was recorded. Nullopt means that the stream closed or
// the connection was lost without a stop.
asio::awaitable<std::optional<std::uint64_t>> SendStream::stopped() {
  if (!core_) co_return std::nullopt;
  auto s = core_;
  auto keep = token_;
  ConnCore* c = s->conn;
  co_await s->waiters.wait(c->mu, [&] { return s->peer_stopped || s->closed || conn_gone(*c); });
  std::lock_guard lk(c->mu);
  if (s->peer_stopped) co_return s->stop_code.value_or(0);
  co_return std::nullopt;
}

RecvStream::RecvStream(std::shared_ptr<StreamCore> c, std::shared_ptr<detail::ConnToken> t)
    : core_(std::move(c)), token_(std::move(t)) {}
RecvStream::RecvStream(RecvStream&& o) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    token_ = std::move(o.token_);
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!core_) return;
  bool done;
  {
    std::lock_guard lk(core_->conn->mu);
    // Once the end has arrived and all bytes are read, or the stream was reset or stopped, there
    // is nothing left to ask of the peer. Otherwise stop(0) below tells it to send no more.
    done = (core_->fin_received && core_->rx_buffered == 0 && core_->rx_target_n == 0) || core_->reset_code ||
           core_->rx_stopped;
    if (done) core_->conn->forget_remote_uni_locked(*core_);
  }
  // stop locks the connection's mutex itself, so it is called after the scope above has ended.
  if (!done) stop(0);
  core_.reset();
  token_.reset();
}

std::int64_t RecvStream::id() const { return core_ ? core_->id : -1; }

void RecvStream::stop(std::uint64_t code) {
  if (!core_) return;
  ConnCore* c = core_->conn;
  std::lock_guard lk(c->mu);
  auto& s = *core_;
  if (s.rx_stopped) return;
  s.rx_stopped = true;
  if (c->conn && !s.closed && !c->close_reason) ngtcp2_conn_shutdown_stream_read(c->conn, s.id, code);
  c->regrant_remote_uni_locked(s);
  c->forget_remote_uni_locked(s);
  // Discarded bytes still count against the connection window.
  c->conn_uncredited += s.rx_buffered + s.rx_target_n;
  s.rx.clear();
  s.rx_front_off = 0;
  s.rx_buffered = 0;
  // Withdraws the buffer of a parked read, whose claim then no longer matches; the notification
  // wakes it and it returns without these bytes.
  s.rx_target = {};
  s.rx_target_n = 0;
  s.waiters.notify_all();
  c->schedule_flush();
}

// Returns at least one byte, or nullopt at the end of the stream; a count of 0 comes back only for
// an empty buf. Bytes that have arrived are handed out before a reset, the end or a lost
// connection is reported. The caller keeps buf valid until the read completes, since arriving data
// may be written into it meanwhile.
asio::awaitable<Result<std::optional<std::size_t>>> RecvStream::read(std::span<std::uint8_t> buf) {
  if (!core_) co_return CoreError::quic_read("invalid stream");
  auto s = core_;
  auto keep = token_;
  ConnCore* c = s->conn;
  if (buf.empty()) co_return std::optional<std::size_t>(0);
  RxClaim claim{*s, buf};
  try {
    co_await s->waiters.wait(c->mu, [&] {
      // Bytes in rx_target wake only the read that owns that buffer; others wait for queued bytes
      // or an end of the stream.
      if ((claim.mine_locked() && s->rx_target_n > 0) || s->rx_buffered > 0 || s->fin_received || s->reset_code ||
          s->rx_stopped || conn_gone(*c))
        return true;
      // Parked with nothing buffered: the engine may fill `buf` directly.
      claim.park_locked();
      return false;
    });
  } catch (...) {
    std::lock_guard lk(c->mu);
    claim.give_back_locked();
    throw;
  }
  std::lock_guard lk(c->mu);
  std::size_t direct = claim.take_locked();
  if (direct > 0 || s->rx_buffered > 0) {
    std::size_t n = direct;
    std::size_t from_rx = 0;
    // The directly placed bytes are older than those in rx, so the queue fills the space after
    // them.
    while (n < buf.size() && !s->rx.empty()) {
      auto& front = s->rx.front();
      std::size_t avail = front.size() - s->rx_front_off;
      std::size_t take = std::min(avail, buf.size() - n);
      std::memcpy(buf.data() + n, front.data() + s->rx_front_off, take);
      n += take;
      from_rx += take;
      // A partly read block stays in front: after 1,000 bytes of a 4,096-byte block the offset is
      // 1,000 and nothing is shifted.
      s->rx_front_off += take;
      if (s->rx_front_off == front.size()) {
        s->rx.pop_front();
        s->rx_front_off = 0;
      }
    }
    s->rx_buffered -= from_rx;
    // On a closed stream only the connection's count is credited, as the stream will receive
    // nothing more.
    if (!s->closed) {
      c->credit_locked(*s, n);
    } else {
      c->conn_uncredited += n;
      c->schedule_flush();
    }
    co_return std::optional<std::size_t>(n);
  }
  if (s->reset_code) {
    c->forget_remote_uni_locked(*s);
    co_return CoreError::quic_read("stream reset by peer: error " + std::to_string(*s->reset_code));
  }
  if (s->fin_received) {
    c->forget_remote_uni_locked(*s);
    co_return std::optional<std::size_t>();
  }
  if (s->rx_stopped) co_return CoreError::quic_read("stream stopped");
  co_return CoreError::quic_read(lost_text(*c));
}

// Loops because read may return fewer bytes than asked for. If the stream ends first, the bytes
// read so far are already gone from it. An empty buf succeeds without reading.
asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await read(buf.subspan(got));
    if (!r) co_return std::move(r).error();
    if (!*r) co_return CoreError::quic_read("stream finished early");
    got += **r;
  }
  co_return ok();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await read(buf);
    if (!r) co_return std::move(r).error();
    if (!*r) co_return out;
    // Tested before appending, so out never exceeds the limit; exactly limit bytes are accepted.
    if (out.size() + **r > limit) co_return CoreError::quic_read("stream too long");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
  }
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> RecvStream::read_message(std::size_t limit) {
  std::uint8_t hdr[4];
  auto first = co_await read(std::span<std::uint8_t>(hdr, 4));
  if (!first) co_return std::move(first).error();
  // An end before the first header byte means no more messages. An end after one to three header
  // bytes, or inside the body, is an error from read_exact.
  if (!*first) co_return std::optional<std::vector<std::uint8_t>>();
  if (**first < 4) {
    auto rest = co_await read_exact(std::span<std::uint8_t>(hdr + **first, 4 - **first));
    if (!rest) co_return std::move(rest).error();
  }
  std::uint32_t n = (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) | (std::uint32_t{hdr[2]} << 8) | hdr[3];
  // The length comes from the peer, so it is checked before memory is allocated for it. Header
  // bytes 0, 0, 1, 44 give 300, which a limit of 256 refuses. The body then stays unread, so the
  // next read would not start at a header.
  if (n > limit) co_return CoreError::quic_read("message of " + std::to_string(n) + " bytes exceeds limit");
  std::vector<std::uint8_t> body(n);
  auto r = co_await read_exact(body);
  if (!r) co_return std::move(r).error();
  // A message of length 0 yields an empty vector, distinct from the nullopt that marks the end.
  co_return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

}  // namespace tervin::quic
