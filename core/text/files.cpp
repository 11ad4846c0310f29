#include "text/files.h"

#include <random>

namespace tervin::text {

namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

bool is_collision(const std::error_code& ec) {
  return ec == std::errc::file_exists || ec == std::errc::address_in_use;
}

}  // namespace

CoreError io_error(const std::error_code& ec) {
  return CoreError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::string random_temp_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
  return name;
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes) {
  return write_file_atomically(target, bytes, platform::native_file_ops(), random_temp_name);
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, platform::FileOps& ops,
                                   const std::function<std::string()>& temp_name) {
  if (target.empty() || !target.has_relative_path()) {
    return CoreError::io("invalid input: path has no parent directory: " + quoted(target));
  }
  fs::path parent = target.parent_path();
  if (parent.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return io_error(ec);
    parent = cwd / parent;
  }

  fs::path temp;
  platform::NativeFile file = -1;
  bool created = false;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp = parent / temp_name();
    const std::error_code ec = ops.create_exclusive(temp, file);
    if (!ec) {
      created = true;
      break;
    }
    if (is_collision(ec)) continue;
    return CoreError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ") at path " + quoted(temp));
  }
  if (!created) return CoreError::io("too many temporary files exist at path " + quoted(parent));

  const auto abandon = [&](const std::error_code& ec, bool open) -> Result<void> {
    if (open) (void)ops.close(file);
    (void)ops.remove(temp);
    return io_error(ec);
  };
  if (auto ec = ops.write_all(file, bytes)) return abandon(ec, true);
  if (auto ec = ops.flush(file)) return abandon(ec, true);
  if (auto ec = ops.close(file)) return abandon(ec, false);
  if (auto ec = ops.replace(temp, target)) return abandon(ec, false);
  // The content is in place; a failed directory sync only weakens durability
  // across a power loss, so it is not reported as a failed write.
  (void)ops.sync_directory(parent);
  return ok();
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  std::string bytes;
  const std::error_code ec = platform::read_whole_file(path, bytes);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  if (ec) return io_error(ec);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace tervin::text
