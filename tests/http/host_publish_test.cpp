// Host publication at the local addressing service, on an injected clock
// (and once on real time).
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "host/wan_publish.h"
#include "http/http_fixture.h"
#include "wan/coord_client.h"

namespace tervin::host {
namespace {

using namespace std::chrono_literals;
using testing::CoordTestServer;
using testing::pki;
using testing::ScriptedReply;

// Time moves only when the test says so; timers fire on the test's thread.
class ManualClock : public PublishClock {
 public:
  PublishInstant now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void call_at(PublishInstant at, std::function<void()> fire) override {
    std::lock_guard lk(mu_);
    timers_.emplace(at, std::move(fire));
    armed_.push_back(at - now_);
    cv_.notify_all();
  }
  // Waits until the task has armed `n` timers in all; the n-th was `d` ahead.
  void expect_armed(std::size_t n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return armed_.size() >= n; })) << "armed " << armed_.size();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(armed_[n - 1]), d) << "timer " << n;
  }
  void advance(std::chrono::milliseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu_);
      now_ += d;
      while (!timers_.empty() && timers_.begin()->first <= now_) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    for (auto& f : due) f();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  PublishInstant now_{};
  std::multimap<PublishInstant, std::function<void()>> timers_;
  std::vector<PublishInstant::duration> armed_;
};

ScriptedReply reply(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

class HostPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::DeviceIdentity id;
    id.device_code = "123456789";
    id.device_id = "dev-1";
    id.device_name = "书房电脑";
    id.endpoint_key = identity::new_endpoint_key();
    id.wan_config.coord_url = srv_.url();
    identity_ = std::make_shared<ffi::PoisonCell<identity::DeviceIdentity>>(std::move(id));
  }
  void TearDown() override {
    if (task_.valid() && !task_.is_finished()) {
      stop_->store(true);
      signals_->stop_changed();
      for (int i = 0; i < 2000 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    }
  }
  testing::TestHttpsRoots roots_;

  void start(std::shared_ptr<PublishClock> clock, bool probe_bound = false) {
    PublishConfig cfg;
    cfg.source.ticket = [this](const identity::DeviceIdentity& copy) {
      std::lock_guard lk(mu_);
      return PublishTicket{"tervin://t-" + copy.device_code + "-" + suffix_, relays_};
    };
    cfg.source.probe_bound = probe_bound;
    cfg.source.refresh_external_address = [this]() -> asio::awaitable<void> {
      ++refreshes_;
      std::function<void()> hook;
      {
        std::lock_guard lk(mu_);
        hook.swap(in_refresh_);
      }
      if (hook) hook();
      co_return;
    };
    cfg.access_code = "654321";
    cfg.identity = identity_;
    cfg.ticket_slot = ticket_slot_;
    cfg.status_slot = status_slot_;
    cfg.stop = stop_;
    cfg.running = running_;
    cfg.signals = signals_;
    cfg.clock = std::move(clock);
    task_ = async::spawn(host_wan_publish_task(std::move(cfg)));
  }
  // Through the 6 s online wait and the 250 ms address wait to the first wait.
  void start_manual(bool probe_bound = false) {
    start(clock_, probe_bound);
    clock_->expect_armed(1, 6000ms);
    clock_->advance(6000ms);
    clock_->expect_armed(2, 250ms);
    clock_->advance(250ms);
  }
  void set_ticket(std::string suffix, bool relays) {
    std::lock_guard lk(mu_);
    suffix_ = std::move(suffix);
    relays_ = relays;
  }
  std::string status() { return *status_slot_->lock(); }
  std::string ticket() { return *ticket_slot_->lock(); }
  std::size_t registrations() { return srv_.request_count("/v1/register"); }

  CoordTestServer srv_{pki().roots_leaf};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ffi::PoisonCell<identity::DeviceIdentity>> identity_;
  std::shared_ptr<ffi::PoisonCell<std::string>> ticket_slot_ = std::make_shared<ffi::PoisonCell<std::string>>();
  std::shared_ptr<ffi::PoisonCell<std::string>> status_slot_ =
      std::make_shared<ffi::PoisonCell<std::string>>("未启动");
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<PublishSignals> signals_ = std::make_shared<PublishSignals>();
  std::atomic<int> refreshes_{0};
  async::Task<void> task_;
  std::mutex mu_;
  std::function<void()> in_refresh_;  // run once, inside the next refresh
  std::string suffix_ = "a";
  bool relays_ = false;
};

TEST_F(HostPublishTest, ScheduleCodeAssignmentRefusalOutageAndStop) {
  srv_.script("/v1/register", reply(R"({"ok":true,"assigned_code":"987654321","message":""})"));
  start_manual();
  // The assigned code is adopted and registered again at once; only that
  // second registration writes a text.
  clock_->expect_armed(3, 60000ms);
  ASSERT_EQ(registrations(), 2u);
  EXPECT_EQ(identity_->lock()->device_code, "987654321");
  EXPECT_EQ(ticket(), "tervin://t-987654321-a");
  EXPECT_EQ(status(), kStatusRegistered);
  {
    const auto second = nlohmann::json::parse(srv_.requests().back().body);
    EXPECT_EQ(second["device_code"], "987654321");
    EXPECT_EQ(second["ticket"], "tervin://t-987654321-a");
    EXPECT_EQ(second["pin_proof_hex"], wan::make_pin_proof("987654321", "654321"));
  }
  srv_.clear_scripts();

  // Unchanged ticket and URL: the pass at 60 s does not register, the one at 120 s does.
  clock_->advance(60000ms);
  clock_->expect_armed(4, 60000ms);
  EXPECT_EQ(registrations(), 2u);
  clock_->advance(60000ms);
  clock_->expect_armed(5, 60000ms);
  EXPECT_EQ(registrations(), 3u);
  const auto stored = srv_.registration("987654321");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->signed_text_version, 2);
  EXPECT_EQ(stored->pin_proof_hex, wan::make_pin_proof("987654321", "654321"));
  EXPECT_EQ(status(), kStatusRegistered);

  // A changed ticket (an address change) registers 250 ms later.
  set_ticket("b", true);
  signals_->addresses_changed();
  clock_->expect_armed(6, 250ms);
  clock_->advance(250ms);
  clock_->expect_armed(7, 60000ms);
  EXPECT_EQ(registrations(), 4u);
  EXPECT_EQ(ticket(), "tervin://t-987654321-b");
  EXPECT_EQ(srv_.registration("987654321")->ticket, "tervin://t-987654321-b");
  EXPECT_EQ(status(), kStatusRegisteredRelay);

  // A changed service URL registers at the next pass.
  identity_->lock()->wan_config.coord_url = srv_.url() + "/";
  clock_->advance(60000ms);
  clock_->expect_armed(8, 60000ms);
  EXPECT_EQ(registrations(), 5u);

  // Refused (ok false): its text, and the next pass tries again.
  srv_.script("/v1/register", reply(R"({"ok":false,"assigned_code":"","message":"设备码冲突"})"));
  set_ticket("c", false);
  signals_->addresses_changed();
  clock_->expect_armed(9, 250ms);
  clock_->advance(250ms);
  clock_->expect_armed(10, 60000ms);
  EXPECT_EQ(registrations(), 6u);
  EXPECT_EQ(status(), "寻址注册拒绝: 设备码冲突");
  clock_->advance(60000ms);
  clock_->expect_armed(11, 60000ms);
  EXPECT_EQ(registrations(), 7u);

  // Down: the error text, with and without relays; then back.
  ScriptedReply reset;
  reset.action = ScriptedReply::Action::Reset;
  srv_.script("/v1/register", reset);
  clock_->advance(60000ms);
  clock_->expect_armed(12, 60000ms);
  const std::string down = status();
  const std::string prefix = "寻址服务连接失败: ";
  ASSERT_EQ(down.rfind(prefix, 0), 0u) << down;
  const std::string err = down.substr(prefix.size());
  EXPECT_FALSE(err.empty());
  set_ticket("c", true);
  clock_->advance(60000ms);
  clock_->expect_armed(13, 60000ms);
  EXPECT_EQ(status(), "中继在线（寻址服务暂不可达，可用连接串直连: " + err + "）");
  srv_.clear_scripts();
  clock_->advance(60000ms);
  clock_->expect_armed(14, 60000ms);
  EXPECT_EQ(status(), kStatusRegisteredRelay);
  const std::size_t before_stop = srv_.requests().size();

  // Stop: the task ends in its wait; nothing is withdrawn, the text stays.
  stop_->store(true);
  signals_->stop_changed();
  for (int i = 0; i < 2000 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task_.is_finished());
  clock_->advance(120000ms);
  EXPECT_EQ(srv_.requests().size(), before_stop);
  for (const auto& r : srv_.requests()) EXPECT_EQ(r.target, "/v1/register");
  EXPECT_EQ(status(), kStatusRegisteredRelay);
}

TEST_F(HostPublishTest, WithoutServiceRefreshScheduleAndWakeUpOrder) {
  identity_->lock()->wan_config.coord_url = " \t ";
  start_manual(true);
  clock_->expect_armed(3, 60000ms);
  EXPECT_EQ(status(), kStatusLanOnly);
  EXPECT_EQ(ticket(), "tervin://t-123456789-a");

  // The refresh runs 180 s after the start, not before.
  set_ticket("a", true);
  clock_->advance(60000ms);
  clock_->expect_armed(4, 60000ms);
  EXPECT_EQ(status(), kStatusRelayNoService);
  clock_->advance(60000ms);
  clock_->expect_armed(5, 60000ms);
  EXPECT_EQ(refreshes_.load(), 0);
  // All wake-ups at once are taken in order: the stop signal (not a stop:
  // a pass at once), the network change (a forced refresh 250 ms later),
  // then the address change (250 ms, no refresh), then the timer. They are
  // reported inside the 180 s pass, so all are pending when the task next
  // waits (a waiting task would take the first one before the others came).
  {
    std::lock_guard lk(mu_);
    in_refresh_ = [this] {
      signals_->addresses_changed();
      signals_->network_changed();
      signals_->stop_changed();
    };
  }
  clock_->advance(60000ms);
  clock_->expect_armed(6, 60000ms);
  EXPECT_EQ(refreshes_.load(), 1);
  clock_->expect_armed(7, 60000ms);  // the pass after the stop signal
  clock_->expect_armed(8, 250ms);    // the network change
  EXPECT_EQ(refreshes_.load(), 1);
  clock_->advance(250ms);
  clock_->expect_armed(9, 60000ms);
  EXPECT_EQ(refreshes_.load(), 2);  // forced, 180 s had not passed
  clock_->expect_armed(10, 250ms);  // the address change
  clock_->advance(250ms);
  clock_->expect_armed(11, 60000ms);
  EXPECT_EQ(refreshes_.load(), 2);
  EXPECT_EQ(srv_.requests().size(), 0u);

  // The endpoint going away ends the task.
  signals_->addresses_changed(true);
  for (int i = 0; i < 2000 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task_.is_finished());
}

TEST_F(HostPublishTest, NoRefreshWithoutBoundProbeSocketAndEndsWhenHostStops) {
  identity_->lock()->wan_config.coord_url = "";
  start_manual(false);
  clock_->expect_armed(3, 60000ms);
  signals_->network_changed();
  clock_->expect_armed(4, 250ms);
  clock_->advance(250ms);
  clock_->expect_armed(5, 60000ms);
  clock_->advance(180000ms);
  clock_->expect_armed(6, 60000ms);
  EXPECT_EQ(refreshes_.load(), 0);
  running_->store(false);  // seen at the start of the next pass
  clock_->advance(60000ms);
  for (int i = 0; i < 2000 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task_.is_finished());
}

TEST_F(HostPublishTest, RegistersOnRealTime) {
  start(nullptr);
  signals_->endpoint_online();
  signals_->addresses_changed();
  for (int i = 0; i < 2000 && status() != kStatusRegistered; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(status(), kStatusRegistered);
  const auto stored = srv_.registration("123456789");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->signed_text_version, 2);
  EXPECT_EQ(stored->ticket, "tervin://t-123456789-a");
  stop_->store(true);
  signals_->stop_changed();
  for (int i = 0; i < 2000 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task_.is_finished());
}

}  // namespace
}  // namespace tervin::host
