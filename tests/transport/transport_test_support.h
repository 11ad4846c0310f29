// Shared fixture of the transport tests: two real QUIC endpoints on loopback,
// a connected pair of connections, identities for the handshake, a writer of
// blob streams; the runner, endpoints and directories come from the shared
// test support.
#pragma once

// What this header brought in before the helpers moved; tests rely on it.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "async/runtime.h"
#include "quic/endpoint.h"
#include "quic/tls.h"
#include "support/certs.h"
#include "support/dirs.h"
#include "support/loopback.h"
#include "support/runtime.h"
#include "transport/handshake.h"
#include "wire/codec.h"

namespace tervin::transport::testing {

using namespace std::chrono_literals;

inline quic::ServerIdentity make_cert() { return tervin::testing::self_signed_identity(); }

using tervin::testing::run;
using tervin::testing::run_void;
using tervin::testing::sleep_for;

// g++ 12 can destroy a brace-initialised temporary inside a co_await
// expression twice; tests build configurations through this function.
inline SessionConfig session_config(const std::filesystem::path& dir) {
  SessionConfig c;
  c.data_dir = dir;
  return c;
}

inline HandshakeIdentity make_identity(std::string device_id, std::string name, std::uint8_t seed_byte) {
  HandshakeIdentity id;
  id.device_id = std::move(device_id);
  id.device_name = std::move(name);
  id.endpoint_secret.fill(seed_byte);
  return id;
}

inline std::string key_text_of(const HandshakeIdentity& id) {
  return hex_lower(*ed25519_public_of(id.endpoint_secret));
}

// A unique scratch directory, removed with the object.
struct TempDir {
  tervin::testing::TempDir dir{"tervin-transport"};
  std::filesystem::path path = dir.path();
};

// A server and a client endpoint on 127.0.0.1 with ephemeral ports.
using Endpoints = tervin::testing::QuicLoopback;

// Opens a blob stream and writes the type byte 3, the header and the data
// that `data` yields; the stream is left open for the caller to end.
inline asio::awaitable<Result<SendHalf>> write_blob_open(ConnectionBackend conn, std::uint32_t window, float x,
                                                         float y, std::string id, std::string name,
                                                         std::uint64_t size,
                                                         std::function<std::size_t(std::uint8_t*, std::size_t)> data) {
  auto s = co_await open_uni_stream(conn);
  if (!s) co_return std::move(s).error();
  Bytes h;
  h.push_back(3);
  put_u32(h, window);
  put_u32(h, std::bit_cast<std::uint32_t>(x));
  put_u32(h, std::bit_cast<std::uint32_t>(y));
  put_u16(h, static_cast<std::uint16_t>(id.size()));
  h.insert(h.end(), id.begin(), id.end());
  put_u16(h, static_cast<std::uint16_t>(name.size()));
  h.insert(h.end(), name.begin(), name.end());
  put_u64(h, size);
  if (auto r = co_await write_stream_chunk(*s, h); !r) co_return std::move(r).error();
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    const std::size_t n = data ? data(buf.data(), buf.size()) : 0;
    if (n == 0) break;
    if (auto r = co_await write_stream_chunk(*s, std::span<const std::uint8_t>(buf.data(), n)); !r)
      co_return std::move(r).error();
  }
  co_return std::move(*s);
}

// A whole blob stream, finished and acknowledged, as the runtime's file send task writes it.
inline asio::awaitable<Result<void>> write_blob(ConnectionBackend conn, std::uint32_t window, float x, float y,
                                                std::string id, std::string name, std::uint64_t size,
                                                std::function<std::size_t(std::uint8_t*, std::size_t)> data) {
  auto s = co_await write_blob_open(std::move(conn), window, x, y, std::move(id), std::move(name), size,
                                    std::move(data));
  if (!s) co_return std::move(s).error();
  (void)s->finish();
  (void)co_await s->finished();
  co_return ok();
}

using HandshakeResults = std::pair<Result<ClientHandshakeOutcome>, Result<HostHandshakeOutcome>>;

// Both ends of the handshake at once over a connected pair: the client dials
// with `pin`, the host admits with `code` through `limiter`.
inline asio::awaitable<HandshakeResults> handshake_both(quic::Connection c, quic::Connection s,
                                                        HandshakeIdentity client_id, HandshakeIdentity host_id,
                                                        std::string pin, std::string code,
                                                        std::shared_ptr<AttemptLimiter> limiter,
                                                        std::string limiter_key, std::filesystem::path client_dir,
                                                        std::filesystem::path host_dir,
                                                        WebRtcSetup host_webrtc = {}) {
  using namespace asio::experimental::awaitable_operators;
  SessionConfig host_config = session_config(host_dir);
  host_config.webrtc_setup = std::move(host_webrtc);
  std::optional<ConnectionBackend> pending = ConnectionBackend::plain(c);
  auto host_side = [&]() -> asio::awaitable<Result<HostHandshakeOutcome>> {
    CloseOnDrop guard(ConnectionBackend::plain(s), kHandshakeAbortedReason);
    auto bi = co_await guard.get().accept_bi();
    if (!bi) co_return std::move(bi).error();
    co_return co_await host_accept_handshake(std::move(guard), std::move(bi->send), std::move(bi->recv), host_id,
                                             code, limiter, limiter_key, host_config);
  };
  auto [cr, hr] =
      co_await (client_handshake(pending, client_id, pin, false, false, session_config(client_dir)) && host_side());
  co_return HandshakeResults{std::move(cr), std::move(hr)};
}

// Two sessions over one real loopback QUIC connection, made by the handshake.
struct SessionPair {
  Endpoints eps;
  TempDir client_dir, host_dir;
  HandshakeIdentity client_id = make_identity("client-dev", "Client PC", 1);
  HandshakeIdentity host_id = make_identity("host-dev", "Host PC", 2);
  std::shared_ptr<AttemptLimiter> limiter = std::make_shared<AttemptLimiter>();
  std::optional<ClientHandshakeOutcome> client;
  std::optional<HostHandshakeOutcome> host;

  // The host session answers WebRTC offers through `host_webrtc` when given.
  WebRtcSetup host_webrtc;

  explicit SessionPair(WebRtcSetup webrtc = {}) : host_webrtc(std::move(webrtc)) {
    auto [c, s] = eps.connect();
    auto r = run(handshake(c, s, "123456", "123456"));
    if (!r.first) throw std::runtime_error("client: " + r.first.error().display());
    if (!r.second) throw std::runtime_error("host: " + r.second.error().display());
    client.emplace(std::move(*r.first));
    host.emplace(std::move(*r.second));
  }

  SessionConfig host_config() {
    auto c = session_config(host_dir.path);
    c.webrtc_setup = host_webrtc;
    return c;
  }

  Session& cs() { return *client->started.session; }
  Session& hs() { return *host->started.session; }

  using Results = HandshakeResults;

  asio::awaitable<Results> handshake(quic::Connection c, quic::Connection s, std::string pin, std::string code,
                                     std::string limiter_key = "127.0.0.1") {
    return handshake_both(std::move(c), std::move(s), client_id, host_id, std::move(pin), std::move(code), limiter,
                          std::move(limiter_key), client_dir.path, host_dir.path, host_webrtc);
  }
};

template <typename T>
std::optional<T> recv_for(async::Receiver<T>& rx, std::chrono::seconds limit = 30s) {
  return run([](async::Receiver<T>* rx) -> asio::awaitable<std::optional<T>> { co_return co_await rx->recv(); }(&rx),
             limit);
}

// Next envelope of a kind, skipping others (such as locally made keyframe requests).
inline std::optional<ControlEnvelope> next_of(async::Receiver<ControlEnvelope>& rx,
                                              ControlEnvelope::PayloadCase kind) {
  for (;;) {
    auto e = recv_for(rx);
    if (!e) return std::nullopt;
    if (e->payload_case() == kind) return e;
  }
}

}  // namespace tervin::transport::testing
