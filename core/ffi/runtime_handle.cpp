#include "ffi/runtime_handle.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <openssl/ssl.h>

#include "async/runtime.h"
#include "identity/store.h"
#include "log/log.h"

namespace tervin::ffi {
namespace fs = std::filesystem;

namespace {

template <typename Cell>
using Registry = PoisonCell<std::map<fs::path, std::shared_ptr<Cell>>>;

// Entries are only ever added: a cell outlives its last handle so that a
// handle created later on the same directory finds it again.
Registry<SettingsCell>& settings_registry() {
  static auto* r = new Registry<SettingsCell>();
  return *r;
}
Registry<LanDiscoveryCell>& lan_registry() {
  static auto* r = new Registry<LanDiscoveryCell>();
  return *r;
}
Registry<SharedHostCell>& host_registry() {
  static auto* r = new Registry<SharedHostCell>();
  return *r;
}

template <typename Cell, typename Make>
std::shared_ptr<Cell> get_or_insert(Registry<Cell>& registry, const fs::path& key, Make&& make) {
  auto guard = registry.lock();
  if (guard.poisoned()) return nullptr;
  auto& map = *guard;
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(key, make()).first;
  return it->second;
}

void take_and_abort(TaskSlot& slot) {
  std::optional<TaskHandle> old;
  {
    auto guard = slot.lock();
    if (guard.poisoned()) return;  // the old task cannot be reached; it is no longer current
    old = std::move(*guard);
    guard->reset();
  }
  if (old && old->abort) old->abort();
}

void store_task(TaskSlot& slot, TaskHandle task) {
  std::optional<TaskHandle> replaced;
  auto guard = slot.lock();
  if (guard.poisoned()) return;  // dropped: the task runs on detached
  replaced = std::exchange(*guard, std::move(task));
}

asio::awaitable<void> runtime_shutdown_task(std::shared_ptr<SharedHostCell> cell) {
  co_await shutdown_host_endpoint(std::move(cell));
}

}  // namespace

void install_tls_provider_once() {
  // OpenSSL 3 and GnuTLS set up their default providers themselves; the
  // explicit initialisation makes the first use from any thread race-free.
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

asio::io_context* global_runtime() noexcept {
  try {
    return &async::runtime();
  } catch (...) {
    return nullptr;
  }
}

Result<RuntimeCells> init_runtime_state(const std::optional<fs::path>& dir, const std::optional<std::string>& name) {
  auto loaded = identity::load_or_create_identity(dir, name);
  if (!loaded) return std::move(loaded).error();
  const fs::path key = loaded.value().identity_path;

  RuntimeCells cells;
  cells.settings = get_or_insert(settings_registry(), key, [&] {
    return std::make_shared<SettingsCell>(std::move(loaded.value()));
  });
  if (!cells.settings) return CoreError(ErrorKind::Message, "settings registry unusable");
  cells.lan_discovery = get_or_insert(lan_registry(), key, [] { return std::make_shared<LanDiscoveryCell>(); });
  if (!cells.lan_discovery) return CoreError(ErrorKind::Message, "LAN discovery registry unusable");
  cells.shared_host = get_or_insert(host_registry(), key, [] { return std::make_shared<SharedHostCell>(); });
  if (!cells.shared_host) return CoreError(ErrorKind::Message, "shared host registry unusable");
  cells.shared_host->handle_count.fetch_add(1);
  return cells;
}

RuntimeHandle* create_runtime_handle(const std::optional<std::string>& name,
                                     const std::optional<fs::path>& dir) noexcept {
  try {
    install_tls_provider_once();
    asio::io_context* rt = global_runtime();
    if (!rt) return nullptr;
    auto cells = init_runtime_state(dir, name);
    if (!cells) {
      log::get("tervin_core::ffi")->debug("runtime create failed: {}", cells.error().display());
      return nullptr;
    }
    auto h = std::make_unique<RuntimeHandle>();
    h->runtime = rt;
    h->settings = std::move(cells.value().settings);
    h->lan_discovery = std::move(cells.value().lan_discovery);
    h->shared_host = cells.value().shared_host;
    // From here on the handle count has been raised; give it back on failure.
    struct CountGuard {
      std::shared_ptr<SharedHostCell> cell;
      ~CountGuard() {
        if (cell) cell->handle_count.fetch_sub(1);
      }
    } count_guard{std::move(cells.value().shared_host)};
    h->host_config = std::make_shared<PoisonCell<std::shared_ptr<HostConfig>>>();
    h->host_registration = std::make_shared<PoisonCell<std::shared_ptr<SharedHostCell>>>();
    h->host_stop = std::make_shared<PoisonCell<std::optional<HostStopSender>>>();
    h->active_session = std::make_shared<ActiveSessionSlot>();
    h->last_connected_peer = std::make_shared<TextCell>();
    h->connect_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    h->connect_task = std::make_shared<TaskSlot>();
    h->diagnosis_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    h->diagnosis_task = std::make_shared<TaskSlot>();
    h->host_diag_state =
        std::make_shared<PoisonRwCell<transport::HostDiagState>>(transport::default_host_diag_state());
    h->audio_callback = std::make_shared<AudioCallbackSlot>();
    h->host_event_callback = std::make_shared<PoisonCell<std::optional<EventCallbackEntry>>>();
    h->host_ticket = std::make_shared<TextCell>();
    h->coord_status = std::make_shared<TextCell>(std::string(kCoordStatusInitial));
    h->host_running = std::make_shared<std::atomic<bool>>(false);
    h->peer_table = std::make_shared<PoisonCell<std::shared_ptr<PeerTable>>>();
    h->attempt_limiter = std::make_shared<transport::AttemptLimiter>();
    count_guard.cell.reset();
    return h.release();
  } catch (...) {
    return nullptr;
  }
}

void destroy_runtime_handle(RuntimeHandle* handle) noexcept {
  if (!handle) return;
  std::unique_ptr<RuntimeHandle> owned(handle);
  try {
    cancel_connect_task(*handle);
    cancel_diagnosis_task(*handle);
    handle->host_running->store(false);
    stop_host_state(*handle);
    const auto before = handle->shared_host->handle_count.fetch_sub(1);
    if (before <= 1) {
      asio::co_spawn(*handle->runtime, runtime_shutdown_task(handle->shared_host), asio::detached);
    }
  } catch (...) {
    // Nothing more can be done for this handle; its cells are still released.
  }
  try {
    owned.reset();
  } catch (...) {
  }
}

identity::DeviceIdentity settings_snapshot(RuntimeHandle& handle) {
  auto guard = handle.settings->lock();
  if (guard.poisoned()) throw std::runtime_error("settings cell poisoned");
  return identity::clone_device_identity(*guard);
}

std::string read_text_cell(TextCell& cell) {
  auto guard = cell.lock();
  if (guard.poisoned()) return {};
  return *guard;
}

std::pair<std::uint64_t, Generation> begin_connect(RuntimeHandle& handle) {
  const auto g = handle.connect_generation->fetch_add(1) + 1;
  take_and_abort(*handle.connect_task);
  return {g, handle.connect_generation};
}

void store_connect_task(RuntimeHandle& handle, TaskHandle task) { store_task(*handle.connect_task, std::move(task)); }

void cancel_connect_task(RuntimeHandle& handle) {
  handle.connect_generation->fetch_add(1);
  take_and_abort(*handle.connect_task);
}

std::pair<std::uint64_t, Generation> begin_diagnosis(RuntimeHandle& handle) {
  const auto g = handle.diagnosis_generation->fetch_add(1) + 1;
  take_and_abort(*handle.diagnosis_task);
  return {g, handle.diagnosis_generation};
}

void store_diagnosis_task(RuntimeHandle& handle, TaskHandle task) {
  store_task(*handle.diagnosis_task, std::move(task));
}

void cancel_diagnosis_task(RuntimeHandle& handle) {
  handle.diagnosis_generation->fetch_add(1);
  take_and_abort(*handle.diagnosis_task);
}

void stop_host_state(RuntimeHandle& handle) {
  std::optional<HostStopSender> sender;
  {
    auto guard = handle.host_stop->lock();
    if (!guard.poisoned()) {
      sender = std::move(*guard);
      guard->reset();
    }
  }
  if (sender && sender->send_stop) sender->send_stop();
  sender.reset();

  std::shared_ptr<SharedHostCell> registration;
  {
    auto guard = handle.host_registration->lock();
    if (!guard.poisoned()) registration = std::exchange(*guard, nullptr);
  }
  if (registration) registration->host_registrations.fetch_sub(1);
}

asio::awaitable<void> shutdown_host_endpoint(std::shared_ptr<SharedHostCell> cell) {
  auto permit = co_await cell->build_lock.acquire();
  std::shared_ptr<SharedEndpoint> endpoint;
  {
    auto guard = cell->endpoint_slot.lock();
    if (guard.poisoned()) co_return;
    if (cell->host_registrations.load() != 0 || cell->client_uses.load() != 0) co_return;
    if (guard->has_value()) endpoint = std::move((*guard)->endpoint);
    guard->reset();
  }
  if (endpoint) co_await endpoint->close_gracefully();
}

std::optional<EndpointRecord> endpoint_handle_clone(SharedHostCell& cell) {
  auto guard = cell.endpoint_slot.lock();
  if (guard.poisoned() || !guard->has_value()) return std::nullopt;
  const EndpointRecord& r = **guard;
  if (!r.endpoint || r.endpoint->is_closed()) return std::nullopt;
  return r;
}

std::optional<RuntimeCells> registered_cells_for_testing(const fs::path& identity_path) {
  RuntimeCells cells;
  {
    auto g = settings_registry().lock();
    auto it = g->find(identity_path);
    if (it == g->end()) return std::nullopt;
    cells.settings = it->second;
  }
  {
    auto g = lan_registry().lock();
    auto it = g->find(identity_path);
    if (it != g->end()) cells.lan_discovery = it->second;
  }
  {
    auto g = host_registry().lock();
    auto it = g->find(identity_path);
    if (it != g->end()) cells.shared_host = it->second;
  }
  return cells;
}

}  // namespace tervin::ffi
