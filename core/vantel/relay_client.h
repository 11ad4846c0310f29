// One relay connection of an endpoint: TLS over TCP to the relay URL, the
// upgrade with the access token, the key proof, then packets both ways.
// Reconnects with back-off until stopped; keeps a last-failure text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "async/runtime.h"
#include "identity/crypto.h"
#include "vantel/vantel.h"
#include "wan/relay_entry.h"

namespace tervin::vantel {

// A packet the relay brought; `data` is valid during the callback only.
struct RelayPacket {
  EndpointId src{};
  std::span<const std::uint8_t> data;
};

struct RelayCallbacks {
  // The packets of one read from the relay, in order; called on the client's
  // strand.
  std::function<void(std::span<const RelayPacket> packets)> on_packets;
  std::function<void(const EndpointId& peer)> on_peer_gone;
};

struct RelayTiming {
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds backoff_min{250};
  std::chrono::milliseconds backoff_max{8'000};
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  RelayClient(wan::RelayEntry entry, RelayTls tls, identity::EndpointKey key, RelayCallbacks cb,
              RelayTiming timing = {});
  ~RelayClient();

  // Runs the client on `loop` when given (the loop of the QUIC endpoint it
  // carries packets for, so packets change no thread on their way), else on a
  // strand of the shared runtime.
  void start(std::optional<async::LoopExecutor> loop = std::nullopt);
  void stop();
  // Reconnects at once (network change), resetting the back-off.
  void reconnect();

  const std::string& url() const { return entry_.relay_url; }
  bool connected() const { return connected_.load(); }
  wan::RelayStatus status() const;

  // Queues a packet for `dst`; dropped (false) while not connected or when the
  // send queue is full.
  bool send(const EndpointId& dst, std::span<const std::uint8_t> data);

  std::uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  std::uint64_t packets_sent() const { return packets_sent_.load(std::memory_order_relaxed); }
  std::uint64_t packets_dropped() const { return packets_dropped_.load(std::memory_order_relaxed); }

  struct Impl;

 private:
  wan::RelayEntry entry_;
  RelayTls tls_;
  identity::EndpointKey key_;
  RelayCallbacks cb_;
  RelayTiming timing_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> bytes_sent_{0}, packets_sent_{0}, packets_dropped_{0};
  mutable std::mutex mu_;
  wan::RelayStatus status_;
  bool stopped_ = false;         // under mu_
  std::shared_ptr<Impl> impl_;   // made by start(), under mu_
};

}  // namespace tervin::vantel
