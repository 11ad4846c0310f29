// Shared fixture of the transport tests: two real QUIC endpoints on loopback,
// a connected pair of connections, identities for the handshake, a writer of
// blob streams, and a runner for coroutines with a generous outer limit.
#pragma once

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
#include "transport/handshake.h"
#include "wire/codec.h"

namespace tervin::transport::testing {

using namespace std::chrono_literals;

inline quic::ServerIdentity make_cert() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  const std::time_t now = std::time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600 * 24 * 365);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "tervin-test", 11);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0);
  quic::ServerIdentity id;
  gnutls_datum_t d{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
  id.cert_der.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
  id.key_der.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return id;
}

// Runs `a` on the shared runtime; throws when it has not finished in `limit`.
template <typename T>
T run(asio::awaitable<T> a, std::chrono::seconds limit = 60s) {
  auto fut = asio::co_spawn(
      async::new_strand(),
      [a = std::move(a), limit]() mutable -> asio::awaitable<std::optional<T>> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, limit);
        auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
        co_return std::nullopt;
      },
      asio::use_future);
  auto r = fut.get();
  if (!r) throw std::runtime_error("test coroutine timed out");
  return std::move(*r);
}

inline void run_void(asio::awaitable<void> a, std::chrono::seconds limit = 60s) {
  run([](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  }(std::move(a)), limit);
}

// g++ 12 can destroy a brace-initialised temporary inside a co_await
// expression twice; tests build configurations through this function.
inline SessionConfig session_config(const std::filesystem::path& dir) {
  SessionConfig c;
  c.data_dir = dir;
  return c;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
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
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("tervin-transport-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A server and a client endpoint on 127.0.0.1 with ephemeral ports.
struct Endpoints {
  quic::Endpoint server;
  quic::Endpoint client;
  asio::ip::udp::endpoint server_addr;
  // Set to lose every datagram of the client endpoint (a vanished peer).
  std::shared_ptr<std::atomic<bool>> blackhole = std::make_shared<std::atomic<bool>>(false);

  Endpoints() {
    quic::install_tls_provider_once();
    static const quic::ServerIdentity cert = make_cert();
    auto scfg = quic::make_server_config(cert, quic::lan_transport_config());
    if (!scfg) throw std::runtime_error(scfg.error().display());
    auto ccfg = quic::make_client_config(std::make_shared<quic::PinnedOrTofuVerifier>(), quic::lan_transport_config());
    if (!ccfg) throw std::runtime_error(ccfg.error().display());
    quic::EndpointOptions so;
    so.server = *scfg;
    auto s = quic::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0}, so);
    if (!s) throw std::runtime_error(s.error().display());
    server = *s;
    quic::EndpointOptions co;
    co.default_client = *ccfg;
    co.drop = [hole = blackhole](quic::Direction, std::span<const std::uint8_t>) { return hole->load(); };
    auto c = quic::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0}, co);
    if (!c) throw std::runtime_error(c.error().display());
    client = *c;
    server_addr = server.local_endpoint();
  }

  ~Endpoints() {
    client.close(0, "test over");
    server.close(0, "test over");
  }

  // One connected pair: (client side, server side).
  std::pair<quic::Connection, quic::Connection> connect() {
    return run([](Endpoints* self) -> asio::awaitable<std::pair<quic::Connection, quic::Connection>> {
      using namespace asio::experimental::awaitable_operators;
      auto [c, s] = co_await (self->client.connect(self->server_addr) && self->accept_one());
      if (!c) throw std::runtime_error(c.error().display());
      co_return std::make_pair(*c, s);
    }(this));
  }

  asio::awaitable<quic::Connection> accept_one() {
    auto inc = co_await server.accept();
    if (!inc) throw std::runtime_error("endpoint closed");
    auto conn = co_await inc->accept();
    if (!conn) throw std::runtime_error(conn.error().display());
    co_return *conn;
  }
};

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

  using Results = std::pair<Result<ClientHandshakeOutcome>, Result<HostHandshakeOutcome>>;

  asio::awaitable<Results> handshake(quic::Connection c, quic::Connection s, std::string pin, std::string code,
                                     std::string limiter_key = "127.0.0.1") {
    using namespace asio::experimental::awaitable_operators;
    std::optional<ConnectionBackend> pending = ConnectionBackend::plain(c);
    auto host_side = [&]() -> asio::awaitable<Result<HostHandshakeOutcome>> {
      CloseOnDrop guard(ConnectionBackend::plain(s), kHandshakeAbortedReason);
      auto bi = co_await guard.get().accept_bi();
      if (!bi) co_return std::move(bi).error();
      co_return co_await host_accept_handshake(std::move(guard), std::move(bi->send), std::move(bi->recv), host_id,
                                               code, limiter, limiter_key, host_config());
    };
    auto [cr, hr] = co_await (client_handshake(pending, client_id, pin, false, false,
                                               session_config(client_dir.path)) &&
                              host_side());
    co_return Results{std::move(cr), std::move(hr)};
  }
};

template <typename T>
std::optional<T> recv_for(async::Receiver<T>& rx, std::chrono::seconds limit = 30s) {
  return run([](async::Receiver<T>* rx) -> asio::awaitable<std::optional<T>> { co_return co_await rx->recv(); }(&rx),
             limit);
}

}  // namespace tervin::transport::testing
