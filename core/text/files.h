// The library's own files: whole-file reads and write_file_atomically, the one
// way its JSON files are replaced. The new content goes to a temporary file
// ".tmp" + 6 random letters or digits in the target's directory (created
// exclusively, owner-only, flushed to stable storage), which is then renamed
// over the target in one step. A failure leaves the target as it was and no
// temporary file behind.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "wire/core_error.h"

namespace tervin::text {

namespace fs = std::filesystem;

inline constexpr int kTempNameAttempts = 65536;

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes);

// The same with the operating-system steps and the name source supplied by the
// caller (tests inject failures and collisions through these).
Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, platform::FileOps& ops,
                                   const std::function<std::string()>& temp_name);

// ".tmp" followed by 6 characters drawn uniformly from A-Z, a-z, 0-9.
std::string random_temp_name();

// The whole file; nullopt when it does not exist, an I/O error for any other
// failure.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// An operating-system error as CoreError kind Io: "<reason> (os error N)".
CoreError io_error(const std::error_code& ec);

}  // namespace tervin::text
