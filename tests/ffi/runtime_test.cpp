// The runtime handle's cells, task slots, host stop and endpoint shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "ffi/fake_endpoint.h"
#include "ffi/runtime_handle.h"
#include "identity/test_util.h"

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using identity::test::TempDir;

struct Handle {
  RuntimeHandle* h;
  explicit Handle(const TempDir& dir) : h(tervin_runtime_create_with_dir("t", dir.path().c_str())) {}
  ~Handle() { tervin_runtime_destroy(h); }
  RuntimeHandle* operator->() { return h; }
};

std::string identity_json(RuntimeHandle* h) {
  char* j = tervin_get_identity_json(h);
  std::string s = j ? j : "<null>";
  tervin_free_string(j);
  return s;
}

TEST(PoisonCell, FailureDuringAHoldPoisonsForGood) {
  PoisonCell<int> cell(1);
  EXPECT_FALSE(cell.lock().poisoned());
  try {
    auto g = cell.lock();
    *g = 2;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  auto g = cell.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);  // reachable, but the holder is told
  auto moved = std::move(g);
  EXPECT_TRUE(moved.poisoned());
}

TEST(PoisonCell, HoldTakenWhileUnwindingDoesNotPoison) {
  PoisonCell<int> cell(0);
  struct Unwinder {
    PoisonCell<int>* c;
    ~Unwinder() { *c->lock() = 5; }  // runs during unwinding, completes normally
  };
  try {
    Unwinder u{&cell};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(cell.lock().poisoned());
}

TEST(Runtime, PoisonedCellsGiveTheirStatedResults) {
  TempDir dir;
  Handle h(dir);
  ASSERT_NE(h.h, nullptr);
  h->coord_status->poison_for_testing();
  h->host_ticket->poison_for_testing();
  const auto json = identity_json(h.h);
  EXPECT_NE(json.find(R"("host_ticket":"","coord_status":"","wan_config")"), std::string::npos) << json;

  // Poisoned slots are skipped by destroy; the generation still advances.
  h->connect_task->poison_for_testing();
  const auto before = h->connect_generation->load();
  cancel_connect_task(*h.h);
  EXPECT_EQ(h->connect_generation->load(), before + 1);
  h->host_stop->poison_for_testing();
  h->host_registration->poison_for_testing();
}

TEST(Runtime, PoisonedSettingsRefuseOrGiveNull) {
  TempDir dir;
  Handle h(dir);
  ASSERT_NE(h.h, nullptr);
  // Poisoning the shared settings cell affects every handle of the identity,
  // so this test uses a directory of its own.
  h->settings->poison_for_testing();
  EXPECT_EQ(tervin_get_identity_json(h.h), nullptr);
  EXPECT_EQ(tervin_remove_trusted_peer(h.h, "x"), -3);
  EXPECT_THROW(settings_snapshot(*h.h), std::exception);
}

TEST(Runtime, FreshHandleState) {
  TempDir dir;
  Handle a(dir);
  Handle b(dir);
  ASSERT_NE(a.h, nullptr);
  EXPECT_EQ(a->control_seq.load(), 10u);
  EXPECT_EQ(a->settings, b->settings);
  EXPECT_EQ(a->shared_host, b->shared_host);
  EXPECT_EQ(a->lan_discovery, b->lan_discovery);
  EXPECT_NE(a->active_session, b->active_session);
  EXPECT_EQ(a->shared_host->handle_count.load(), 2u);
  const auto cells = registered_cells_for_testing(dir.path() / "identity.json");
  ASSERT_TRUE(cells.has_value());
  EXPECT_EQ(cells->settings, a->settings);
}

TEST(Runtime, TaskSlotsAndGenerations) {
  TempDir dir;
  Handle h(dir);
  ASSERT_NE(h.h, nullptr);
  std::atomic<int> aborted_first{0}, aborted_second{0}, aborted_stored{0};

  auto [g1, counter] = begin_connect(*h.h);
  EXPECT_EQ(g1, 1u);
  store_connect_task(*h.h, TaskHandle{[&] { ++aborted_first; }});
  EXPECT_TRUE(is_current(counter, g1));

  auto [g2, counter2] = begin_connect(*h.h);  // aborts the first
  EXPECT_EQ(aborted_first.load(), 1);
  EXPECT_FALSE(is_current(counter, g1));
  EXPECT_TRUE(is_current(counter2, g2));
  store_connect_task(*h.h, TaskHandle{[&] { ++aborted_second; }});
  store_connect_task(*h.h, TaskHandle{[&] { ++aborted_stored; }});  // detaches, no abort
  EXPECT_EQ(aborted_second.load(), 0);

  auto [d1, dcounter] = begin_diagnosis(*h.h);
  std::atomic<int> diag_aborted{0};
  store_diagnosis_task(*h.h, TaskHandle{[&] { ++diag_aborted; }});

  tervin_runtime_destroy(h.h);  // cancels both slots
  h.h = nullptr;
  EXPECT_EQ(aborted_stored.load(), 1);
  EXPECT_EQ(aborted_second.load(), 0);
  EXPECT_EQ(diag_aborted.load(), 1);
  EXPECT_FALSE(is_current(counter2, g2));  // the counters outlive the handle
  EXPECT_FALSE(is_current(dcounter, d1));
}

TEST(Runtime, StopHostStateSendsStopAndGivesBackTheRegistration) {
  TempDir dir;
  Handle h(dir);
  ASSERT_NE(h.h, nullptr);
  std::atomic<int> stops{0};
  *h->host_stop->lock() = HostStopSender{[&] { ++stops; }};
  h->shared_host->host_registrations.fetch_add(1);
  *h->host_registration->lock() = h->shared_host;
  stop_host_state(*h.h);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(h->shared_host->host_registrations.load(), 0u);
  stop_host_state(*h.h);  // nothing left to stop
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(h->shared_host->host_registrations.load(), 0u);
}

using testing::FakeEndpoint;

TEST(Runtime, LastHandleOfAnIdentityClosesTheIdleEndpoint) {
  TempDir dir;
  auto* a = tervin_runtime_create_with_dir(nullptr, dir.path().c_str());
  auto* b = tervin_runtime_create_with_dir(nullptr, dir.path().c_str());
  ASSERT_TRUE(a && b);
  auto cell = a->shared_host;
  auto ep = std::make_shared<FakeEndpoint>();
  auto closed = ep->done.get_future();
  *cell->endpoint_slot.lock() = EndpointRecord{ep};

  tervin_runtime_destroy(a);
  // The first of two handles spawns no shutdown; run one ourselves to be sure
  // nothing was queued before it.
  EXPECT_EQ(cell->handle_count.load(), 1u);
  EXPECT_FALSE(ep->closed.load());

  cell->client_uses.fetch_add(1);  // in use: a shutdown leaves it bound
  asio::co_spawn(async::runtime(), shutdown_host_endpoint(cell), asio::use_future).get();
  EXPECT_FALSE(ep->closed.load());
  EXPECT_TRUE(cell->endpoint_slot.lock()->has_value());
  cell->client_uses.fetch_sub(1);

  tervin_runtime_destroy(b);
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(cell->endpoint_slot.lock()->has_value());
}

TEST(Sync, FifoLockGrantsInArrivalOrder) {
  FifoLock lock;
  std::vector<int> order;
  std::mutex mu;
  auto strand = asio::make_strand(async::runtime());
  std::promise<void> first_held, release_first;
  auto release = release_first.get_future().share();
  auto holder = [&]() -> asio::awaitable<void> {
    auto p = co_await lock.acquire();
    first_held.set_value();
    release.wait();  // blocks one worker; the others keep running
    std::lock_guard lk(mu);
    order.push_back(0);
  };
  auto f0 = asio::co_spawn(async::runtime(), holder(), asio::use_future);
  first_held.get_future().wait();
  std::vector<std::future<void>> waiters;
  for (int i = 1; i <= 5; ++i) {
    std::promise<void> queued;
    auto q = queued.get_future();
    waiters.push_back(asio::co_spawn(
        strand,
        [&, i, queued = std::move(queued)]() mutable -> asio::awaitable<void> {
          auto acquiring = lock.acquire();
          queued.set_value();
          auto p = co_await std::move(acquiring);
          std::lock_guard lk(mu);
          order.push_back(i);
        },
        asio::use_future));
    q.wait();
  }
  release_first.set_value();
  f0.get();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Sync, ChangeNotifierWakesCurrentWaitersOnly) {
  ChangeNotifier n;
  n.notify_waiters();  // no permit is stored for later waiters
  auto timed = asio::co_spawn(asio::make_strand(async::runtime()), n.wait_for(50ms), asio::use_future);
  EXPECT_FALSE(timed.get());

  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(asio::co_spawn(asio::make_strand(async::runtime()), n.wait_for(60s), asio::use_future));
  }
  // Keep notifying until every waiter has registered and woken.
  for (auto& w : waiting) {
    while (w.wait_for(10ms) != std::future_status::ready) n.notify_waiters();
    EXPECT_TRUE(w.get());
  }
}

}  // namespace
}  // namespace tervin::ffi
