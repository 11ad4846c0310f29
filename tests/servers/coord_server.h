// A local HTTPS server for tests: the addressing service and, through scripts,
// any other feed (the update server's releases and appcasts). A real HTTPS
// server (Asio + OpenSSL) on 127.0.0.1 with an ephemeral port, serving "/v1/register",
// "/v1/resolve/", "/v1/resolve-endpoint/", "/v1/resolve-batch" and "/health".
// It verifies registration signatures (both signed-text versions) and the PIN
// proof of lookups by code, stores registrations, and records every request
// for header and body checks. Scripts override the answer of any path: any
// status and body (malformed JSON, duplicate keys, "ok": false), extra
// headers, a delay, a reset, a close without reply, a stall after the head.
// Started by the constructor, stopped by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servers/test_pki.h"

namespace tervin::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct ScriptedReply {
  enum class Action {
    Reply,         // status, headers and body
    Reset,         // TCP reset instead of a reply
    Close,         // close (TLS close and FIN) without a reply
    StallAfterHead // send the head and half the body, then wait for `delay`
  };
  Action action = Action::Reply;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering; ends early when the client leaves
};

struct StoredRegistration {
  std::string device_code, device_id, device_name, endpoint_id, pubkey_hex, pin_proof_hex, ticket;
  std::uint64_t timestamp_ms = 0;
  int signed_text_version = 0;  // 1 or 2
};

class CoordTestServer {
 public:
  // Listens on `bind_address` (an IPv4 address; a lab namespace's, opened on
  // a thread inside that namespace).
  explicit CoordTestServer(const ServerCert& cert, std::string bind_address = "127.0.0.1");
  ~CoordTestServer();
  CoordTestServer(const CoordTestServer&) = delete;
  CoordTestServer& operator=(const CoordTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "https://{bind address}:{port}"

  // Requests whose path starts with `path_prefix` get this answer until the
  // scripts are cleared (the longest matching prefix wins).
  void script(const std::string& path_prefix, ScriptedReply reply);
  void clear_scripts();
  // New connections get no TLS answer for this long (0: answer at once), to
  // hold a client inside its connection set-up.
  void stall_handshakes(std::chrono::milliseconds d);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count(const std::string& path_prefix) const;
  // Blocks until at least n requests arrived (true) or the time is up.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Connections the client closed while their answer was held back by a delay.
  std::size_t abandoned() const;
  bool wait_for_abandoned(std::size_t n, std::chrono::milliseconds limit) const;
  std::size_t tls_handshake_failures() const;
  // TCP connections accepted so far.
  std::size_t connections() const;

  std::optional<StoredRegistration> registration(const std::string& device_code) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace tervin::testing
