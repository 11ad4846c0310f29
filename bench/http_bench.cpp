// HTTPS round trips of the core's HTTP client against the local addressing
// service on loopback: each request opens its own TLS connection, as every
// server conversation of the system does.
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "http/http_fixture.h"
#include "wan/http_client.h"

namespace {

using namespace tervin;

// Times GETs of /health one at a time and in bursts. Both benchmarks share one lazily built
// server, while each builds its own client before its timed loop, so setup stays out of the
// figures.
struct Bench {
  testing::TestHttpsRoots roots;
  testing::CoordTestServer server{testing::pki().roots_leaf};
};

Bench& bench() {
  static Bench b;
  return b;
}

wan::HttpClient client() {
  wan::HttpClientSettings s;
  s.user_agent = "Quenlor/0.8.0";
  s.total_timeout = std::chrono::seconds(12);
  s.connect_timeout = std::chrono::seconds(8);
  return wan::HttpClient(s);
}

void BM_HttpsGetFreshConnection(benchmark::State& state) {
  auto& b = bench();
  auto c = client();
  for (auto _ : state) {
    auto out = testing::run_on_runtime(c.send({"GET", b.server.url() + "/health", {}, std::nullopt}));
    // SkipWithError does not leave the function; it makes the loop stop before its next iteration.
    if (!std::holds_alternative<wan::HttpResponse>(out)) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is the measure because this thread mostly waits for the reply.
BENCHMARK(BM_HttpsGetFreshConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpsConcurrent(benchmark::State& state) {
  auto& b = bench();
  auto c = client();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // All n requests are launched before the first wait; calling get() inside the launch loop
    // would run them one by one.
    std::vector<std::future<wan::HttpOutcome>> fs;
    for (int i = 0; i < n; ++i) {
      fs.push_back(asio::co_spawn(async::runtime(), c.send({"GET", b.server.url() + "/health", {}, std::nullopt}),
                                  asio::use_future));
    }
    for (auto& f : fs) {
      if (!std::holds_alternative<wan::HttpResponse>(f.get())) state.SkipWithError("request failed");
    }
  }
  // One iteration is a whole burst, so with n = 32, ten iterations count as 320 items.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HttpsConcurrent)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
