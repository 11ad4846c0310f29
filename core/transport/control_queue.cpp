#include "transport/control_queue.h"

namespace tervin::transport {

namespace {

bool coalescable_moves(const ControlEnvelope& a, const ControlEnvelope& b) {
  if (a.payload_case() != ControlEnvelope::kMouseEvent || b.payload_case() != ControlEnvelope::kMouseEvent)
    return false;
  const auto& x = a.mouse_event();
  const auto& y = b.mouse_event();
  return x.type() == tervin::v1::MOUSE_EVENT_TYPE_MOVE && y.type() == tervin::v1::MOUSE_EVENT_TYPE_MOVE &&
         x.window_id() == y.window_id() && x.button() == y.button() && x.click_count() == y.click_count() &&
         x.modifiers() == y.modifiers();
}

}  // namespace

EnqueueResult Outbox::enqueue_control(ControlEnvelope env) {
  std::lock_guard lk(mu_);
  if (!receiver_open_) return EnqueueResult::Closed;
  // Only the newest entry is ever replaced: the new move goes to the back, so
  // its position and sequence number win.
  if (!control_.empty() && coalescable_moves(control_.back(), env)) control_.pop_back();
  if (control_.size() >= kControlQueueLimit) return EnqueueResult::Backlog;
  control_.push_back(std::move(env));
  pump_waiters_.notify_all();
  return EnqueueResult::Queued;
}

void Outbox::clear_control() {
  std::lock_guard lk(mu_);
  control_.clear();
}

std::size_t Outbox::control_len() const {
  std::lock_guard lk(mu_);
  return control_.size();
}

FrameSend Outbox::try_send_frame(OutgoingFrame f) {
  std::lock_guard lk(mu_);
  if (!receiver_open_) return FrameSend::Closed;
  if (frames_.size() >= kOutgoingFramesCapacity) return FrameSend::Full;
  frames_.push_back(std::move(f));
  pump_waiters_.notify_all();
  return FrameSend::Sent;
}

asio::awaitable<bool> Outbox::send_frame(OutgoingFrame f) {
  for (;;) {
    co_await send_waiters_.wait(mu_, [&] { return !receiver_open_ || frames_.size() < kOutgoingFramesCapacity; });
    std::lock_guard lk(mu_);
    if (!receiver_open_) co_return false;
    if (frames_.size() < kOutgoingFramesCapacity) {
      frames_.push_back(std::move(f));
      pump_waiters_.notify_all();
      co_return true;
    }
  }
}

bool Outbox::frames_closed() const {
  std::lock_guard lk(mu_);
  return !receiver_open_;
}

asio::awaitable<Outbox::PumpItem> Outbox::next(std::minstd_rand& rng) {
  {
    // Asking for the next item means the previous one is written.
    std::lock_guard lk(mu_);
    pump_holding_ = false;
  }
  for (;;) {
    co_await pump_waiters_.wait(mu_, [&] {
      return !receiver_open_ || (!inline_busy_ && (!control_.empty() || !frames_.empty() || senders_ == 0));
    });
    std::lock_guard lk(mu_);
    if (!receiver_open_) {
      PumpItem ended{Ended{}};
      co_return ended;
    }
    if (inline_busy_) continue;
    pump_holding_ = true;
    const bool queue_first = (rng() & 1) != 0;
    for (int pass = 0; pass < 2; ++pass) {
      const bool take_queue = (pass == 0) == queue_first;
      if (take_queue && !control_.empty()) {
        PumpItem item{std::move(control_.front())};
        control_.pop_front();
        co_return item;
      }
      if (!take_queue && !frames_.empty()) {
        PumpItem item{std::move(frames_.front())};
        frames_.pop_front();
        send_waiters_.notify_all();
        co_return item;
      }
    }
    pump_holding_ = false;
    if (senders_ == 0) {
      PumpItem ended{Ended{}};
      co_return ended;
    }
  }
}

bool Outbox::try_claim_inline() {
  std::lock_guard lk(mu_);
  if (!receiver_open_ || pump_holding_ || inline_busy_ || !control_.empty() || !frames_.empty()) return false;
  inline_busy_ = true;
  return true;
}

void Outbox::release_inline(std::optional<ControlEnvelope> unsent) {
  std::lock_guard lk(mu_);
  inline_busy_ = false;
  if (unsent && receiver_open_) control_.push_front(std::move(*unsent));
  if (!control_.empty() || !frames_.empty() || senders_ == 0) pump_waiters_.notify_all();
}

void Outbox::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_open_ = false;
  frames_.clear();
  send_waiters_.notify_all();
  pump_waiters_.notify_all();
}

void Outbox::add_sender() {
  std::lock_guard lk(mu_);
  ++senders_;
}

void Outbox::drop_sender() {
  std::lock_guard lk(mu_);
  if (--senders_ == 0) pump_waiters_.notify_all();
}

}  // namespace tervin::transport
