#include "text/app_dirs.h"

#include <mutex>
#include <shared_mutex>

#include "platform/platform.h"
#include "text/utf8.h"

namespace tervin::text {

namespace {

struct DirCell {
  std::shared_mutex lock;
  std::optional<fs::path> path;

  void set(const std::optional<fs::path>& p) {
    std::unique_lock guard(lock);
    if (p && !p->empty()) {
      path = *p;
    } else {
      path.reset();
    }
  }
  std::optional<fs::path> get() {
    std::shared_lock guard(lock);
    return path;
  }
};

DirCell& config_cell() {
  static DirCell& cell = *new DirCell();  // outlives exit: workers may still read it
  return cell;
}
DirCell& data_cell() {
  static DirCell& cell = *new DirCell();  // outlives exit: workers may still read it
  return cell;
}

}  // namespace

void set_app_dirs(const std::optional<fs::path>& config, const std::optional<fs::path>& data) {
  // One cell at a time: no lock is held while the other is taken.
  config_cell().set(config);
  data_cell().set(data);
}

fs::path resolve_config_dir(const std::optional<fs::path>& cell, const std::optional<std::string>& env_value,
                            const std::optional<fs::path>& user_folder) {
  if (cell && !cell->empty()) return *cell;
  // Trimming decides only whether the value counts; the path is kept as given.
  if (env_value && is_valid_utf8(*env_value) && !is_blank(*env_value)) return fs::path(*env_value);
  return user_folder.value_or(fs::path(".")) / "tervin";
}

fs::path config_dir() {
  return resolve_config_dir(config_cell().get(), platform::env_var("TERVIN_CONFIG_DIR"),
                            platform::user_config_folder());
}

fs::path data_dir() {
  if (auto p = data_cell().get(); p && !p->empty()) return *p;
  return platform::private_data_folder();
}

}  // namespace tervin::text
