#include "transport/control_queue.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

using namespace tervin::transport;
using tervin::v1::ControlEnvelope;

namespace {

ControlEnvelope mouse(std::uint64_t seq, std::uint32_t window, int type = 0, std::uint32_t button = 0,
                      std::uint32_t clicks = 0, std::uint32_t mods = 0) {
  ControlEnvelope e;
  e.set_seq(seq);
  auto* m = e.mutable_mouse_event();
  m->set_window_id(window);
  m->set_type(static_cast<tervin::v1::MouseEventType>(type));
  m->set_button(button);
  m->set_click_count(clicks);
  m->set_modifiers(mods);
  return e;
}

ControlEnvelope key(std::uint64_t seq) {
  ControlEnvelope e;
  e.set_seq(seq);
  e.mutable_key_event()->set_key_code(4);
  return e;
}

std::vector<std::uint64_t> drain(Outbox& box) {
  asio::io_context io;
  std::minstd_rand rng(1);
  std::vector<std::uint64_t> seqs;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (box.control_len() != 0) {
          auto item = co_await box.next(rng);
          if (auto* e = std::get_if<ControlEnvelope>(&item)) seqs.push_back(e->seq());
        }
      },
      asio::use_future);
  io.run();
  fut.get();
  return seqs;
}

}  // namespace

TEST(ControlQueue, CoalescesOnlyAnEqualMoveAtTheBack) {
  struct Case {
    const char* what;
    std::vector<ControlEnvelope> in;
    std::vector<std::uint64_t> out;
  } cases[] = {
      {"equal moves", {mouse(1, 5), mouse(2, 5)}, {2}},
      {"move then press", {mouse(1, 5), mouse(2, 5, 1)}, {1, 2}},
      {"press then move", {mouse(1, 5, 1), mouse(2, 5)}, {1, 2}},
      {"other window", {mouse(1, 5), mouse(2, 6)}, {1, 2}},
      {"other button", {mouse(1, 5, 0, 1), mouse(2, 5, 0, 2)}, {1, 2}},
      {"other clicks", {mouse(1, 5, 0, 0, 1), mouse(2, 5, 0, 0, 2)}, {1, 2}},
      {"other modifiers", {mouse(1, 5, 0, 0, 0, 1), mouse(2, 5, 0, 0, 0, 8)}, {1, 2}},
      {"only the last entry", {mouse(1, 5), key(2), mouse(3, 5)}, {1, 2, 3}},
      {"runs collapse to the newest", {mouse(1, 5), mouse(2, 5), mouse(3, 5), key(4), mouse(5, 5), mouse(6, 5)},
       {3, 4, 6}},
  };
  for (auto& c : cases) {
    Outbox box;
    FrameSender keep(std::shared_ptr<Outbox>(&box, [](Outbox*) {}));
    for (auto& e : c.in) ASSERT_EQ(box.enqueue_control(e), EnqueueResult::Queued) << c.what;
    EXPECT_EQ(drain(box), c.out) << c.what;
  }
}

TEST(ControlQueue, FiveHundredTwelveEntryRule) {
  Outbox box;
  for (int i = 0; i < 511; ++i) ASSERT_EQ(box.enqueue_control(key(i)), EnqueueResult::Queued);
  EXPECT_EQ(box.enqueue_control(mouse(600, 1)), EnqueueResult::Queued) << "the 512th entry is accepted";
  EXPECT_EQ(box.control_len(), 512u);
  EXPECT_EQ(box.enqueue_control(mouse(601, 1)), EnqueueResult::Queued) << "a coalescing move replaces the last";
  EXPECT_EQ(box.control_len(), 512u);
  EXPECT_EQ(box.enqueue_control(key(602)), EnqueueResult::Backlog);
  EXPECT_EQ(box.control_len(), 512u);
}

TEST(ControlQueue, ClosedAfterPumpEnds) {
  Outbox box;
  box.close_receiver();
  EXPECT_EQ(box.enqueue_control(key(1)), EnqueueResult::Closed);
  EXPECT_EQ(box.try_send_frame(OutgoingFrame{}), FrameSend::Closed);
  EXPECT_TRUE(box.frames_closed());
}

TEST(ControlQueue, FrameChannelBoundAndEnd) {
  auto box = std::make_shared<Outbox>();
  std::optional<FrameSender> tx(std::in_place, box);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(tx->try_send(OutgoingFrame{{}, 2}), FrameSend::Sent);
  EXPECT_EQ(tx->try_send(OutgoingFrame{}), FrameSend::Full);
  asio::io_context io;
  std::minstd_rand rng(7);
  int frames = 0;
  bool ended = false;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await box->next(rng);
          if (std::holds_alternative<Outbox::Ended>(item)) {
            ended = true;
            co_return;
          }
          if (std::holds_alternative<OutgoingFrame>(item) && ++frames == 512) tx.reset();
        }
      },
      asio::use_future);
  io.run();
  fut.get();
  EXPECT_EQ(frames, 512);
  EXPECT_TRUE(ended) << "the last sender gone ends the pump";
}

// A caller may write past the pump only while nothing waits and the pump
// holds no item; the pump takes nothing while it does, and what it hands
// back goes ahead of what was queued meanwhile.
TEST(ControlQueue, InlineClaimKeepsTheOrderWithThePump) {
  {
    Outbox box;
    FrameSender keep(std::shared_ptr<Outbox>(&box, [](Outbox*) {}));
    ASSERT_TRUE(box.try_claim_inline());
    EXPECT_FALSE(box.try_claim_inline()) << "one writer at a time";
    ASSERT_EQ(box.enqueue_control(key(2)), EnqueueResult::Queued);
    box.release_inline(key(1));
    EXPECT_FALSE(box.try_claim_inline()) << "entries wait";
    EXPECT_EQ(drain(box), (std::vector<std::uint64_t>{1, 2}));
  }
  {
    Outbox box;
    FrameSender keep(std::shared_ptr<Outbox>(&box, [](Outbox*) {}));
    asio::io_context io;
    std::minstd_rand rng(3);
    std::vector<std::uint64_t> seqs;
    auto take_one = [&]() -> asio::awaitable<void> {
      auto item = co_await box.next(rng);
      if (auto* e = std::get_if<ControlEnvelope>(&item)) seqs.push_back(e->seq());
    };
    ASSERT_TRUE(box.try_claim_inline());
    ASSERT_EQ(box.enqueue_control(key(5)), EnqueueResult::Queued);
    asio::co_spawn(io, take_one(), asio::detached);
    io.poll();
    EXPECT_TRUE(seqs.empty()) << "the pump waits while a caller writes";
    box.release_inline();
    io.restart();
    io.poll();
    ASSERT_EQ(seqs, (std::vector<std::uint64_t>{5}));
    EXPECT_FALSE(box.try_claim_inline()) << "the pump holds its item until it asks for the next";
    asio::co_spawn(io, take_one(), asio::detached);
    io.restart();
    io.poll();
    ASSERT_TRUE(box.try_claim_inline()) << "the pump is parked and nothing waits";
    box.release_inline();
    ASSERT_EQ(box.enqueue_control(key(6)), EnqueueResult::Queued);
    io.restart();
    io.poll();
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{5, 6}));
  }
  {
    Outbox box;
    box.close_receiver();
    EXPECT_FALSE(box.try_claim_inline()) << "a closed box";
  }
}
