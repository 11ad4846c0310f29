// The handle's cells handed to the host and connect flows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ffi/flow_glue.h"
#include "ffi/session_pumps.h"
#include "identity/test_util.h"
#include "transport/transport_test_support.h"

namespace tervin::ffi {
namespace {

struct Texts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  static void on_text(void* ud, const char* t) {
    auto* s = static_cast<Texts*>(ud);
    std::lock_guard lk(s->mu);
    s->got.emplace_back(t);
    s->cv.notify_all();
  }
};

TEST(FlowGlue, IdentityAccessFollowsTheSettingsCell) {
  identity::test::TempDir dir;
  RuntimeHandle* h = tervin_runtime_create_with_dir("glue", dir.path().c_str());
  ASSERT_NE(h, nullptr);
  auto access = identity_access(h->settings);
  auto snap = access.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->device_name, "glue");
  EXPECT_TRUE(access.with_lock([](identity::DeviceIdentity& id) { id.device_name = "renamed"; }));
  EXPECT_EQ(settings_snapshot(*h).device_name, "renamed");
  h->settings->poison_for_testing();
  EXPECT_FALSE(access.snapshot().has_value());
  EXPECT_FALSE(access.with_lock([](identity::DeviceIdentity&) {}));
  tervin_runtime_destroy(h);
}

TEST(FlowGlue, InstallerFillsTheActiveSlotAndTheEndTextArrives) {
  identity::test::TempDir dir;
  RuntimeHandle* h = tervin_runtime_create_with_dir("glue", dir.path().c_str());
  ASSERT_NE(h, nullptr);
  static Texts& storage = *new Texts();  // never destroyed: outlives every callback, even at exit
  auto* texts = &storage;
  HostCallbacks cb{nullptr, nullptr, &Texts::on_text, texts};
  transport::testing::SessionPair pair;
  auto session = pair.client->started.session;
  session_installer(*h, cb)(std::move(pair.client->started), "connected", kClientEndText);
  status_sink(cb)("status");
  EXPECT_EQ(h->active_session->lock()->get(), session.get());
  transport::close_session(pair.hs());
  std::unique_lock lk(texts->mu);
  ASSERT_TRUE(texts->cv.wait_for(lk, std::chrono::seconds(30), [&] { return texts->got.size() == 3; }));
  EXPECT_EQ(texts->got, (std::vector<std::string>{"connected", "status", kClientEndText}));
  lk.unlock();
  tervin_runtime_destroy(h);
}

}  // namespace
}  // namespace tervin::ffi
