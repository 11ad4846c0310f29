// Pieces of the peer-to-peer host tests: a host's runtime cells around
// host_run_task, endpoint builders over real loopback endpoints, a client
// that dials through the relay, and a C ABI runtime's host pointed at the
// local services.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "async/task.h"
#include "ffi/flow_glue.h"
#include "ffi/host_run.h"
#include "ffi/p2p_shared_endpoint.h"
#include "ffi/runtime_handle.h"
#include "host/host_test_support.h"
#include "identity/store.h"
#include "servers/coord_server.h"
#include "tervin_core.h"
#include "transport/handshake.h"
#include "vantel/fixture.h"
#include "wan/stun_probe.h"

namespace tervin::ffi::p2phost {

using namespace std::chrono_literals;

// A STUN server list that stays on this machine and never answers.
inline constexpr const char* kNoStunHere = "127.0.0.1:9";

inline wan::StunObservation cone_observation() {
  wan::StunObservation o;
  o.external_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("1.2.3.4"), 5000)};
  return o;
}

// Binds the identity's endpoint key on 127.0.0.1 (`port`, 0: any); relays
// off when the URL is empty.
inline asio::awaitable<Result<BuiltHostEndpoint>> bind_on_loopback(identity::DeviceIdentity id, std::uint16_t port,
                                                                   std::string relay_url, std::vector<std::uint8_t> ca,
                                                                   wan::StunObservation observation) {
  vantel::EndpointSettings s = vantel::testing::local_settings(relay_url, ca);
  s.secret_key = id.endpoint_key;
  s.alpns = {"tervin/1"};
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto ep = vantel::Endpoint::bind(std::move(s));
  if (!ep) co_return std::move(ep).error();
  co_return BuiltHostEndpoint{*ep, std::move(observation)};
}

inline EndpointBuilder loopback_builder(std::string relay_url, std::vector<std::uint8_t> ca,
                                        wan::StunObservation observation = {}) {
  return [relay_url, ca, observation](identity::DeviceIdentity id, std::uint16_t port) {
    return bind_on_loopback(std::move(id), port, relay_url, ca, observation);
  };
}

// A builder held until the test opens it.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  std::optional<vantel::Endpoint> built;
};

inline asio::awaitable<Result<BuiltHostEndpoint>> gated_bind(std::shared_ptr<Gate> gate, identity::DeviceIdentity id,
                                                             std::uint16_t port, wan::StunObservation observation) {
  gate->entered = true;
  while (!gate->open) co_await vantel::testing::sleep_for(10ms);
  auto built = co_await bind_on_loopback(std::move(id), port, "", {}, std::move(observation));
  if (built) gate->built = built->endpoint;
  co_return built;
}

inline EndpointBuilder gated_builder(std::shared_ptr<Gate> gate, wan::StunObservation observation) {
  return [gate, observation](identity::DeviceIdentity id, std::uint16_t port) {
    return gated_bind(gate, std::move(id), port, observation);
  };
}

// Counts builds and notes whether the endpoint stored before each was closed by then.
struct BuildLog {
  std::mutex mu;
  std::vector<bool> previous_closed;
  std::vector<vantel::Endpoint> built;
  int builds() {
    std::lock_guard lk(mu);
    return static_cast<int>(built.size());
  }
  bool previous_closed_at_build(std::size_t i) {
    std::lock_guard lk(mu);
    return i < previous_closed.size() && previous_closed[i];
  }
};

inline asio::awaitable<Result<BuiltHostEndpoint>> logged_bind(std::shared_ptr<BuildLog> log, identity::DeviceIdentity id,
                                                              std::uint16_t port) {
  {
    std::lock_guard lk(log->mu);
    log->previous_closed.push_back(log->built.empty() || log->built.back().is_closed());
  }
  auto r = co_await bind_on_loopback(std::move(id), port, "", {}, {});
  if (r) {
    std::lock_guard lk(log->mu);
    log->built.push_back(r->endpoint);
  }
  co_return r;
}

inline EndpointBuilder logging_builder(std::shared_ptr<SharedHostCell>, std::shared_ptr<BuildLog> log) {
  return [log](identity::DeviceIdentity id, std::uint16_t port) { return logged_bind(log, std::move(id), port); };
}

inline std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

inline void send_garbage(const asio::ip::udp::endpoint& to, int datagrams) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::uint8_t> junk(1200);
  for (int i = 0; i < datagrams; ++i) {
    for (auto& b : junk) b = static_cast<std::uint8_t>(b * 31 + i + 7);
    junk[0] = static_cast<std::uint8_t>(i % 2 ? 0xC3 : 0x40);  // long and short header shapes
    s.send_to(asio::buffer(junk.data(), 40 + (i * 37) % 1160), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), to.port()));
  }
}

// The runtime cells of one host around host_run_task.
struct P2pHost {
  host::testing::ScratchDir dir;
  std::shared_ptr<SettingsCell> identity;
  std::shared_ptr<SharedHostCell> cell = std::make_shared<SharedHostCell>();
  std::shared_ptr<host::StopSignal> stop = host::StopSignal::make();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<TextCell> status = std::make_shared<TextCell>(std::string(kCoordStatusInitial));
  std::shared_ptr<TextCell> ticket = std::make_shared<TextCell>();
  std::shared_ptr<PoisonRwCell<transport::HostDiagState>> diag =
      std::make_shared<PoisonRwCell<transport::HostDiagState>>(transport::default_host_diag_state());
  std::shared_ptr<host::testing::Recorder> rec = std::make_shared<host::testing::Recorder>();
  async::Task<void> task;
  bool stopped = false;

  explicit P2pHost(const std::string& coord_url = "") {
    wan::set_stun_servers_for_testing({kNoStunHere});
    auto loaded = identity::load_or_create_identity(dir.path, std::string("Host PC"));
    if (!loaded) throw std::runtime_error(loaded.error().display());
    loaded->wan_config.coord_url = coord_url;
    loaded->wan_config.relay_url.clear();
    identity = std::make_shared<SettingsCell>(std::move(*loaded));
  }
  HostRunConfig config(EndpointBuilder build) {
    HostRunConfig c;
    c.access_code = "123456";
    c.identity = identity;
    c.stop = stop;
    c.running = running;
    c.status_slot = status;
    c.cell = cell;
    c.host_diag = diag;
    c.ticket_slot = ticket;
    c.ctx.identity = identity_access(identity);
    c.ctx.limiter = std::make_shared<transport::AttemptLimiter>();
    c.ctx.install = rec->installer();
    c.ctx.status = rec->status();
    c.ctx.read_host_diag = [d = diag]() -> std::optional<transport::HostDiagState> { return *d->read(); };
    c.lan_port = 40000;
    c.build = std::move(build);
    return c;
  }
  void start(HostRunConfig c) {
    cell->host_registrations.fetch_add(1);
    task = async::spawn(host_run_task(std::move(c)));
  }
  // What the host stop does to the peer-to-peer side.
  void stop_host() {
    signal_stop();
    vantel::testing::run(shutdown_host_endpoint(cell));
  }
  // The stop without waiting for the endpoint's close (which waits for a
  // build in progress).
  void signal_stop() {
    if (stopped) return;
    stopped = true;
    running->store(false);
    stop->send(true);
    stop->drop_sender();
    cell->host_registrations.fetch_sub(1);
  }
  vantel::Endpoint endpoint() {
    auto r = endpoint_handle_clone(*cell);
    if (!r) throw std::runtime_error("no live endpoint");
    return *vantel_endpoint_of(r->endpoint);
  }
  std::string text(TextCell& c) { return *c.lock(); }
  ~P2pHost() {
    if (task.valid() && !task.is_finished()) {
      try {
        stop_host();
      } catch (...) {
      }
      for (int i = 0; i < 400 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
    }
  }
};

inline asio::awaitable<Result<transport::ClientHandshakeOutcome>> dial_p2p(vantel::Endpoint ep, vantel::EndpointAddr to,
                                                                           identity::DeviceIdentity id,
                                                                           std::string code) {
  // Every argument named: g++ 12 mishandles temporaries inside co_await.
  std::string alpn = "tervin/1";
  auto connecting = ep.connect(std::move(to), std::move(alpn));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::move(conn).error();
  std::optional<transport::ConnectionBackend> pending = transport::ConnectionBackend::peer_to_peer(*conn);
  transport::HandshakeIdentity hid = transport::handshake_identity(id);
  transport::SessionConfig config;
  auto handshake = transport::client_handshake(pending, std::move(hid), std::move(code), false, false, std::move(config));
  co_return co_await std::move(handshake);
}

struct P2pClient {
  host::testing::Device dev{"Client PC"};
  vantel::Endpoint ep;
  explicit P2pClient(vantel::Endpoint bound) : ep(std::move(bound)) {}
  P2pClient(const std::string& relay_url, const std::vector<std::uint8_t>& ca) {
    vantel::EndpointSettings s = vantel::testing::local_settings(relay_url, ca);
    s.alpns = {"tervin/1"};
    auto bound = vantel::Endpoint::bind(std::move(s));
    if (!bound) throw std::runtime_error(bound.error().display());
    ep = *bound;
  }
  Result<transport::ClientHandshakeOutcome> dial(const vantel::EndpointAddr& to, const std::string& code,
                                                 std::chrono::seconds limit = 30s) {
    using namespace asio::experimental::awaitable_operators;
    auto limited = [](asio::awaitable<Result<transport::ClientHandshakeOutcome>> a,
                      std::chrono::seconds d) -> asio::awaitable<Result<transport::ClientHandshakeOutcome>> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return CoreError::wan("dial timed out");
      co_return std::move(std::get<0>(r));
    };
    return vantel::testing::run(limited(dial_p2p(ep, to, dev.snapshot(), code), limit), limit + 10s);
  }
  ~P2pClient() {
    try {
      vantel::testing::run(ep.close(), 10s);
    } catch (...) {
    }
  }
};

// The addressing service's answer to a host's first registration: the code
// 987654321 assigned, held back long enough to clear the script before the
// next pass.
inline tervin::testing::ScriptedReply assign_code_reply() {
  tervin::testing::ScriptedReply r;
  r.body = R"({"ok":true,"assigned_code":"987654321","message":"registered"})";
  r.delay = 500ms;
  return r;
}

// The identity JSON of a C ABI runtime (null when it gives none).
inline nlohmann::json identity_json(RuntimeHandle* h) {
  char* text = tervin_get_identity_json(h);
  if (!text) return {};
  auto j = nlohmann::json::parse(text);
  tervin_free_string(text);
  return j;
}

// A C ABI runtime's host publishes at `coord_url` and uses `relay_url`
// (trusting the relay's test certificate).
inline void use_test_services(RuntimeHandle* h, const std::string& coord_url, const std::string& relay_url) {
  auto g = h->settings->lock();
  g->wan_config.coord_url = coord_url;
  g->wan_config.relay_url = relay_url;
  g->wan_config.relay_auth_token.clear();
  g->wan_config.allow_insecure_tls = true;
}

}  // namespace tervin::ffi::p2phost
