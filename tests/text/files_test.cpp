#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/dirs.h"
#include "text/app_dirs.h"
#include "text/files.h"

namespace tervin::text {
namespace {

struct TempDir : tervin::testing::TempDir {
  TempDir() : tervin::testing::TempDir("tervin-text") {}
};

std::string slurp(const std::filesystem::path& p) { return tervin::testing::read_file(p); }

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The real operations, with a failure injected at one named step.
class FaultyOps : public platform::FileOps {
 public:
  std::string fail_at;
  int replaces = 0;
  std::vector<std::string> created;

  std::error_code create_exclusive(const std::filesystem::path& p, platform::NativeFile& f) override {
    if (fail_at == "create") return std::make_error_code(std::errc::permission_denied);
    auto ec = real().create_exclusive(p, f);
    if (!ec) created.push_back(p.filename().string());
    return ec;
  }
  std::error_code write_all(platform::NativeFile f, std::string_view b) override {
    if (fail_at == "write") return std::make_error_code(std::errc::no_space_on_device);
    return real().write_all(f, b.substr(0, fail_at == "short" ? b.size() / 2 : b.size()));
  }
  std::error_code flush(platform::NativeFile f) override {
    if (fail_at == "flush") return std::make_error_code(std::errc::io_error);
    return real().flush(f);
  }
  std::error_code close(platform::NativeFile f) override { return real().close(f); }
  std::error_code replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    ++replaces;
    if (fail_at == "replace") return std::make_error_code(std::errc::permission_denied);
    return real().replace(a, b);
  }
  std::error_code sync_directory(const std::filesystem::path& d) override {
    if (fail_at == "dirsync") return std::make_error_code(std::errc::io_error);
    return real().sync_directory(d);
  }
  std::error_code remove(const std::filesystem::path& p) override { return real().remove(p); }

 private:
  static platform::FileOps& real() { return platform::native_file_ops(); }
};

TEST(AtomicWrite, ReplacesTargetWithOneRenameOwnerOnly) {
  TempDir dir;
  const auto target = dir.path() / "identity.json";
  std::ofstream(target) << "old";
  FaultyOps ops;
  ASSERT_TRUE(write_file_atomically(target, "new content", ops, random_temp_name).has_value());
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(ops.replaces, 1);
  ASSERT_EQ(ops.created.size(), 1u);
  EXPECT_EQ(ops.created[0].size(), 10u);
  EXPECT_EQ(ops.created[0].rfind(".tmp", 0), 0u);
  for (char c : ops.created[0].substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"identity.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, InjectedFailuresLeaveTargetAndNoTemporaryFile) {
  for (const std::string step : {"create", "write", "flush", "replace"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const auto target = dir.path() / "network-override.json";
    std::ofstream(target) << "previous";
    FaultyOps ops;
    ops.fail_at = step;
    const auto r = write_file_atomically(target, "replacement", ops, random_temp_name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(slurp(target), "previous");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"network-override.json"});
    if (step == "create") {
      EXPECT_NE(r.error().cause().find(".tmp"), std::string::npos) << r.error().cause();
    }
  }
  // A failed directory sync happens after the rename: the new content stands.
  TempDir dir;
  FaultyOps ops;
  ops.fail_at = "dirsync";
  EXPECT_TRUE(write_file_atomically(dir.path() / "f", "x", ops, random_temp_name).has_value());
  EXPECT_EQ(slurp(dir.path() / "f"), "x");
}

TEST(AtomicWrite, CollidingTemporaryNamesAreRetried) {
  TempDir dir;
  std::ofstream(dir.path() / ".tmpAAAAAA") << "someone else's";
  std::ofstream(dir.path() / ".tmpBBBBBB") << "someone else's";
  std::vector<std::string> names = {".tmpAAAAAA", ".tmpBBBBBB", ".tmpCCCCCC"};
  std::size_t next = 0;
  FaultyOps ops;
  ASSERT_TRUE(write_file_atomically(dir.path() / "t", "data", ops, [&] { return names[next++]; }).has_value());
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(slurp(dir.path() / ".tmpAAAAAA"), "someone else's");
  EXPECT_EQ(slurp(dir.path() / "t"), "data");

  // Every name taken: gives up after the attempt limit.
  int calls = 0;
  const auto r = write_file_atomically(dir.path() / "t", "other", ops, [&] {
    ++calls;
    return std::string(".tmpAAAAAA");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls, kTempNameAttempts);
  EXPECT_NE(r.error().cause().find("too many temporary files exist"), std::string::npos);
  EXPECT_EQ(slurp(dir.path() / "t"), "data");
}

TEST(AtomicWrite, RelativeTargetUsesCurrentDirectoryAndRootIsRefused) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto r = write_file_atomically("identity.json", "{}");
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(slurp(dir.path() / "identity.json"), "{}");
  EXPECT_FALSE(write_file_atomically("/", "x").has_value());
  EXPECT_FALSE(write_file_atomically("", "x").has_value());
}

TEST(ReadFile, MissingIsNotAnError) {
  TempDir dir;
  const auto missing = read_file_if_exists(dir.path() / "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  std::ofstream(dir.path() / "f") << "bytes";
  EXPECT_EQ(read_file_if_exists(dir.path() / "f").value(), std::optional<std::string>("bytes"));
  const auto dir_read = read_file_if_exists(dir.path());
  ASSERT_FALSE(dir_read.has_value());
  EXPECT_EQ(dir_read.error().kind(), ErrorKind::Io);
}

TEST(AppDirs, ConfigDirectoryOrderTable) {
  using P = std::filesystem::path;
  struct Case {
    std::optional<P> cell;
    std::optional<std::string> env;
    std::optional<P> folder;
    P expected;
  };
  const std::vector<Case> cases = {
      {P("/cell"), std::string("/env"), P("/home/u/.config"), P("/cell")},
      {P(""), std::string("/env"), P("/f"), P("/env")},
      {std::nullopt, std::string("/env"), P("/f"), P("/env")},
      {std::nullopt, std::string("   "), P("/f"), P("/f/tervin")},
      {std::nullopt, std::string("\t\xE3\x80\x80"), P("/f"), P("/f/tervin")},  // ideographic space is blank
      {std::nullopt, std::string(""), P("/f"), P("/f/tervin")},
      {std::nullopt, std::string(" /with blank"), P("/f"), P(" /with blank")},  // kept untrimmed
      {std::nullopt, std::string("/bad\xFF"), P("/f"), P("/f/tervin")},        // not valid UTF-8
      {std::nullopt, std::nullopt, P("/f"), P("/f/tervin")},
      {std::nullopt, std::nullopt, std::nullopt, P("./tervin")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_config_dir(c.cell, c.env, c.folder), c.expected) << c.expected;
  }
}

TEST(AppDirs, CellsEnvironmentAndPrivateDataFolder) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("TERVIN_CONFIG_DIR");
  set_app_dirs(std::nullopt, std::nullopt);
  EXPECT_EQ(config_dir(), home.path() / ".config" / "tervin");
  EXPECT_FALSE(std::filesystem::exists(config_dir()));  // lookups create nothing
  ::setenv("TERVIN_CONFIG_DIR", "   ", 1);
  EXPECT_EQ(config_dir(), home.path() / ".config" / "tervin");
  ::setenv("TERVIN_CONFIG_DIR", " /x", 1);
  EXPECT_EQ(config_dir(), std::filesystem::path(" /x"));
  ::unsetenv("TERVIN_CONFIG_DIR");

  const auto data = data_dir();
  EXPECT_EQ(data, home.path() / ".cache" / "tervin");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  set_app_dirs(std::filesystem::path(""), std::filesystem::path("/data/here"));
  EXPECT_EQ(config_dir(), home.path() / ".config" / "tervin");
  EXPECT_EQ(data_dir(), std::filesystem::path("/data/here"));
  set_app_dirs(std::filesystem::path("/cfg"), std::nullopt);
  EXPECT_EQ(config_dir(), std::filesystem::path("/cfg"));
  EXPECT_EQ(data_dir(), home.path() / ".cache" / "tervin");
  set_app_dirs(std::nullopt, std::nullopt);
}

TEST(AppDirs, PrivateDirectoriesAreOwnerOnly) {
  TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  ASSERT_FALSE(platform::create_private_directories(nested));
  for (const auto& p : {dir.path() / "a", nested}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(platform::create_private_directories(dir.path() / "file"));
}

}  // namespace
}  // namespace tervin::text
