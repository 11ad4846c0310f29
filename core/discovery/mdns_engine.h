// A small multicast DNS responder and querier with DNS-SD registration and
// browsing (the discovery daemon). It owns one IPv4 and one IPv6 UDP socket
// on port 5353, shared with any other responder of the machine, joins
// 224.0.0.251 and ff02::fb on every usable interface (rescanned while it
// runs) and sends on each of them. Its own thread does all network work.
//
// Responder: answers PTR, SRV, TXT, A, AAAA and ANY questions about the
// registered services and their host names (unicast when asked to, and to
// legacy queriers on other ports), announces a registration three times and
// says goodbye (TTL 0) when the engine stops. Sockets are used on the
// engine's thread only, and by shutdown once that thread has ended.
//
// Querier: asks for the browsed service types with a growing interval,
// keeps every record it hears in a bounded cache with TTLs, asks for what a
// service still lacks, and reports services found, resolved (SRV, TXT and
// at least one address known, or changed since) and removed (goodbye or TTL
// expiry) through a bounded event queue per browse.
//
// Sockets are opened on the thread that starts the engine, so they belong to
// that thread's network namespace; the engine's thread is started from it too.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/core_error.h"

namespace tervin::discovery {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::size_t kMaxCacheRecords = 1024;
inline constexpr std::size_t kEventQueueCapacity = 1024;

// A service to announce. Names in the codec's text form, with trailing dots.
struct MdnsService {
  std::string service_type;  // "_tervin._udp.local."
  std::string instance;      // the first label, unescaped
  std::string host;          // "tervin-ab12cd34.local."
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value", in order

  std::string full_name() const;  // instance label + "." + service type
};

struct MdnsEvent {
  enum class Kind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped };
  Kind kind = Kind::SearchStarted;
  std::string service_type;
  std::string full_name;
  std::string host;
  std::uint16_t port = 0;
  std::vector<asio::ip::address> addresses;
  std::vector<std::string> txt;
};

// One browse's events. Bounded: when the reader falls behind, new events are
// dropped (and counted) rather than queued without end.
class MdnsEventQueue {
 public:
  void push(MdnsEvent e);
  // The next event; nothing once the queue is closed and drained.
  std::optional<MdnsEvent> pop();
  std::optional<MdnsEvent> pop_for(std::chrono::milliseconds limit);
  void close();
  bool closed() const;
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MdnsEvent> events_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

class MdnsEngine {
 public:
  // Opens and binds the sockets (either family may be missing, not both)
  // and starts the engine's thread.
  static Result<std::shared_ptr<MdnsEngine>> start();
  ~MdnsEngine();  // shutdown()
  MdnsEngine(const MdnsEngine&) = delete;
  MdnsEngine& operator=(const MdnsEngine&) = delete;

  // Adds or replaces (same full name) a service and announces it.
  Result<void> register_service(MdnsService service);

  // Starts browsing a service type; a browse of the same type already
  // running is stopped first (its queue gets SearchStopped and closes).
  // Fails when the engine has stopped or no interface can carry the query.
  Result<std::shared_ptr<MdnsEventQueue>> browse(const std::string& service_type);
  // Ends the browse of the type: SearchStopped, then the queue closes.
  Result<void> stop_browse(const std::string& service_type);

  // Goodbyes for every service, every queue closed, the thread joined.
  // Idempotent.
  void shutdown();

  std::size_t cache_size_for_testing();
  std::uint64_t dropped_packets_for_testing();

  struct Impl;

 private:
  explicit MdnsEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervin::discovery
