// Keeps a running host reachable from other networks: on every pass it
// publishes the current connection ticket in the host ticket slot, registers
// it at the addressing service when the ticket or the service URL changed or
// 120 s have passed, adopts the device code the service assigns, and writes
// one readiness text into the status slot. Between passes it waits up to 60 s,
// woken early by the host stop, a network change or an address change of the
// endpoint. Nothing is withdrawn at the service when the host stops.
//
// The peer-to-peer endpoint is reached only through PublishSource, so the task
// runs (and is tested) over any endpoint; time comes from a PublishClock so
// tests drive the 60/120/180 s schedule without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "async/channel.h"
#include "ffi/poison_cell.h"
#include "identity/device_identity.h"

namespace tervin::host {

using PublishInstant = std::chrono::steady_clock::time_point;

class PublishClock {
 public:
  virtual ~PublishClock() = default;
  virtual PublishInstant now() = 0;
  // Calls `fire` once, on any thread, when `at` has been reached.
  virtual void call_at(PublishInstant at, std::function<void()> fire) = 0;
};

// The steady clock, firing through timers of the shared runtime.
std::shared_ptr<PublishClock> steady_publish_clock();

// The wake-ups of the task. The endpoint's owner reports into it; every call
// is thread-safe and never blocks. Reports are kept until the task takes them.
class PublishSignals : public std::enable_shared_from_this<PublishSignals> {
 public:
  // Always held by a shared_ptr (timers keep a weak reference).
  PublishSignals();
  // The host stop signal changed (the task then reads the stop flag) or its
  // last sender went away (`closed`, taken as a stop).
  void stop_changed(bool closed = false);
  void network_changed();
  // The endpoint's own addresses changed; `closed`: the endpoint is gone.
  void addresses_changed(bool closed = false);
  // The endpoint's online wait finished.
  void endpoint_online();

  enum Wake : unsigned { kStop = 1, kNetwork = 2, kAddresses = 4, kTimer = 8, kOnline = 16 };

  // For the task: arms the one timer that counts (an earlier one is void)...
  void arm_timer(PublishClock& clock, PublishInstant at);
  // ...and waits until one of `mask` is pending, then takes and returns the
  // most urgent of them (the lowest bit); the others stay pending.
  asio::awaitable<unsigned> take(unsigned mask);
  bool stop_closed();
  bool addresses_closed();

 private:
  explicit PublishSignals(std::pair<async::Sender<char>, async::Receiver<char>> bell);
  void set(unsigned bits);

  std::mutex mu_;
  unsigned pending_ = 0;
  bool stop_closed_ = false;
  bool addresses_closed_ = false;
  std::uint64_t timer_seq_ = 0;
  async::Sender<char> bell_tx_;
  async::Receiver<char> bell_rx_;
};

struct PublishTicket {
  std::string text;         // empty when the ticket could not be encoded
  bool has_relays = false;  // the ticket lists at least one relay URL
};

// What the task needs of the host's peer-to-peer endpoint.
struct PublishSource {
  // The ticket of the endpoint's current addresses for this identity copy
  // (overlay addresses already removed when the host modes ask for it).
  std::function<PublishTicket(const identity::DeviceIdentity&)> ticket;
  // The external-address refresh: re-announce the public IPv4 address STUN
  // sees. Run only when `probe_bound` and forced by a network change or 180 s
  // after the last one. Empty: no refresh.
  std::function<asio::awaitable<void>()> refresh_external_address;
  // The endpoint's STUN probe socket was bound (its observation's IPv4 port is not 0).
  bool probe_bound = false;
};

struct PublishConfig {
  PublishSource source;
  std::string access_code;  // the registration's PIN
  std::shared_ptr<ffi::PoisonCell<identity::DeviceIdentity>> identity;
  std::shared_ptr<ffi::PoisonCell<std::string>> ticket_slot;
  std::shared_ptr<ffi::PoisonCell<std::string>> status_slot;
  std::shared_ptr<const std::atomic<bool>> stop;  // true: the host stops
  std::shared_ptr<std::atomic<bool>> running;  // the host running flag
  std::shared_ptr<PublishSignals> signals;
  std::shared_ptr<PublishClock> clock;         // null: steady_publish_clock()
};

inline constexpr const char* kStatusLanOnly = "局域网 / IPv6 直连就绪";
inline constexpr const char* kStatusRelayNoService = "跨网中继已就绪（未配寻址服，可复制连接串跨网直连）";
inline constexpr const char* kStatusServiceFailed = "寻址服务连接失败: {}";
inline constexpr const char* kStatusServiceFailedRelay = "中继在线（寻址服务暂不可达，可用连接串直连: {}）";
inline constexpr const char* kStatusRefused = "寻址注册拒绝: {}";
inline constexpr const char* kStatusRegistered = "寻址服务已注册（直连 IPv6/UDP 就绪）";
inline constexpr const char* kStatusRegisteredRelay = "跨网就绪（寻址服务 + 中继在线）";

// Runs until the host stops, the endpoint goes away or the identity cell is
// found poisoned.
asio::awaitable<void> host_wan_publish_task(PublishConfig config);

}  // namespace tervin::host
