// The real relay program on loopback for the peer-to-peer layer's tests and
// benchmarks: certificates of a test CA, start-up on a port it picks,
// endpoint settings that trust it, and an echo service over its connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "support/netns_lab.h"
#include "vantel/vantel.h"

namespace tervin::testing {

// Certificates for a relay: a CA and a leaf for the given IP addresses.
struct RelayPki {
  std::string dir;
  std::string ca_pem;
  std::vector<std::uint8_t> ca_der;
  std::string cert_path, key_path;
};
// Made with the openssl command-line tool (IP SANs of `ips`, DNS localhost).
RelayPki make_relay_pki(const std::vector<std::string>& ips);

// Starts `argv` here (not in a namespace), output captured.
std::unique_ptr<LabProcess> spawn_local(std::vector<std::string> argv);

// The relay program of this build.
const char* relay_program();

// tervin-relay listening on 127.0.0.1 with a port it picked.
struct LocalRelay {
  RelayPki pki;
  std::unique_ptr<LabProcess> proc;
  std::uint16_t port = 0;
  std::string url;
  std::string token_path;
  // extra: more flags; token: access token the relay requires (none when empty).
  void start(std::vector<std::string> extra = {}, const std::string& token = "", std::uint16_t fixed_port = 0);
  void stop();
};

// A relay client with a key of its own that sends 1200-byte junk packets to
// `target` (none: to itself) as fast as the relay takes them, until stop().
class Flooder {
 public:
  Flooder(const std::string& relay_url, const std::vector<std::uint8_t>& ca_der,
          std::optional<vantel::EndpointId> target);
  ~Flooder();
  bool connected() const;
  void stop();
  std::uint64_t packets_sent() const;
  // Packets its own client queue refused (the relay was not taking them).
  std::uint64_t packets_dropped() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Settings of an endpoint with a fresh key using `relay_url` (none: relays
// disabled), trusting `ca_der`, bound to 127.0.0.1:0.
vantel::EndpointSettings local_settings(const std::string& relay_url, const std::vector<std::uint8_t>& ca_der,
                                        const std::string& token = "");

// Binds an endpoint; throws when it cannot.
vantel::Endpoint bind_endpoint(vantel::EndpointSettings s);

// Accepts every connection and echoes each bidirectional stream as it reads.
asio::awaitable<void> echo_server(vantel::Endpoint ep);

// Sends `msg` on a new stream, ends it, and reads the answer to its end.
asio::awaitable<Result<std::vector<std::uint8_t>>> round_trip(const vantel::Connection& c,
                                                              std::vector<std::uint8_t> msg);

}  // namespace tervin::testing
