// The library's two directories: the configuration directory (identity files,
// saved network settings, the debug-bridge host key) and the data directory
// (received files go beneath it). The desktop application may name either
// through set_app_dirs; otherwise the library chooses. Lookups never fail and
// never create the configuration directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tervin::text {

namespace fs = std::filesystem;

// Replaces the configuration cell, then the data cell. An absent or empty path
// clears its cell; any other path is stored unchanged.
void set_app_dirs(const std::optional<fs::path>& config, const std::optional<fs::path>& data);

// The cell's path; else TERVIN_CONFIG_DIR when it is valid UTF-8 and not blank
// (returned untrimmed); else the user's configuration folder joined with
// "tervin" ("./tervin" when that folder is unknown).
fs::path config_dir();

// The data cell's path; else a per-user private folder (see
// platform::private_data_folder).
fs::path data_dir();

// The resolution order of config_dir() on explicit inputs.
fs::path resolve_config_dir(const std::optional<fs::path>& cell, const std::optional<std::string>& env_value,
                            const std::optional<fs::path>& user_folder);

}  // namespace tervin::text
