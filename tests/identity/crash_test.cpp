// A process killed in the middle of replacing an identity file leaves the
// previous file whole: the new bytes sit in a temporary file until the rename.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "identity/store.h"
#include "test_util.h"
#include "text/files.h"

namespace tervin::identity {
namespace {

namespace fs = std::filesystem;

// Forwards to the real file steps but kills the process instead of renaming
// over `victim` (after the temporary file was written and flushed).
class KillBeforeRename final : public platform::FileOps {
 public:
  explicit KillBeforeRename(std::string victim) : victim_(std::move(victim)) {}
  std::error_code create_exclusive(const fs::path& p, platform::NativeFile& out) override {
    return real().create_exclusive(p, out);
  }
  std::error_code write_all(platform::NativeFile f, std::string_view b) override { return real().write_all(f, b); }
  std::error_code flush(platform::NativeFile f) override { return real().flush(f); }
  std::error_code close(platform::NativeFile f) override { return real().close(f); }
  std::error_code replace(const fs::path& from, const fs::path& to) override {
    if (to.filename() == victim_) ::kill(::getpid(), SIGKILL);
    return real().replace(from, to);
  }
  std::error_code sync_directory(const fs::path& d) override { return real().sync_directory(d); }
  std::error_code remove(const fs::path& p) override { return real().remove(p); }

 private:
  static platform::FileOps& real() { return platform::native_file_ops(); }
  std::string victim_;
};

// Runs `body` in a child process whose write of `victim` dies before the rename.
void run_killed_child(const std::string& victim, const std::function<void()>& body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static KillBeforeRename ops(victim);
    set_file_writer_for_testing([](const fs::path& target, std::string_view bytes) {
      return text::write_file_atomically(target, bytes, ops, text::random_temp_name);
    });
    body();
    ::_exit(0);  // not reached when the kill happened
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited normally";
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(CrashSafety, KillBeforeRenamingIdentityKeepsTheOldFile) {
  test::TempDir tmp;
  auto first = load_or_create_identity(tmp.path(), std::string("Desk"));
  ASSERT_TRUE(first);
  const std::string identity_before = test::read_file(tmp.path() / "identity.json");
  const std::string recovery_before = test::read_file(tmp.path() / "recovery.json");

  run_killed_child("identity.json", [&] {
    auto id = load_or_create_identity(tmp.path(), std::nullopt);
    TrustedPeer p;
    p.device_id = "peer";
    p.device_name = "Peer";
    (void)upsert_trusted_peer(id.value(), p);
  });

  EXPECT_EQ(test::read_file(tmp.path() / "identity.json"), identity_before);
  EXPECT_EQ(test::read_file(tmp.path() / "recovery.json"), recovery_before);
  // The new record was written whole into the temporary file.
  auto temps = temp_files(tmp.path());
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_NE(test::read_file(tmp.path() / temps[0]).find("\"peer\""), std::string::npos);

  test::LogCapture logs;
  auto again = load_or_create_identity(tmp.path(), std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->device_id, first->device_id);
  EXPECT_EQ(again->endpoint_key.secret(), first->endpoint_key.secret());
  EXPECT_TRUE(again->trusted_peers.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "damaged.json"));
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

TEST(CrashSafety, KillBetweenIdentityAndRecoveryWrites) {
  test::TempDir tmp;
  auto first = load_or_create_identity(tmp.path(), std::string("Desk"));
  ASSERT_TRUE(first);
  run_killed_child("recovery.json", [&] {
    auto id = load_or_create_identity(tmp.path(), std::nullopt);
    (void)set_device_code(id.value(), "222333444");
  });
  auto again = load_or_create_identity(tmp.path(), std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->device_code, "222333444");
  EXPECT_EQ(again->device_id, first->device_id);
}

TEST(CrashSafety, KillDuringCreationLeavesNoIdentity) {
  test::TempDir tmp;
  run_killed_child("identity.json", [&] { (void)load_or_create_identity(tmp.path(), std::string("Desk")); });
  EXPECT_FALSE(fs::exists(tmp.path() / "identity.json"));
  auto id = load_or_create_identity(tmp.path(), std::string("Desk"));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(fs::exists(tmp.path() / "identity.json"));
  EXPECT_TRUE(load_or_create_identity(tmp.path(), std::nullopt));
}

}  // namespace
}  // namespace tervin::identity
