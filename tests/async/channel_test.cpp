// The bounded channel and tasks on the shared runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/task.h"

namespace tervin::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Blocks the test thread until the coroutine ends; get() rethrows its exception, which then fails
// the test. Because the caller waits here, callables may capture test locals by reference.
template <typename F>
void run(F f) {
  asio::co_spawn(new_strand(), std::move(f), asio::use_future).get();
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Channel, TrySendReportsFullAndClosed) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  // A refused value is not queued: 3 goes in only after the receive of 1 frees a slot, so the
  // buffer holds 2 and 3 when the receiver closes.
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), TrySend::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(4), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
  // Items buffered before the close stay readable.
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, TrySendWorksAfterACancelledReceive) {
  auto [tx, rx] = make_channel<int>(4);
  run([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    // The operator cancels the loser and waits for it to finish; index 1 is the timer. A receive
    // that stayed registered could swallow 7, so both values must still arrive, in order.
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(tx.try_send(7), TrySend::Sent);
    EXPECT_EQ(tx.try_send(8), TrySend::Sent);
    EXPECT_EQ(co_await rx.recv(), 7);
    EXPECT_EQ(co_await rx.recv(), 8);
  });
}

TEST(Channel, ClosesWhenAllSendersGoneAndWeakSendersDoNotKeepItOpen) {
  auto [tx, rx] = make_channel<int>(8);
  auto weak = tx.downgrade();
  {
    // tx2 and up each count as a sender until this block ends; moving tx into drop then removes
    // the last one.
    auto tx2 = tx;
    EXPECT_EQ(tx2.try_send(1), TrySend::Sent);
    auto up = weak.upgrade();
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->try_send(2), TrySend::Sent);
  }
  { auto drop = std::move(tx); }
  EXPECT_FALSE(weak.upgrade().has_value());
  run([rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
  });
}

TEST(Channel, WaitingSendResumesWhenRoomAppearsOrReceiverLeaves) {
  auto [tx, rx] = make_channel<int>(1);
  run([&, tx = tx]() mutable -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(1));
    // The sender is a parameter because a coroutine frame keeps its parameters, while captures
    // would die with the temporary lambda at the end of this statement.
    auto second = spawn([](Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(2); }(tx));
    co_await sleep(20ms);
    EXPECT_FALSE(second.is_finished());
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_TRUE(co_await second.join());
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_TRUE(co_await tx.send(3));
    auto blocked = spawn([](Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(4); }(tx));
    co_await sleep(20ms);
    // 3 fills the only slot, so 4 is waiting; closing must wake that send with false, or the join
    // below would hang.
    rx.close();
    EXPECT_FALSE(co_await blocked.join());
  });
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>(16);
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<Task<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn([](Sender<int> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(p * kEach + i);
    }(tx, p)));
  }
  { auto drop = std::move(tx); }
  // The test's own sender is gone by now; while it lived, recv would wait after the last item
  // instead of returning nullopt and ending the loop.
  run([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    long long sum = 0;
    int n = 0;
    while (auto v = co_await rx.recv()) {
      sum += *v;
      ++n;
    }
    // Producer p sends p * 2000 to p * 2000 + 1999, so 0 to 15999 arrive once each and sum to
    // 127992000. The sum catches a loss hidden by a duplicate, which the count alone misses.
    EXPECT_EQ(n, kProducers * kEach);
    long long total = static_cast<long long>(kProducers) * kEach;
    EXPECT_EQ(sum, total * (total - 1) / 2);
  });
}

struct Guard {
  std::shared_ptr<std::atomic<int>> hits;
  ~Guard() { hits->fetch_add(1); }
};

TEST(Task, AbortRunsGuardsOfTheCancelledCoroutine) {
  auto hits = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_channel<int>(1);
  // The receiver moves into the coroutine frame and dies with it. tx stays alive in the test, so
  // the receive cannot end with nullopt by itself.
  auto task = spawn([](std::shared_ptr<std::atomic<int>> hits, Receiver<int> rx) -> asio::awaitable<int> {
    Guard g{hits};
    auto v = co_await rx.recv();  // never satisfied
    co_return v.value_or(-1);
  }(hits, std::move(rx)));
  run([&]() -> asio::awaitable<void> {
    co_await sleep(20ms);
    task.abort();
    bool threw = false;
    try {
      co_await task.join();
    } catch (const std::system_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  });
  EXPECT_EQ(hits->load(), 1);
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);  // the receiver went with the task
}

}  // namespace
}  // namespace tervin::async
