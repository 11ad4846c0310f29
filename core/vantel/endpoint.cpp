#include "vantel/vantel.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include "async/runtime.h"
#include "log/log.h"
#include "quic/endpoint.h"
#include "text/encoding.h"
#include "vantel/peer_cert.h"
#include "vantel/port_mapping.h"
#include "vantel/relay_client.h"
#include "vantel/transport.h"
#include "wan/address_rules.h"
#include "wan/local_network.h"

namespace tervin::vantel {
namespace {

std::atomic<bool> g_port_mapping_default{true};

asio::awaitable<void> unmap(std::shared_ptr<PortMapper> m) {
  if (m) co_await m->stop();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

void set_port_mapping_default(bool on) { g_port_mapping_default.store(on); }

std::string endpoint_id_text(const EndpointId& id) { return text::hex_encode(id); }

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  if (text.size() != 64) {
    return CoreError::protocol("invalid endpoint id: expected 64 hexadecimal digits, got " +
                               std::to_string(text.size()) + " characters");
  }
  EndpointId id{};
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return CoreError::protocol("invalid endpoint id: not hexadecimal");
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::string RemoteTransport::text() const {
  if (auto* u = std::get_if<std::string>(&addr)) return *u;
  return wan::socket_addr_text(std::get<asio::ip::udp::endpoint>(addr));
}

namespace detail {

struct ConnShared {
  std::weak_ptr<Transport> transport;
  asio::ip::udp::endpoint virt;
  EndpointId remote{};
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointSettings settings;
  quic::ServerIdentity cert;
  std::shared_ptr<Transport> transport;
  quic::Endpoint quic;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<RelayClient>> relays;  // home relay first
  std::vector<asio::ip::udp::endpoint> external;
  std::vector<DirectAddr> local_cache;
  std::shared_ptr<PortMapper> mapper;  // null: no port mapping
  bool closed = false;

  ~EndpointCore() {
    if (mapper) mapper->cancel();
  }

  // The router maps the IPv4 socket's port; only a socket the router can
  // reach is worth mapping.
  void start_port_mapping() {
    if (!settings.port_mapping.value_or(g_port_mapping_default.load())) return;
    for (auto& s : transport->bound_sockets()) {
      if (!s.address().is_v4() || s.address().is_loopback()) continue;
      auto m = PortMapper::create(s.address().to_v4(), s.port());
      if (!m) {
        log::get("tervin_core::vantel")->warn("no port mapping: {}", m.error().cause());
        return;
      }
      mapper = std::move(*m);
      mapper->start();
      return;
    }
  }

  std::shared_ptr<RelayClient> make_relay(const wan::RelayEntry& entry) {
    std::weak_ptr<Transport> wt = transport;
    auto holder = std::make_shared<std::weak_ptr<RelayClient>>();
    RelayCallbacks cb;
    cb.on_packets = [wt, holder](std::span<const RelayPacket> packets) {
      auto t = wt.lock();
      auto r = holder->lock();
      if (t && r) t->on_relay_packets(r, packets);
    };
    auto r = std::make_shared<RelayClient>(entry, settings.relay_tls, settings.secret_key, std::move(cb));
    *holder = r;
    // On the engine's loop: packets cross between the two without a thread hop.
    std::weak_ptr<RelayClient> wr = r;
    transport->when_started([wr](std::optional<async::LoopExecutor> loop) {
      if (auto c = wr.lock()) c->start(loop);
    });
    return r;
  }

  // The relay for a URL of a peer's address: ours when we have it, otherwise
  // a new connection (with the token of a configured entry of that URL).
  std::shared_ptr<RelayClient> relay_for(const std::string& url) {
    std::lock_guard lk(mu);
    if (closed) return nullptr;
    for (auto& r : relays) {
      if (r->url() == url) return r;
    }
    if (!settings.relays) return nullptr;
    wan::RelayEntry e{url, std::nullopt, std::nullopt};
    for (auto& c : *settings.relays) {
      if (c.relay_url == url) e = c;
    }
    auto r = make_relay(e);
    relays.push_back(r);
    return r;
  }

  std::vector<DirectAddr> direct_addrs() {
    std::vector<DirectAddr> out;
    auto socks = transport->bound_sockets();
    for (auto& ifa : wan::enumerate_interfaces()) {
      const auto& a = ifa.addr;
      if (wan::is_unusable_addr(a)) continue;
      if (a.is_loopback() && !settings.publish_local_addrs) continue;
      if (a.is_v6() && a.to_v6().is_link_local()) continue;
      for (auto& s : socks) {
        if (s.address().is_v4() == a.is_v4()) out.push_back({asio::ip::udp::endpoint(a, s.port()), DirectAddrKind::Local});
      }
    }
    std::lock_guard lk(mu);
    for (auto& e : external) {
      DirectAddr d{e, DirectAddrKind::External};
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
    if (mapper) {
      if (auto m = mapper->mapped()) {
        auto same = [&](const DirectAddr& d) { return d.addr == *m; };
        if (std::none_of(out.begin(), out.end(), same)) out.push_back({*m, DirectAddrKind::PortMapped});
      }
    }
    return out;
  }
};

}  // namespace detail

struct detail::IncomingCore {
  quic::Incoming incoming;
  std::shared_ptr<EndpointCore> ep;
};

// --- Connection ---

const EndpointId& Connection::remote_id() const {
  static const EndpointId kNone{};
  return shared_ ? shared_->remote : kNone;
}

PathReport Connection::paths() const {
  if (!shared_) return {};
  auto t = shared_->transport.lock();
  if (!t) return {};
  auto r = t->paths(shared_->virt);
  // The relay path's round trip is the connection's own while it carries it.
  for (auto& p : r.paths) {
    if (p.path.transport == wan::NetworkPath::Transport::Relay && r.selected == p.path.id) {
      p.path.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(quic_.rtt());
    }
  }
  return r;
}

wan::PathSnapshot Connection::path_snapshot() const {
  auto r = paths();
  wan::PathSnapshot s;
  for (auto& p : r.paths) s.paths.push_back(p.path);
  s.selected = r.selected;
  return s;
}

asio::awaitable<std::optional<PathReport>> Connection::path_changed() const {
  if (!shared_) co_return std::nullopt;
  auto t = shared_->transport.lock();
  if (!t) co_return std::nullopt;
  auto gen = t->generation(shared_->virt);
  t.reset();
  for (;;) {
    if (quic_.close_reason()) co_return std::nullopt;
    co_await sleep_for(std::chrono::milliseconds(50));
    auto tt = shared_->transport.lock();
    if (!tt) co_return std::nullopt;
    if (tt->generation(shared_->virt) != gen) co_return paths();
  }
}

RemoteTransport Connection::selected_transport() const {
  auto r = paths();
  for (auto& p : r.paths) {
    if (r.selected != p.path.id) continue;
    if (p.path.transport == wan::NetworkPath::Transport::Relay) return RemoteTransport{p.path.other_text};
    return RemoteTransport{p.path.ip};
  }
  return RemoteTransport{quic_.remote_address()};
}

// --- Incoming ---

Incoming::Incoming(std::unique_ptr<detail::IncomingCore> c) : core_(std::move(c)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

RemoteTransport Incoming::remote() const {
  auto virt = core_->incoming.remote_address();
  if (auto fc = core_->ep->transport->first_contact(virt)) return *fc;
  return RemoteTransport{virt};
}

std::optional<asio::ip::address> Incoming::local_ip() const { return core_->incoming.local_ip(); }

asio::awaitable<Result<Connection>> Incoming::accept() {
  auto virt = core_->incoming.remote_address();
  auto claimed = core_->ep->transport->peer_id(virt);
  auto r = co_await core_->incoming.accept();
  if (!r) co_return std::move(r).error();
  auto der = r->peer_certificate();
  auto key = der ? certificate_endpoint_key(*der) : std::nullopt;
  if (!key || !claimed || *key != *claimed) {
    // The datagrams named another endpoint than the handshake proved.
    r->close(1, "endpoint key mismatch");
    co_return CoreError::quic_connection("endpoint key mismatch");
  }
  auto shared = std::make_shared<detail::ConnShared>();
  shared->transport = core_->ep->transport;
  shared->virt = virt;
  shared->remote = *key;
  co_return Connection(std::move(*r), std::move(shared));
}

void Incoming::refuse() { core_->incoming.refuse(); }

// --- Endpoint ---

Result<Endpoint> Endpoint::bind(EndpointSettings settings) {
  quic::install_tls_provider_once();
  auto core = std::make_shared<detail::EndpointCore>();
  if (settings.alpns.empty()) settings.alpns = {std::string(quic::kAlpn)};
  if (!settings.transport) settings.transport = quic::wan_transport_config();
  core->settings = std::move(settings);
  auto cert = make_endpoint_certificate(core->settings.secret_key);
  if (!cert) return CoreError::wan("endpoint key refused: " + cert.error().cause());
  core->cert = std::move(*cert);
  auto t = detail::Transport::create(core->settings);
  if (!t) return std::move(t).error();
  core->transport = std::move(*t);
  core->external = core->settings.external_addrs;
  auto server = quic::make_mutual_server_config(core->cert, require_endpoint_key(), core->settings.transport, core->settings.alpns);
  if (!server) return CoreError::wan("endpoint TLS setup failed: " + server.error().cause());
  quic::EndpointOptions opts;
  opts.server = *server;
  auto q = quic::Endpoint::from_transport(core->transport, std::move(opts));
  if (!q) return CoreError::wan("endpoint setup failed: " + q.error().cause());
  core->quic = std::move(*q);
  if (core->settings.relays) {
    std::lock_guard lk(core->mu);
    for (auto& e : *core->settings.relays) core->relays.push_back(core->make_relay(e));
  }
  core->start_port_mapping();
  return Endpoint(std::move(core));
}

EndpointId Endpoint::id() const { return core_->settings.secret_key.public_key(); }

EndpointAddr Endpoint::addr() const {
  EndpointAddr a;
  a.id = id();
  {
    std::lock_guard lk(core_->mu);
    for (auto& r : core_->relays) a.relay_urls.push_back(r->url());
  }
  for (auto& d : core_->direct_addrs()) a.direct_addrs.push_back(d.addr);
  return a;
}

asio::awaitable<void> Endpoint::online() const {
  while (!is_closed() && !relay_connected() && core_->direct_addrs().empty()) {
    co_await sleep_for(std::chrono::milliseconds(25));
  }
}

asio::awaitable<std::optional<EndpointAddr>> Endpoint::addr_changed(EndpointAddr last) const {
  for (;;) {
    if (is_closed()) co_return std::nullopt;
    auto now = addr();
    if (now != last) co_return now;
    co_await sleep_for(std::chrono::milliseconds(250));
  }
}

std::vector<DirectAddr> Endpoint::direct_addrs() const { return core_->direct_addrs(); }

std::vector<asio::ip::udp::endpoint> Endpoint::bound_sockets() const { return core_->transport->bound_sockets(); }

void Endpoint::add_external_addr(const asio::ip::udp::endpoint& a) const {
  std::lock_guard lk(core_->mu);
  if (core_->closed) return;
  if (std::find(core_->external.begin(), core_->external.end(), a) == core_->external.end()) {
    core_->external.push_back(a);
  }
}

void Endpoint::remove_external_addr(const asio::ip::udp::endpoint& a) const {
  std::lock_guard lk(core_->mu);
  if (core_->closed) return;
  std::erase(core_->external, a);
}

void Endpoint::network_change() const {
  std::lock_guard lk(core_->mu);
  if (core_->closed) return;
  for (auto& r : core_->relays) r->reconnect();
  if (core_->mapper) core_->mapper->network_change();
}

std::uint64_t Endpoint::refused_datagrams() const { return core_->transport->refused_datagrams(); }

bool Endpoint::relay_connected() const {
  std::lock_guard lk(core_->mu);
  return !core_->relays.empty() && core_->relays.front()->connected();
}

asio::awaitable<void> Endpoint::relay_connected_wait() const {
  while (!relay_connected()) co_await sleep_for(std::chrono::milliseconds(25));
}

std::vector<wan::RelayStatus> Endpoint::relay_status() const {
  std::vector<wan::RelayStatus> out;
  std::lock_guard lk(core_->mu);
  for (auto& r : core_->relays) out.push_back(r->status());
  return out;
}

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr peer, std::string alpn) const {
  if (is_closed()) co_return CoreError::quic_connect("endpoint closed");
  if (peer.id == id()) co_return CoreError::quic_connect("cannot connect to this endpoint itself");
  std::shared_ptr<RelayClient> relay;
  for (auto& url : peer.relay_urls) {
    if ((relay = core_->relay_for(url))) break;
  }
  if (!relay && peer.direct_addrs.empty()) co_return CoreError::quic_connect("no relay and no direct address to try");
  auto cfg = quic::make_mutual_client_config(core_->cert, expect_endpoint_key(peer.id), core_->settings.transport,
                                             {std::string(alpn)});
  if (!cfg) co_return std::move(cfg).error();
  auto virt = core_->transport->add_peer(peer, relay);
  auto r = co_await core_->quic.connect(virt, quic::kServerName, *cfg);
  if (!r) co_return std::move(r).error();
  auto shared = std::make_shared<detail::ConnShared>();
  shared->transport = core_->transport;
  shared->virt = virt;
  shared->remote = peer.id;
  co_return Connection(std::move(*r), std::move(shared));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto in = co_await core_->quic.accept();
  if (!in) co_return std::nullopt;
  auto c = std::make_unique<detail::IncomingCore>(detail::IncomingCore{std::move(*in), core_});
  co_return Incoming(std::move(c));
}

asio::awaitable<void> Endpoint::close() const {
  std::vector<std::shared_ptr<RelayClient>> relays;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) co_return;
    core_->closed = true;
    relays = core_->relays;
  }
  core_->quic.close(0, "endpoint closed");
  {
    using namespace asio::experimental::awaitable_operators;
    // The router's mapping is deleted while the connections drain.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
    std::error_code ec;
    co_await ((core_->quic.wait_idle() || t.async_wait(asio::redirect_error(asio::use_awaitable, ec))) &&
              unmap(core_->mapper));
  }
  for (auto& r : relays) r->stop();
  core_->transport->close();
  // The ports are free once this returns: a new endpoint may bind them.
  for (int i = 0; i < 500 && !core_->transport->sockets_closed(); ++i) co_await sleep_for(std::chrono::milliseconds(2));
}

bool Endpoint::is_closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

}  // namespace tervin::vantel
