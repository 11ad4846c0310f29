// Connect by device code through the real relay (the shared client endpoint
// already live, the local addressing service answering) against the
// plain-address connect to a host on loopback in the same run: time from the
// call to the installed session, p50 and p99 over 20 runs each.
// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "connect/connect_task.h"
#include "connect/p2p_host_fixture.h"
#include "connect/peer_connect.h"
#include "connect/plain_connect.h"
#include "ffi/flow_glue.h"
#include "host/host_tasks.h"
#include "http/http_fixture.h"
#include "quic/plain.h"
#include "servers/coord_server.h"
#include "wan/http_client.h"

using namespace tervin;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 20;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Call to installed session, in milliseconds; the session is closed after.
template <typename Start>
double timed_connect(Start start) {
  auto done = std::make_shared<std::promise<transport::StartedSession>>();
  auto fut = done->get_future();
  const auto t0 = std::chrono::steady_clock::now();
  start([done](transport::StartedSession s) { done->set_value(std::move(s)); });
  if (fut.wait_for(30s) != std::future_status::ready) throw std::runtime_error("connect did not finish");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  auto s = fut.get();
  transport::close_session(*s.session);
  return ms;
}

void BM_DeviceCodeViaRelayVsPlainAddress(benchmark::State& state) {
  for (auto _ : state) {
    tervin::testing::clear_proxy_environment();
    wan::set_http_default_roots_for_testing(tervin::testing::pki().roots.cert_path);
    vantel::testing::LocalRelay relay;
    relay.start();
    tervin::testing::CoordTestServer coord(tervin::testing::pki().roots_leaf);
    connect::testing::P2pHost p2p_host(relay);
    auto link = identity::encode_ticket(p2p_host.ticket(relay.url));
    tervin::testing::ScriptedReply reply;
    reply.body = R"({"found":true,"online":true,"ticket":")" + *link + R"("})";
    coord.script("/v1/resolve/", reply);

    // The plain-address peer: a loopback host with the same access code.
    host::testing::Device plain_dev("Plain Host");
    auto ep = quic::bind_quic_endpoint(plain_dev.server_identity(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!ep) throw std::runtime_error(ep.error().display());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto plain_rec = std::make_shared<host::testing::Recorder>();
    host::testing::ScratchDir inbox;
    host::HostContext ctx;
    ctx.identity = plain_dev.access;
    ctx.limiter = std::make_shared<transport::AttemptLimiter>();
    ctx.install = plain_rec->installer();
    ctx.status = plain_rec->status();
    ctx.session_config.data_dir = inbox.path;
    auto plain_task = async::spawn(
        host::quic_endpoint_accept_task(*ep, "123456", std::nullopt, stop, host::ConnectionLimit::make(), ctx));

    host::testing::Device client("Bench Client");
    client.id->wan_config.relay_url = relay.url;
    client.id->wan_config.coord_url = coord.url();
    auto settings = std::make_shared<ffi::SettingsCell>(identity::clone_device_identity(*client.id));
    auto cell = std::make_shared<ffi::SharedHostCell>();
    connect::EndpointBuilder build = [url = relay.url, ca = relay.pki.ca_der](
                                         identity::DeviceIdentity) -> asio::awaitable<Result<vantel::BuiltEndpoint>> {
      auto e = vantel::Endpoint::bind(vantel::testing::local_settings(url, ca));
      if (!e) co_return std::move(e).error();
      co_return vantel::BuiltEndpoint{*e, {}};
    };
    host::testing::ScratchDir client_inbox;

    auto by_code = [&](auto on_session) {
      connect::ConnectInput in;
      in.target = "123456789";
      in.access_code = "123456";
      in.identity = ffi::identity_access(settings);
      in.install = [on_session](transport::StartedSession s, std::string, std::string, connect::LeasePtr) {
        on_session(std::move(s));
      };
      in.peer = connect::shared_peer_paths(cell, settings, build);
      in.local = connect::LocalFacts{[] { return std::vector<asio::ip::address_v4>{}; }, [] { return false; }};
      in.config.data_dir = client_inbox.path;
      async::spawn(connect::connect_task(std::move(in))).detach();
    };
    auto by_address = [&](auto on_session) {
      connect::AddressConnect in;
      in.host = "127.0.0.1";
      in.port = ep->local_endpoint().port();
      in.access_code = "123456";
      in.identity = ffi::identity_access(settings);
      in.install = [on_session](transport::StartedSession s, std::string, std::string) { on_session(std::move(s)); };
      in.config.data_dir = client_inbox.path;
      async::spawn(connect::connect_address_task(std::move(in))).detach();
    };

    timed_connect(by_code);  // builds the shared endpoint: the runs below find it live
    timed_connect(by_address);
    std::vector<double> relay_ms, plain_ms;
    for (int i = 0; i < kRuns; ++i) {
      relay_ms.push_back(timed_connect(by_code));
      plain_ms.push_back(timed_connect(by_address));
    }
    const double r50 = percentile(relay_ms, 0.5), r99 = percentile(relay_ms, 0.99);
    const double p50 = percentile(plain_ms, 0.5), p99 = percentile(plain_ms, 0.99);
    std::printf(
        "connect, call to session  device code via relay p50 %.1f ms p99 %.1f ms | plain address p50 %.1f ms p99 "
        "%.1f ms | p50 ratio %.2f\n",
        r50, r99, p50, p99, r50 / p50);
    state.counters["relay_p50_ms"] = r50;
    state.counters["plain_p50_ms"] = p50;
    state.counters["p50_ratio"] = r50 / p50;
    ep->close(0, "bench over");
    wan::set_http_default_roots_for_testing("");
  }
}

}  // namespace

BENCHMARK(BM_DeviceCodeViaRelayVsPlainAddress)->Iterations(1)->Unit(benchmark::kSecond);
