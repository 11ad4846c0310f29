// The relay server: accepts TLS over TCP, answers the health paths, and
// forwards packets between authenticated endpoints by endpoint id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tervin::relayd {

struct RelayOptions {
  std::string listen = "[::]:8443";
  std::string cert_file;
  std::string key_file;
  // Accepted access tokens; empty: no token required.
  std::vector<std::string> tokens;
  std::size_t max_clients = 10000;
  std::size_t max_frame = 64 * 1024;
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds auth_timeout{10'000};
  std::chrono::milliseconds drain_time{2'000};
  // Bytes of one client's packets that may wait in other clients' queues;
  // beyond it that client's packets are dropped.
  std::size_t client_budget = 512 * 1024;
  // Bytes waiting for one receiving client, whoever sent them.
  std::size_t queue_limit = 4 * 1024 * 1024;
  unsigned threads = 2;
};

class RelayServer {
 public:
  explicit RelayServer(RelayOptions options);
  ~RelayServer();
  // Binds and serves until SIGTERM or SIGINT, then drains; the exit status.
  int run();

 public:
  struct Impl;  // public so the per-client state can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervin::relayd
