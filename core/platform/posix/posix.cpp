/*
 * Implements the platform calls on POSIX: folder lookup from the environment and the password
 * database, directory creation with owner-only mode, and the file steps of an atomic replacement.
 * A caller replacing a file would go through create_exclusive, write_all, flush, close, replace
 * and sync_directory, in that order. FileOps failures come back as errno values in the system
 * category.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace tervin::platform {

namespace {

// Must be called straight after the failing call, since the next library call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::optional<fs::path> home_folder() {
  if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r may return 0 with a null result when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> absolute_env(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;  // relative XDG values are to be ignored
  return p;
}

// A directory of ours that no one else can enter or change.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a directory fails S_ISDIR. The mask 077 covers
  // all group and other bits: 0700 passes, 0750 does not.
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

class PosixFileOps final : public FileOps {
 public:
  std::error_code create_exclusive(const fs::path& path, NativeFile& out) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return last_error();
    out = fd;
    return {};
  }
  std::error_code write_all(NativeFile file, std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(static_cast<int>(file), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // write may take fewer bytes than asked: with 10 left and 4 written, the next round sends
      // the remaining 6.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }
  std::error_code flush(NativeFile file) override {
    while (::fsync(static_cast<int>(file)) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }
  std::error_code close(NativeFile file) override {
    // Linux releases the descriptor even when close reports EINTR; a retry could close one that
    // another thread has just opened.
    if (::close(static_cast<int>(file)) != 0 && errno != EINTR) return last_error();
    return {};
  }
  std::error_code replace(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }
  std::error_code sync_directory(const fs::path& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = last_error();
    ::close(fd);
    return ec;
  }
  std::error_code remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
};

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> user_config_folder() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

fs::path private_data_folder() {
  std::optional<fs::path> base = absolute_env("XDG_CACHE_HOME");
  if (!base) {
    if (auto home = home_folder()) base = *home / ".cache";
  }
  if (base) {
    const fs::path dir = *base / "tervin";
    (void)create_private_directories(dir);
    return dir;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const fs::path dir = tmp / ("tervin-" + std::to_string(getuid()));
  // EEXIST is let through because a folder from an earlier run is the normal case; the check below
  // decides whether it is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fs::path("tervin-data");
  // Someone else may have created the name first; then it is not ours to use.
  if (!is_private_dir(dir)) return fs::path("tervin-data");
  return dir;
}

std::error_code create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path cur;
  // For /a/b this tries /, /a and /a/b in turn. EEXIST says nothing about the kind of entry, so a
  // plain file in the last place is caught by the is_directory test after the loop.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return last_error();
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

FileOps& native_file_ops() {
  static PosixFileOps& ops = *new PosixFileOps();  // outlives exit: workers may still write
  return ops;
}

std::error_code read_whole_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // out is assigned only after a complete read, so an error leaves the caller's string untouched.
  out = std::move(data);
  return {};
}

}  // namespace tervin::platform
