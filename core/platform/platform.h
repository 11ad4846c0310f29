// The few operating-system calls the core's file and directory code needs,
// behind one seam. This file has the POSIX implementation (posix.cpp); a
// Windows build supplies the same functions from a windows/ folder, with the
// roaming application-data known folder, CreateFileW(CREATE_NEW),
// FlushFileBuffers and MoveFileExW(MOVEFILE_REPLACE_EXISTING).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tervin::platform {

namespace fs = std::filesystem;

// A file descriptor here; a HANDLE on Windows.
using NativeFile = long long;

// The raw bytes of an environment variable, nullopt when unset.
std::optional<std::string> env_var(const char* name);

// The per-user folder for application configuration (the roaming application
// data folder on Windows): $XDG_CONFIG_HOME when absolute, else ~/.config.
// nullopt when no home directory is known.
std::optional<fs::path> user_config_folder();

// The default folder for received files, private to the user: a shared
// temporary folder would let another local user plant or read them. It is
// $XDG_CACHE_HOME/tervin (or ~/.cache/tervin), created with mode 0700; without
// a home, a per-user folder under the temporary directory that must be owned
// by us, not a link and not open to others.
fs::path private_data_folder();

// Creates the directory and its missing parents with mode 0700 (existing
// ones are left as they are).
std::error_code create_private_directories(const fs::path& dir);

// The steps of an atomic replacement, as a table of operations so tests can
// inject failures between them.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates a new file readable and writable by the owner only; fails with
  // errc::file_exists when the name is taken (links are not followed).
  virtual std::error_code create_exclusive(const fs::path& path, NativeFile& out) = 0;
  virtual std::error_code write_all(NativeFile file, std::string_view bytes) = 0;
  // Flushes the file's data to stable storage.
  virtual std::error_code flush(NativeFile file) = 0;
  virtual std::error_code close(NativeFile file) = 0;
  // Moves `from` over `to`, replacing it in one step.
  virtual std::error_code replace(const fs::path& from, const fs::path& to) = 0;
  // Makes a completed rename in the directory durable.
  virtual std::error_code sync_directory(const fs::path& dir) = 0;
  virtual std::error_code remove(const fs::path& path) = 0;
};

FileOps& native_file_ops();

// Reads a whole file; errc::no_such_file_or_directory when it does not exist.
std::error_code read_whole_file(const fs::path& path, std::string& out);

}  // namespace tervin::platform
