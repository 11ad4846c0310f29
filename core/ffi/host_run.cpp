#include "ffi/host_run.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "ffi/p2p_shared_endpoint.h"
#include "host/p2p_accept.h"
#include "identity/ticket.h"
#include "log/log.h"
#include "vantel/host_ticket.h"
#include "wan/address_rules.h"
#include "wan/local_proxy.h"
#include "wan/stun_probe.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::ffi {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

void write_text(TextCell& cell, std::string text) {
  auto g = cell.lock();
  if (!g.poisoned()) *g = std::move(text);
}

std::optional<identity::DeviceIdentity> copy_identity(SettingsCell& cell) {
  auto g = cell.lock();
  if (g.poisoned()) return std::nullopt;
  return identity::clone_device_identity(*g);
}

void store_record(SharedHostCell& cell, EndpointRecord record) {
  auto g = cell.endpoint_slot.lock();
  if (!g.poisoned()) *g = std::move(record);
}

// What the publication's external-address refresh keeps between passes.
struct RefreshState {
  vantel::Endpoint endpoint;
  std::uint16_t p2p_port = 0;
  std::vector<asio::ip::udp::endpoint> announced;  // what this host announced to the layer
  bool ipv4_on_p2p_port = false;
  std::mutex mu;
};

asio::awaitable<void> refresh_external_address(std::shared_ptr<RefreshState> st) {
  std::vector<asio::ip::udp::endpoint> announced;
  {
    std::lock_guard lk(st->mu);
    announced = st->announced;
  }
  // A usable address the router maps for us already says where we are.
  for (const vantel::DirectAddr& d : st->endpoint.direct_addrs()) {
    if (d.kind != vantel::DirectAddrKind::PortMapped) continue;
    const auto ip = d.addr.address();
    if (wan::is_local_scope_addr(ip) || wan::is_unusable_addr(ip)) continue;
    if (std::find(announced.begin(), announced.end(), d.addr) == announced.end()) co_return;
  }
  const wan::StunObservation seen = co_await wan::stun_pre_probe(0);
  std::optional<asio::ip::address> ip;
  for (const auto& a : seen.external_addrs) {
    if (a.address().is_v4()) {
      ip = a.address();
      break;
    }
  }
  if (!ip) co_return;
  for (const auto& a : announced) {
    if (a.address().is_v4() && a.address() == *ip) co_return;
  }
  for (const auto& a : announced) st->endpoint.remove_external_addr(a);
  announced.clear();
  if (st->ipv4_on_p2p_port) {
    const asio::ip::udp::endpoint a(*ip, st->p2p_port);
    st->endpoint.add_external_addr(a);
    announced.push_back(a);
  }
  std::lock_guard lk(st->mu);
  st->announced = std::move(announced);
}

// Feeds the endpoint's online wait and address changes into the signals.
asio::awaitable<void> watch_endpoint(vantel::Endpoint endpoint, std::shared_ptr<host::PublishSignals> signals) {
  vantel::EndpointAddr last = endpoint.addr();
  auto online = [](vantel::Endpoint ep, std::shared_ptr<host::PublishSignals> s) -> asio::awaitable<void> {
    co_await ep.online();
    s->endpoint_online();
  };
  auto addresses = [](vantel::Endpoint ep, std::shared_ptr<host::PublishSignals> s,
                      vantel::EndpointAddr seen) -> asio::awaitable<void> {
    for (;;) {
      std::optional<vantel::EndpointAddr> next = co_await ep.addr_changed(seen);
      if (!next) {
        s->addresses_changed(true);
        co_return;
      }
      seen = std::move(*next);
      s->addresses_changed();
    }
  };
  // Named first: g++ 12 mishandles coroutine arguments made inside co_await.
  auto online_watch = online(endpoint, signals);
  auto address_watch = addresses(endpoint, signals, std::move(last));
  co_await (std::move(online_watch) && std::move(address_watch));
}

// Feeds the shared cell's network-change notices into the signals. The
// notifier wakes only current waiters, so the wait is re-entered at once.
asio::awaitable<void> watch_network(std::shared_ptr<SharedHostCell> cell,
                                    std::shared_ptr<host::PublishSignals> signals) {
  for (;;) {
    const bool woke = co_await cell->change_notifier.wait_for(std::chrono::hours(1));
    // The wait swallows cancellation; the watch ends with the publication.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (woke) signals->network_changed();
  }
}

asio::awaitable<void> publish_with_bridges(host::PublishConfig cfg, vantel::Endpoint endpoint,
                                           std::shared_ptr<SharedHostCell> cell) {
  auto signals = cfg.signals;
  auto publish = host::host_wan_publish_task(std::move(cfg));
  auto endpoint_watch = watch_endpoint(std::move(endpoint), signals);
  auto network_watch = watch_network(std::move(cell), signals);
  co_await (std::move(publish) || std::move(endpoint_watch) || std::move(network_watch));
}

wan::EndpointSettingsKey settings_of(const identity::DeviceIdentity& id) {
  return wan::normalize_wan_preferences(id.wan_config);
}

}  // namespace

std::string nat_text(const wan::StunObservation& o) {
  if (!o.external_addrs.empty()) return o.symmetric_nat ? "symmetric" : "cone";
  return o.bound_v4_port != 0 ? "udp_blocked" : "unknown";
}

bool reuse_stored_endpoint(const EndpointRecord& record, const RelaySettings& settings, std::uint16_t port,
                           std::uint64_t client_uses, std::uint64_t host_registrations) {
  if (record.settings == settings && (port == 0 || record.port == port)) return true;
  // Someone else is on it: a client connect, or another host on the same identity.
  return client_uses > 0 || host_registrations >= 2;
}

asio::awaitable<Result<BuiltHostEndpoint>> acquire_host_endpoint(std::shared_ptr<SharedHostCell> cell,
                                                                 std::shared_ptr<SettingsCell> identity,
                                                                 std::uint16_t port, EndpointBuilder build) {
  auto permit = co_await cell->build_lock.acquire();
  std::optional<identity::DeviceIdentity> copy = copy_identity(*identity);
  if (!copy) co_return CoreError(ErrorKind::Message, "identity lock poisoned");
  const RelaySettings settings = settings_of(*copy);

  std::shared_ptr<SharedEndpoint> replaced;
  {
    auto g = cell->endpoint_slot.lock();
    if (!g.poisoned() && g->has_value()) {
      EndpointRecord& r = **g;
      if (!r.endpoint || r.endpoint->is_closed()) {
        g->reset();
      } else if (auto ep = vantel_endpoint_of(r.endpoint);
                 ep && reuse_stored_endpoint(r, settings, port, cell->client_uses.load(),
                                             cell->host_registrations.load())) {
        co_return BuiltHostEndpoint{*ep, r.pre_probe};
      } else {
        replaced = std::move(r.endpoint);
        g->reset();
      }
    }
  }
  if (replaced) co_await replaced->close_gracefully();

  // Named, not temporaries: g++ 12 mishandles temporaries inside co_await.
  if (!build) build = default_endpoint_builder();
  auto building = build(std::move(*copy), port);
  Result<BuiltHostEndpoint> built = co_await std::move(building);
  if (!built) co_return std::move(built).error();
  store_record(*cell, EndpointRecord{make_p2p_shared_endpoint(built->endpoint), built->observation, settings, port});
  co_return built;
}

asio::awaitable<void> host_endpoint_bind_task(std::shared_ptr<SharedHostCell> cell,
                                              std::shared_ptr<SettingsCell> identity, EndpointBuilder build) {
  auto live = [&]() -> std::optional<vantel::Endpoint> {
    if (auto r = endpoint_handle_clone(*cell)) return vantel_endpoint_of(r->endpoint);
    return std::nullopt;
  };
  std::optional<vantel::Endpoint> endpoint = live();
  if (!endpoint) {
    auto permit = co_await cell->build_lock.acquire();
    endpoint = live();
    if (!endpoint) {
      // A host start is acquiring the endpoint; it builds its own.
      if (cell->host_registrations.load() > 0) co_return;
      std::optional<identity::DeviceIdentity> copy = copy_identity(*identity);
      if (!copy) co_return;
      const RelaySettings settings = settings_of(*copy);
      if (!build) build = default_endpoint_builder();
      auto building = build(std::move(*copy), 0);
      Result<BuiltHostEndpoint> built = co_await std::move(building);
      if (!built) co_return;
      store_record(*cell, EndpointRecord{make_p2p_shared_endpoint(built->endpoint), built->observation, settings, 0});
      endpoint = built->endpoint;
    }
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, 2500ms);
  auto online = endpoint->online();
  (void)co_await (std::move(online) || limit.async_wait(asio::use_awaitable));
}

host::PublishTicket host_ticket_text(const vantel::Endpoint& endpoint, const identity::DeviceIdentity& identity,
                                     std::uint16_t lan_port, bool drop_overlay) {
  identity::TervinTicket t = vantel::build_host_ticket(endpoint, identity, lan_port);
  if (drop_overlay) std::erase_if(t.direct_addrs, [](const auto& a) { return wan::is_tailscale_addr(a.address()); });
  host::PublishTicket out;
  out.has_relays = !t.relay_urls.empty();
  if (auto text = identity::encode_ticket(t)) out.text = std::move(*text);
  return out;
}

asio::awaitable<void> host_run_task(HostRunConfig cfg) {
  std::optional<identity::DeviceIdentity> copy = copy_identity(*cfg.identity);
  if (!copy) co_return;
  auto stopping = [&] { return cfg.stop->read() || !cfg.running->load(); };
  if (stopping()) co_return;
  write_text(*cfg.status_slot, kStatusP2pStarting);

  Result<BuiltHostEndpoint> acquired = co_await acquire_host_endpoint(cfg.cell, cfg.identity, cfg.p2p_port, cfg.build);
  if (!acquired) {
    std::string text = kStatusP2pFailed;
    text.replace(text.find("{}"), 2, acquired.error().display());
    write_text(*cfg.status_slot, std::move(text));
    co_return;
  }
  if (stopping()) {
    co_await shutdown_host_endpoint(cfg.cell);
    co_return;
  }
  vantel::Endpoint endpoint = acquired->endpoint;
  const wan::StunObservation observation = acquired->observation;

  const bool has_ipv6 = wan::detect_local_proxy().has_ipv6;
  {
    auto g = cfg.host_diag->write();
    if (!g.poisoned()) {
      g->host_nat_type = nat_text(observation);
      g->host_has_ipv6 = has_ipv6;
    }
  }
  const bool drop_overlay = cfg.modes.has_value();
  {
    host::PublishTicket ticket = host_ticket_text(endpoint, *copy, cfg.lan_port, drop_overlay);
    if (!ticket.text.empty()) write_text(*cfg.ticket_slot, std::move(ticket.text));
  }

  // The publication, with the endpoint and the runtime's signals behind it.
  auto refresh = std::make_shared<RefreshState>();
  refresh->endpoint = endpoint;
  refresh->p2p_port = cfg.p2p_port;
  refresh->announced = identity::single_addr_for_port(
      identity::StunSummary{observation.external_addrs, observation.bound_v4_port, observation.symmetric_nat},
      cfg.p2p_port);
  for (const auto& s : endpoint.bound_sockets()) {
    if (s.address().is_v4() && s.port() == cfg.p2p_port) refresh->ipv4_on_p2p_port = true;
  }
  host::PublishConfig pub;
  pub.source.ticket = [endpoint, lan = cfg.lan_port, drop_overlay](const identity::DeviceIdentity& id) {
    return host_ticket_text(endpoint, id, lan, drop_overlay);
  };
  pub.source.refresh_external_address = [refresh] { return refresh_external_address(refresh); };
  pub.source.probe_bound = observation.bound_v4_port != 0;
  pub.access_code = cfg.access_code;
  pub.identity = cfg.identity;
  pub.ticket_slot = cfg.ticket_slot;
  pub.status_slot = cfg.status_slot;
  pub.stop = cfg.stop->flag();
  pub.running = cfg.running;
  pub.signals = std::make_shared<host::PublishSignals>();
  pub.clock = cfg.clock;
  cfg.stop->subscribe([weak = std::weak_ptr<host::PublishSignals>(pub.signals)](bool gone) {
    if (auto s = weak.lock()) s->stop_changed(gone);
  });
  async::spawn(publish_with_bridges(std::move(pub), endpoint, cfg.cell)).detach();

  auto limit = host::ConnectionLimit::make(cfg.connection_limit);
  for (;;) {
    const std::uint64_t seen = cfg.stop->version();
    if (stopping() || cfg.stop->sender_gone()) co_return;
    auto stop_changed = cfg.stop->changed(seen);
    auto attempt = endpoint.accept();
    auto next = co_await (std::move(stop_changed) || std::move(attempt));
    if (next.index() == 0) {
      if (cfg.stop->sender_gone() || cfg.stop->read()) co_return;
      continue;
    }
    std::optional<vantel::Incoming> incoming = std::move(std::get<1>(next));
    if (!incoming) co_return;  // the endpoint was closed
    if (stopping()) {
      incoming->refuse();
      co_return;
    }
    // With modes, overlay clients are served on the plain listener only.
    if (cfg.modes && host::p2p_overlay_refused(*incoming)) {
      incoming->refuse();
      continue;
    }
    auto permit = limit->try_acquire();
    if (!permit) {
      incoming->refuse();
      continue;
    }
    async::spawn(host::p2p_accept_loop(std::move(*permit), std::move(*incoming), cfg.access_code, cfg.stop->flag(),
                                       cfg.running, cfg.ctx))
        .detach();
  }
}

}  // namespace tervin::ffi
