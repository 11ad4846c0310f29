// The session's outbound side as the outbound pump sees it: the ControlQueue
// of control messages queued by the application (mouse-move coalescing, the
// 512-entry rule) and the outgoing-frames channel of ready-made frames with
// their route tag (capacity 512). Both live behind one mutex and one wake-up,
// so the pump can wait for "either source has something" without taking an
// item it might then lose to a cancelled wait.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

#include <asio/awaitable.hpp>

#include "async/wait_queue.h"
#include "tervin_v1.pb.h"
#include "wire/shared_bytes.h"

namespace tervin::transport {

using tervin::v1::ControlEnvelope;

struct OutgoingFrame {
  wire::SharedBytes frame;  // 4-byte big-endian length + encoded envelope
  std::uint8_t route = 0;   // 0 any path, 1 direct or main, 2 main only
};

enum class EnqueueResult { Queued, Closed, Backlog };
enum class FrameSend { Sent, Full, Closed };

inline constexpr std::size_t kControlQueueLimit = 512;
inline constexpr std::size_t kOutgoingFramesCapacity = 512;

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The control queue's admission rule: coalesces a mouse move with an equal
  // last entry, refuses at 512 entries. Never waits.
  EnqueueResult enqueue_control(ControlEnvelope env);
  void clear_control();
  std::size_t control_len() const;

  FrameSend try_send_frame(OutgoingFrame f);
  // Waits for room; false once the pump has ended.
  asio::awaitable<bool> send_frame(OutgoingFrame f);

  // True once the pump has ended (the receiving side closed).
  bool frames_closed() const;

  // One wait of the pump: the front control envelope or the next frame,
  // the two sources tried in random order; Ended once the receiving side was
  // closed, or when the frame channel has no sender left and nothing waits.
  struct Ended {};
  using PumpItem = std::variant<ControlEnvelope, OutgoingFrame, Ended>;
  asio::awaitable<PumpItem> next(std::minstd_rand& rng);
  // The pump's end: refuses frames and wakes every waiting sender.
  void close_receiver();

  // Writing past the pump: while nothing is queued and the pump holds no
  // item (it is parked in next()), a caller may claim the stream and write
  // one message itself; the pump takes nothing until it is released, so the
  // order of messages stays the order they were handed over. `unsent` goes
  // back to the front of the queue for the pump.
  bool try_claim_inline();
  void release_inline(std::optional<ControlEnvelope> unsent = std::nullopt);

  // Sender counting of the frame channel: the channel ends for the pump
  // when the last FrameSender is gone.
  void add_sender();
  void drop_sender();

 private:
  mutable std::mutex mu_;
  std::deque<ControlEnvelope> control_;
  std::deque<OutgoingFrame> frames_;
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
  bool pump_holding_ = false;  // the pump is writing the item next() gave it
  bool inline_busy_ = false;   // a caller writes past the pump
  async::WaitQueue pump_waiters_;
  async::WaitQueue send_waiters_;
};

// A strong sender of the outgoing-frames channel.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<Outbox> box) : box_(std::move(box)) { box_->add_sender(); }
  FrameSender(const FrameSender& o) : box_(o.box_) {
    if (box_) box_->add_sender();
  }
  FrameSender(FrameSender&& o) noexcept : box_(std::move(o.box_)) {}
  FrameSender& operator=(FrameSender o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~FrameSender() {
    if (box_) box_->drop_sender();
  }

  FrameSend try_send(OutgoingFrame f) const { return box_->try_send_frame(std::move(f)); }
  asio::awaitable<bool> send(OutgoingFrame f) const { return box_->send_frame(std::move(f)); }
  bool is_closed() const { return box_->frames_closed(); }
  const std::shared_ptr<Outbox>& outbox() const { return box_; }

 private:
  std::shared_ptr<Outbox> box_;
};

}  // namespace tervin::transport
