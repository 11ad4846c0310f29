// The runtime handle behind the C ABI and the process-wide state under it:
// the three registries through which handles opened on one identity file
// share their settings, LAN discovery and endpoint cells; the SharedHostCell;
// the per-handle cells (each a separately counted cell, so tasks hold clones
// that outlive the handle); the connect and diagnosis task slots with their
// generations; and the host stop and endpoint shutdown paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "ffi/poison_cell.h"
#include "ffi/sync.h"
#include "identity/device_identity.h"
#include "tervin_core.h"
#include "transport/attempt_limiter.h"
#include "transport/session.h"
#include "wan/network_settings.h"
#include "wan/stun_observation.h"
#include "wire/core_error.h"

namespace tervin::discovery {
class LanDiscovery;
}

namespace tervin::ffi {

// The bound peer-to-peer endpoint as the shared cell sees it; the host and
// client flows that bind it implement this.
class SharedEndpoint {
 public:
  virtual ~SharedEndpoint() = default;
  virtual bool is_closed() const = 0;
  // Closes the endpoint and waits until its connections have drained (or its
  // own drain limit has passed).
  virtual asio::awaitable<void> close_gracefully() = 0;
  // The machine's network changed: the endpoint re-examines its paths. A
  // closed endpoint ignores it. Not filled until the endpoint implements it.
  virtual void network_changed() {}
  // A new STUN pre-probe with the endpoint's settings; an empty observation
  // (no external address) when the endpoint does not probe.
  virtual asio::awaitable<wan::StunObservation> stun_pre_probe() { co_return wan::StunObservation{}; }
};

// The relay part of the settings an endpoint was built with; a stored
// endpoint is reused only while it stays equal.
using RelaySettings = wan::EndpointSettingsKey;

// What the endpoint slot holds: the endpoint and what its flows store with it.
struct EndpointRecord {
  std::shared_ptr<SharedEndpoint> endpoint;
  wan::StunObservation pre_probe{};  // the endpoint's latest STUN pre-probe
  RelaySettings settings{};          // what the endpoint was built with
  std::uint16_t port = 0;            // the port it was asked to bind (0: any)
};

// The endpoint state shared by every handle of one identity.
struct SharedHostCell {
  ChangeNotifier change_notifier;
  PoisonCell<std::optional<EndpointRecord>> endpoint_slot;
  // Held by every task while it examines, closes, builds or stores the
  // endpoint; taken before the identity lock and the slot's lock.
  FifoLock build_lock;
  std::atomic<std::uint64_t> host_registrations{0};
  std::atomic<std::uint64_t> client_uses{0};
  std::atomic<std::uint64_t> handle_count{0};
  std::atomic<std::uint64_t> last_network_change_ms{0};
};

using SettingsCell = PoisonCell<identity::DeviceIdentity>;
using LanDiscoveryCell = PoisonCell<std::shared_ptr<discovery::LanDiscovery>>;
using SessionRef = std::shared_ptr<transport::Session>;
using ActiveSessionSlot = PoisonCell<SessionRef>;
using TextCell = PoisonCell<std::string>;

struct AudioCallbackEntry {
  AudioCallback fn = nullptr;
  void* user_data = nullptr;
};
using AudioCallbackSlot = PoisonCell<std::optional<AudioCallbackEntry>>;

// The callbacks of a connect or host start: event, video, status, one user data.
struct HostCallbacks {
  EventCallback on_event = nullptr;
  VideoFrameCallback on_video = nullptr;
  TextCallback on_status = nullptr;
  void* user_data = nullptr;
};

struct EventCallbackEntry {
  EventCallback fn = nullptr;
  void* user_data = nullptr;
};

// A running task as its slot sees it: only aborting it is needed. Dropping
// the handle detaches the task (it runs on).
struct TaskHandle {
  std::function<void()> abort;
};
using TaskSlot = PoisonCell<std::optional<TaskHandle>>;
using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

// The sending side of the host stop signal; the host flow provides the
// function that sends true. Dropping it closes the signal when it was the
// last sender.
struct HostStopSender {
  std::function<void()> send_stop;
};

// Owned by the host flow; created empty here.
struct HostConfig;
struct PeerTable;

struct RuntimeCells {
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<LanDiscoveryCell> lan_discovery;
  std::shared_ptr<SharedHostCell> shared_host;
};

}  // namespace tervin::ffi

// The object behind the C ABI's RuntimeHandle*. Every field except runtime
// and control_seq is a counted cell that tasks may clone.
struct RuntimeHandle {
  asio::io_context* runtime = nullptr;
  std::shared_ptr<tervin::ffi::SettingsCell> settings;
  std::shared_ptr<tervin::ffi::LanDiscoveryCell> lan_discovery;
  std::shared_ptr<tervin::ffi::PoisonCell<std::shared_ptr<tervin::ffi::HostConfig>>> host_config;
  std::shared_ptr<tervin::ffi::SharedHostCell> shared_host;
  std::shared_ptr<tervin::ffi::PoisonCell<std::shared_ptr<tervin::ffi::SharedHostCell>>> host_registration;
  std::shared_ptr<tervin::ffi::PoisonCell<std::optional<tervin::ffi::HostStopSender>>> host_stop;
  std::shared_ptr<tervin::ffi::ActiveSessionSlot> active_session;
  std::shared_ptr<tervin::ffi::TextCell> last_connected_peer;
  tervin::ffi::Generation connect_generation;
  std::shared_ptr<tervin::ffi::TaskSlot> connect_task;
  tervin::ffi::Generation diagnosis_generation;
  std::shared_ptr<tervin::ffi::TaskSlot> diagnosis_task;
  std::shared_ptr<tervin::ffi::PoisonRwCell<tervin::transport::HostDiagState>> host_diag_state;
  std::shared_ptr<tervin::ffi::AudioCallbackSlot> audio_callback;
  std::shared_ptr<tervin::ffi::PoisonCell<std::optional<tervin::ffi::EventCallbackEntry>>> host_event_callback;
  std::shared_ptr<tervin::ffi::TextCell> host_ticket;
  std::shared_ptr<tervin::ffi::TextCell> coord_status;
  std::shared_ptr<std::atomic<bool>> host_running;
  std::shared_ptr<tervin::ffi::PoisonCell<std::shared_ptr<tervin::ffi::PeerTable>>> peer_table;
  // Shared by every host connection task of this handle.
  std::shared_ptr<tervin::transport::AttemptLimiter> attempt_limiter;
  std::atomic<std::uint64_t> control_seq{10};
};

namespace tervin::ffi {

inline constexpr const char* kCoordStatusInitial = "未启动";

// Installs the TLS library's default provider for the process, once.
void install_tls_provider_once();

// The process runtime; nullptr when it cannot be built (a later call tries again).
asio::io_context* global_runtime() noexcept;

// Loads or creates the identity and finds (or makes) the identity's three
// shared cells; the handle count of the host cell is raised by one.
Result<RuntimeCells> init_runtime_state(const std::optional<std::filesystem::path>& dir,
                                        const std::optional<std::string>& name);

// A complete handle, or nullptr; never throws.
RuntimeHandle* create_runtime_handle(const std::optional<std::string>& name,
                                     const std::optional<std::filesystem::path>& dir) noexcept;
void destroy_runtime_handle(RuntimeHandle* handle) noexcept;

// A full copy of the live identity. Throws (an internal failure) when the
// settings cell is poisoned.
identity::DeviceIdentity settings_snapshot(RuntimeHandle& handle);

// A copy of a text cell; empty when the cell is poisoned.
std::string read_text_cell(TextCell& cell);

// Task slots: begin advances the generation and aborts the running task;
// store keeps the new task's handle (detaching any other); cancel advances
// the generation and aborts.
std::pair<std::uint64_t, Generation> begin_connect(RuntimeHandle& handle);
void store_connect_task(RuntimeHandle& handle, TaskHandle task);
void cancel_connect_task(RuntimeHandle& handle);
std::pair<std::uint64_t, Generation> begin_diagnosis(RuntimeHandle& handle);
void store_diagnosis_task(RuntimeHandle& handle, TaskHandle task);
void cancel_diagnosis_task(RuntimeHandle& handle);

inline bool is_current(const Generation& counter, std::uint64_t g) { return counter->load() == g; }

// Sends stop to a running host task and gives back this handle's host
// registration.
void stop_host_state(RuntimeHandle& handle);

// Closes the identity's bound endpoint when nobody hosts on it or uses it.
asio::awaitable<void> shutdown_host_endpoint(std::shared_ptr<SharedHostCell> cell);

// A copy of the stored record when its endpoint is live; nullopt otherwise
// (and when the slot is poisoned).
std::optional<EndpointRecord> endpoint_handle_clone(SharedHostCell& cell);

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t wall_clock_ms();

// The debounce of network-change notices: accepted (and recorded) when at
// least 400 ms passed since the last accepted one (a clock set back counts as
// 0 ms passed). A plain load and store: two notices at the same instant on two
// threads may both pass.
bool accept_network_change(std::atomic<std::uint64_t>& last_ms, std::uint64_t now_ms);

enum class NetworkChangeAction { Dropped, Nothing, Reprobe, Shutdown };

// Acts on one notice at `now_ms` for every handle of the cell: an endpoint in
// use (host registrations or client uses) is told and re-probed; an unused
// one is closed. Spawns at most one task; says which.
NetworkChangeAction notify_network_change(std::shared_ptr<SharedHostCell> cell, std::uint64_t now_ms);

// Registry entries, for tests: the cells of an identity file path, if any.
std::optional<RuntimeCells> registered_cells_for_testing(const std::filesystem::path& identity_path);

}  // namespace tervin::ffi
