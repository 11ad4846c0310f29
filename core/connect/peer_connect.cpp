#include "connect/peer_connect.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "connect/progress_schedule.h"
#include "ffi/p2p_shared_endpoint.h"
#include "transport/handshake_text.h"
#include "transport/session.h"
#include "wan/network_settings.h"

namespace tervin::connect {

using namespace asio::experimental::awaitable_operators;

namespace {

std::optional<identity::DeviceIdentity> settings_copy(ffi::SettingsCell& settings) {
  auto g = settings.lock();
  if (g.poisoned()) return std::nullopt;
  return identity::clone_device_identity(*g);
}

bool reusable(const ffi::EndpointRecord& r, const ffi::RelaySettings& now, const ffi::SharedHostCell& cell) {
  return r.settings == now || cell.host_registrations.load() != 0 || cell.client_uses.load() != 0;
}

}  // namespace

EndpointBuilder default_endpoint_builder() {
  return [](identity::DeviceIdentity identity) { return vantel::build_client_endpoint(std::move(identity), 0, true); };
}

asio::awaitable<Result<EndpointAndLease>> ensure_client_endpoint(std::shared_ptr<ffi::SharedHostCell> cell,
                                                                 std::shared_ptr<ffi::SettingsCell> settings,
                                                                 EndpointBuilder build) {
  if (!build) build = default_endpoint_builder();
  auto copy = settings_copy(*settings);
  if (!copy) co_return CoreError::wan("device identity unavailable");
  ffi::RelaySettings current = wan::normalize_wan_preferences(copy->wan_config);
  // Fast path: no asynchronous lock, no I/O.
  {
    auto g = cell->endpoint_slot.lock();
    if (!g.poisoned() && g->has_value() && (*g)->endpoint && !(*g)->endpoint->is_closed() &&
        reusable(**g, current, *cell)) {
      if (auto ep = ffi::vantel_endpoint_of((*g)->endpoint)) {
        auto lease = std::make_shared<ClientEndpointLease>(cell);
        co_return EndpointAndLease{*ep, std::move(lease)};
      }
    }
  }
  auto permit = co_await cell->build_lock.acquire();
  copy = settings_copy(*settings);
  if (!copy) co_return CoreError::wan("device identity unavailable");
  current = wan::normalize_wan_preferences(copy->wan_config);
  std::shared_ptr<ffi::SharedEndpoint> old;
  bool store = true;
  {
    auto g = cell->endpoint_slot.lock();
    if (g.poisoned()) {
      store = false;  // an unusable record counts as absent; the new endpoint is not stored
    } else if (g->has_value()) {
      auto& rec = **g;
      if (!rec.endpoint || rec.endpoint->is_closed()) {
        g->reset();
      } else if (reusable(rec, current, *cell)) {
        if (auto ep = ffi::vantel_endpoint_of(rec.endpoint)) {
          auto lease = std::make_shared<ClientEndpointLease>(cell);
          co_return EndpointAndLease{*ep, std::move(lease)};
        }
        g->reset();
      } else {
        old = std::move(rec.endpoint);
        g->reset();
      }
    }
  }
  if (old) {
    co_await old->close_gracefully();
    old.reset();
  }
  auto op = build(std::move(*copy));
  auto built = co_await std::move(op);
  if (!built) co_return std::move(built).error();
  auto lease = std::make_shared<ClientEndpointLease>(cell);
  if (store) {
    auto g = cell->endpoint_slot.lock();
    if (!g.poisoned()) {
      ffi::EndpointRecord rec;
      rec.endpoint = ffi::make_p2p_shared_endpoint(built->endpoint);
      rec.pre_probe = built->observation;
      rec.settings = current;
      rec.port = 0;
      *g = std::move(rec);
    }
  }
  co_return EndpointAndLease{built->endpoint, std::move(lease)};
}

asio::awaitable<Result<vantel::Connection>> connect_race_with_progress(vantel::Endpoint endpoint,
                                                                       vantel::EndpointAddr target, TextSink emit) {
  TargetCounts counts;
  counts.direct = target.direct_addrs.size();
  counts.ipv6 = static_cast<std::size_t>(std::count_if(target.direct_addrs.begin(), target.direct_addrs.end(),
                                                       [](const auto& e) { return e.address().is_v6(); }));
  counts.relays = target.relay_urls.size();
  emit(race_initial_text(counts));
  auto task = async::spawn(
      [](vantel::Endpoint ep, vantel::EndpointAddr t) -> asio::awaitable<Result<vantel::Connection>> {
        auto op = ep.connect(std::move(t), kPeerAlpn);
        co_return co_await std::move(op);
      }(endpoint, std::move(target)));
  ProgressSchedule schedule(std::chrono::steady_clock::now());
  std::optional<Result<vantel::Connection>> done;
  while (auto wake = schedule.next_wake()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *wake);
    auto raced = co_await (task.join() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
      done.emplace(std::move(std::get<0>(raced)));
      break;
    }
    // A connect that finished at the row's instant wins over its text.
    for (auto text : schedule.poll(std::chrono::steady_clock::now(), task.is_finished())) emit(std::string(text));
    if (task.is_finished()) break;
  }
  if (!done) {
    auto r = co_await task.join();
    done.emplace(std::move(r));
  }
  if (!*done) co_return CoreError::wan("peer-to-peer / relay connect failed: " + done->error().display());
  co_return std::move(**done);
}

asio::awaitable<Result<transport::ClientHandshakeOutcome>> connect_race_with_handshake(
    vantel::Endpoint endpoint, vantel::EndpointAddr target, TextSink emit, identity::DeviceIdentity identity,
    std::string access_code, transport::SessionConfig config) {
  auto op = connect_race_with_progress(std::move(endpoint), std::move(target), emit);
  auto conn = co_await std::move(op);
  if (!conn) co_return std::move(conn).error();
  std::optional<transport::ConnectionBackend> pending = transport::ConnectionBackend::peer_to_peer(*conn);
  const auto route = transport::connection_route_info(*pending);
  emit(transport::tunnel_ready_text(static_cast<std::uint8_t>(route.kind), route.rtt_ms));
  auto hs = transport::client_handshake(pending, transport::handshake_identity(identity), std::move(access_code),
                                        false, false, std::move(config));
  co_return co_await std::move(hs);
}

asio::awaitable<CandidateOutcome> prepare_punch_and_probe_nat(PunchInput in) {
  CandidateOutcome out;
  out.tag = CandidateOutcomeTag::PeerFailed;
  if (in.plan.delay_first) {
    asio::steady_timer t(co_await asio::this_coro::executor, kPeerFirstDelay);
    co_await t.async_wait(asio::use_awaitable);
  }
  const bool live = ffi::endpoint_handle_clone(*in.cell).has_value();
  // The emitter is the attempt's generation gate.
  if (prepare_text_due(in.plan.quiet, live, true)) in.emit(std::string(kTextPreparePunch));
  auto ensure = ensure_client_endpoint(in.cell, in.settings, in.build);
  auto got = co_await std::move(ensure);
  if (!got) {
    out.error = std::move(got).error();
    co_return out;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, in.plan.limit);
  auto race = connect_race_with_progress(got->endpoint, std::move(in.target), in.emit);
  auto raced = co_await (std::move(race) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    out.error = CoreError::wan(std::string(kTextPeerTimeout));
    co_return out;
  }
  auto& r = std::get<0>(raced);
  if (!r) {
    out.error = std::move(r).error();
    co_return out;
  }
  out.tag = CandidateOutcomeTag::PeerConnected;
  out.peer = PeerLink{std::move(*r), std::move(got->lease)};
  co_return out;
}

asio::awaitable<void> refresh_shared_endpoint(std::shared_ptr<ffi::SharedHostCell> cell) {
  auto permit = co_await cell->build_lock.acquire();
  std::shared_ptr<ffi::SharedEndpoint> notify, close;
  {
    auto g = cell->endpoint_slot.lock();
    if (g.poisoned()) co_return;
    if (cell->host_registrations.load() != 0 || cell->client_uses.load() != 0) {
      if (g->has_value() && (*g)->endpoint && !(*g)->endpoint->is_closed()) notify = (*g)->endpoint;
    } else if (g->has_value()) {
      close = std::move((*g)->endpoint);
      g->reset();
    }
  }
  if (notify) notify->network_changed();
  if (close) co_await close->close_gracefully();
}

namespace {

asio::awaitable<Result<PeerLink>> second_peer_connect(std::shared_ptr<ffi::SharedHostCell> cell,
                                                      std::shared_ptr<ffi::SettingsCell> settings,
                                                      EndpointBuilder build, vantel::EndpointAddr target,
                                                      TextSink emit) {
  auto ensure = ensure_client_endpoint(cell, settings, build);
  auto got = co_await std::move(ensure);
  if (!got) co_return std::move(got).error();
  auto race = connect_race_with_progress(got->endpoint, std::move(target), std::move(emit));
  auto conn = co_await std::move(race);
  if (!conn) co_return std::move(conn).error();
  co_return PeerLink{std::move(*conn), std::move(got->lease)};
}

}  // namespace

PeerPaths shared_peer_paths(std::shared_ptr<ffi::SharedHostCell> cell, std::shared_ptr<ffi::SettingsCell> settings,
                            EndpointBuilder build) {
  PeerPaths p;
  p.endpoint_live = ffi::endpoint_handle_clone(*cell).has_value();
  // Plain lambdas handing their captures to coroutines by value: the
  // coroutine frames never refer to the lambda objects.
  p.candidate = [cell, settings, build](vantel::EndpointAddr target, PeerCandidate plan, TextSink emit) {
    return prepare_punch_and_probe_nat(PunchInput{cell, settings, build, std::move(target), plan, std::move(emit)});
  };
  p.refresh = [cell] { return refresh_shared_endpoint(cell); };
  p.second_connect = [cell, settings, build](vantel::EndpointAddr target, TextSink emit) {
    return second_peer_connect(cell, settings, build, std::move(target), std::move(emit));
  };
  return p;
}

}  // namespace tervin::connect
