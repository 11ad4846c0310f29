// What kind of path a live peer-to-peer connection uses right now (LAN,
// overlay network, public direct or relay), its remote address and its
// round-trip time, as diagnosis and the session's route reports show them.
// The peer-to-peer layer exposes its path watcher through PathSnapshotSource.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tervin::wan {

enum class DiagPathKind : std::uint8_t {
  Lan = 0,
  Overlay = 1,    // "tailscale"
  WanDirect = 2,
  WanRelay = 3,
};

struct ActivePathInfo {
  std::string remote;  // "ip:port" / "[ip]:port"; empty for relay or no path
  std::uint32_t rtt_ms = 0;  // at most 9999
  DiagPathKind kind = DiagPathKind::WanRelay;
};

// One network path of a connection as the peer-to-peer layer reports it.
struct NetworkPath {
  enum class Transport : std::uint8_t { Relay, Ip, Other };
  std::uint64_t id = 0;
  Transport transport = Transport::Ip;
  asio::ip::udp::endpoint ip;  // the remote address of an Ip path
  std::string other_text;      // diagnostic text of an Other transport's address
  std::chrono::nanoseconds rtt{0};
};

struct PathSnapshot {
  std::vector<NetworkPath> paths;
  std::optional<std::uint64_t> selected;
};

// Implemented by the peer-to-peer connection: a fresh snapshot per call.
class PathSnapshotSource {
 public:
  virtual ~PathSnapshotSource() = default;
  virtual PathSnapshot path_snapshot() const = 0;
};

ActivePathInfo active_path_info(const PathSnapshotSource& connection);

// The record for one path (rtt saturated, kind from the remote address).
ActivePathInfo describe_path(const NetworkPath& path);

}  // namespace tervin::wan
