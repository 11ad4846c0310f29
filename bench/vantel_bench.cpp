// The peer-to-peer layer through the real relay against its own direct path
// on loopback: control round trips, one-stream throughput, the relay's CPU
// per forwarded GB with 16 pairs, and its memory per idle client; a relayed
// pair with and without clients flooding the relay.
// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <unistd.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "vantel/fixture.h"

using namespace tervin;
using namespace tervin::vantel;
using namespace tervin::vantel::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMsg = 64;

// p50 and p99 of `n` 64-byte echoes on one stream, in microseconds.
asio::awaitable<std::pair<double, double>> round_trips(Connection c, int n) {
  auto s = co_await c.open_bi();
  std::vector<double> us;
  std::vector<std::uint8_t> msg(kMsg, 1), back(kMsg);
  for (int i = 0; i < n && s; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!co_await s->send.write_all(msg)) break;
    if (!co_await s->recv.read_exact(back)) break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) co_return std::pair<double, double>{0, 0};
  co_return std::pair<double, double>{us[us.size() / 2], us[us.size() * 99 / 100]};
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;
  double ut = 0, st = 0;
  in >> ut >> st;
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Endpoint bind_ep(EndpointSettings s) {
  auto ep = Endpoint::bind(std::move(s));
  if (!ep) throw std::runtime_error(ep.error().cause());
  return *ep;
}

asio::awaitable<void> drain(quic::RecvStream r, std::size_t want) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  while (got < want) {
    auto n = co_await r.read(buf);
    if (!n || !*n) break;
    got += **n;
  }
}

asio::awaitable<void> fill(quic::SendStream& s, std::size_t bytes) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!co_await s.write_all(chunk)) co_return;
  }
}

// Writes `bytes` on a fresh stream while reading the echo; seconds taken.
asio::awaitable<double> pump(Connection c, std::size_t bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto s = co_await c.open_bi();
  if (!s) co_return -1.0;
  auto t0 = std::chrono::steady_clock::now();
  co_await (fill(s->send, bytes) && drain(std::move(s->recv), bytes));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RelayVsDirect(benchmark::State& state) {
  for (auto _ : state) {
    LocalRelay relay;
    relay.start({"--threads", "4"});
    pid_t rpid = relay.proc->pid();
    auto host = bind_ep(local_settings(relay.url, relay.pki.ca_der));
    auto client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
    eventually([&] { return host.relay_connected() && client.relay_connected(); });
    asio::co_spawn(async::new_strand(), tervin::testing::echo_server(host), asio::detached);
    auto relayed = run(client.connect({host.id(), {relay.url}, {}}, "tervin/1"));
    auto direct_client = bind_ep(local_settings("", {}));
    auto direct = run(direct_client.connect({host.id(), {}, {host.bound_sockets()[0]}}, "tervin/1"));
    if (!relayed || !direct) {
      state.SkipWithError("connect failed");
      return;
    }

    auto [rp50, rp99] = run(round_trips(*relayed, 2000));

    std::pair<double, double> dr{0, 0};
    try {
      dr = run(round_trips(*direct, 2000), 10s);
    } catch (...) {
      auto r = direct->paths();
      auto st = direct->stats();
      std::fprintf(stderr, "direct stuck: sent %lu recv %lu lost %lu closed %d\n", (unsigned long)st.packets_sent,
                   (unsigned long)st.packets_received, (unsigned long)st.packets_lost, (int)!!direct->close_reason());
      for (auto& p : r.paths) std::fprintf(stderr, "  path %lu sel %d sent %lu\n", (unsigned long)p.path.id,
                                           (int)(r.selected == p.path.id), (unsigned long)p.packets_sent);
      throw;
    }
    auto [dp50, dp99] = dr;
    std::fprintf(stdout, "control round trip  relayed p50 %.0f us p99 %.0f us | direct p50 %.0f us p99 %.0f us | p50 ratio %.2f\n",
                rp50, rp99, dp50, dp99, rp50 / dp50);
    constexpr std::size_t kBytes = 64u << 20;
    double c0 = cpu_seconds(rpid);
    double rt = run(pump(*relayed, kBytes), 120s);

    double c1 = cpu_seconds(rpid);
    double dt = run(pump(*direct, kBytes), 120s);
    double rmbps = kBytes / rt / 1e6, dmbps = kBytes / dt / 1e6;
    std::printf("one stream          relayed %.0f MB/s | direct %.0f MB/s | ratio %.2f\n", rmbps, dmbps, rmbps / dmbps);
    // Each byte crosses the relay twice (there and the echo back).
    std::printf("relay CPU           %.2f s per GB forwarded (one pair)\n", (c1 - c0) / (2.0 * kBytes / 1e9));
    state.counters["relayed_p50_us"] = rp50;
    state.counters["direct_p50_us"] = dp50;
    state.counters["relayed_MBps"] = rmbps;
    state.counters["direct_MBps"] = dmbps;

    // 16 pairs at once through the relay.
    std::vector<Endpoint> hs, cs;
    std::vector<Connection> conns;
    for (int i = 0; i < 16; ++i) {
      hs.push_back(bind_ep(local_settings(relay.url, relay.pki.ca_der)));
      cs.push_back(bind_ep(local_settings(relay.url, relay.pki.ca_der)));
    }
    eventually([&] {
      for (int i = 0; i < 16; ++i) {
        if (!hs[i].relay_connected() || !cs[i].relay_connected()) return false;
      }
      return true;
    }, 20s);
    for (auto& h : hs) asio::co_spawn(async::new_strand(), tervin::testing::echo_server(h), asio::detached);
    for (int i = 0; i < 16; ++i) {
      auto c = run(cs[i].connect({hs[i].id(), {relay.url}, {}}, "tervin/1"));
      if (c) conns.push_back(*c);
    }
    constexpr std::size_t kEach = 16u << 20;
    std::vector<std::future<double>> futs;
    double c2 = cpu_seconds(rpid);
    auto t0 = std::chrono::steady_clock::now();
    for (auto& c : conns) futs.push_back(asio::co_spawn(async::new_strand(), pump(c, kEach), asio::use_future));
    for (auto& f : futs) f.get();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double c3 = cpu_seconds(rpid);
    double forwarded = 2.0 * kEach * static_cast<double>(conns.size());
    std::printf("16 pairs            relay forwards %.2f Gbit/s, %.2f CPU s per GB | one pair direct %.2f Gbit/s\n",
                forwarded * 8 / wall / 1e9, (c3 - c2) / (forwarded / 1e9), 2.0 * dmbps * 8 / 1e3);
    state.counters["relay_16pair_Gbps"] = forwarded * 8 / wall / 1e9;

    // Memory per idle client.
    for (auto& c : conns) c.close(0, "done");
    long before = rss_kib(rpid);
    std::vector<Endpoint> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(bind_ep(local_settings(relay.url, relay.pki.ca_der)));
    eventually([&] {
      for (auto& e : idle) {
        if (!e.relay_connected()) return false;
      }
      return true;
    }, 30s);
    long after = rss_kib(rpid);
    std::printf("relay memory        %.1f KiB per idle client (200 clients; relay RSS %ld KiB before)\n",
                (after - before) / 200.0, before);
    state.counters["relay_KiB_per_idle_client"] = (after - before) / 200.0;
    for (auto& e : idle) run(e.close());
    for (auto& e : hs) run(e.close());
    for (auto& e : cs) run(e.close());
    relayed->close(0, "done");
    direct->close(0, "done");
    run(direct_client.close());
    run(client.close());
    run(host.close());
    relay.stop();
  }
}
BENCHMARK(BM_RelayVsDirect)->Iterations(1)->Unit(benchmark::kSecond);

// The relay's own forwarding rate, without QUIC ends to slow it: 16 relay
// clients each send 1200-byte packets to themselves through a fresh relay as
// fast as it takes them, for 3 s; printed beside one pair's direct QUIC rate
// over loopback, measured here too. Goal: at least 2 Gbit/s.
void BM_RelayForwarding(benchmark::State& state) {
  for (auto _ : state) {
    // The peer: one direct pair's QUIC throughput.
    auto host = bind_ep(local_settings("", {}));
    auto client = bind_ep(local_settings("", {}));
    asio::co_spawn(async::new_strand(), tervin::testing::echo_server(host), asio::detached);
    auto direct = run(client.connect({host.id(), {}, {host.bound_sockets()[0]}}, "tervin/1"));
    if (!direct) {
      state.SkipWithError("connect failed");
      return;
    }
    constexpr std::size_t kBytes = 64u << 20;
    double dt = run(pump(*direct, kBytes), 120s);
    direct->close(0, "done");
    run(client.close());
    run(host.close());

    LocalRelay relay;
    relay.start({"--threads", "4"});
    std::vector<std::unique_ptr<Flooder>> flood;
    for (int i = 0; i < 16; ++i) flood.push_back(std::make_unique<Flooder>(relay.url, relay.pki.ca_der, std::nullopt));
    eventually([&] {
      for (auto& f : flood) {
        if (!f->connected()) return false;
      }
      return true;
    }, 20s);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    relay.stop();  // prints what it forwarded
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& f : flood) f->stop();
    auto out = relay.proc->output();
    auto at = out.find("relay stopped: ");
    if (at == std::string::npos) {
      state.SkipWithError("no relay totals");
      return;
    }
    auto paren = out.find('(', at);
    double bytes = std::stod(out.substr(paren + 1));
    double gbps = bytes * 8 / wall / 1e9, direct_gbps = 2.0 * kBytes * 8 / dt / 1e9;
    std::printf("relay forwarding    16 relay clients %.2f Gbit/s forwarded | one direct QUIC pair %.2f Gbit/s | "
                "ratio %.2f\n", gbps, direct_gbps, gbps / direct_gbps);
    std::fflush(stdout);
    state.counters["relay_forward_Gbps"] = gbps;
  }
}
BENCHMARK(BM_RelayForwarding)->Iterations(1)->Unit(benchmark::kSecond);

// A relayed pair alone, then while two clients (processes of their own, as
// on other machines) flood the relay: with junk for themselves (the others'
// view: goals throughput at least half, round trip p50 at most twice the pair
// alone), and with junk for the pair's host (a flood aimed at one endpoint,
// shown for what it costs that endpoint).
void BM_FloodingClients(benchmark::State& state) {
  for (auto _ : state) {
    LocalRelay relay;
    relay.start({"--threads", "4"});
    auto host = bind_ep(local_settings(relay.url, relay.pki.ca_der));
    auto client = bind_ep(local_settings(relay.url, relay.pki.ca_der));
    eventually([&] { return host.relay_connected() && client.relay_connected(); });
    asio::co_spawn(async::new_strand(), tervin::testing::echo_server(host), asio::detached);
    auto conn = run(client.connect({host.id(), {relay.url}, {}}, "tervin/1"));
    if (!conn) {
      state.SkipWithError("connect failed");
      return;
    }
    constexpr std::size_t kBytes = 32u << 20;
    auto [a50, a99] = run(round_trips(*conn, 1000));
    double at = run(pump(*conn, kBytes), 120s);
    double amb = kBytes / at / 1e6;
    const std::string ca_path = relay.pki.dir + "/ca.pem";
    for (const std::string& target : {std::string("self"), endpoint_id_text(host.id())}) {
      std::vector<std::unique_ptr<tervin::testing::LabProcess>> flood;
      for (int i = 0; i < 2; ++i) {
        flood.push_back(spawn_local({TERVIN_PEER_BIN, "flood", relay.url, ca_path, target}));
        if (!flood.back()->wait_for_output("FLOODING", 10s)) {
          state.SkipWithError("flooder did not start");
          return;
        }
      }
      std::this_thread::sleep_for(500ms);
      const auto refused0 = host.refused_datagrams();
      auto [f50, f99] = run(round_trips(*conn, 1000));
      double ft = run(pump(*conn, kBytes), 120s);
      for (auto& f : flood) {
        f->kill(SIGTERM);
        f->wait(5s);
      }
      double fmb = kBytes / ft / 1e6;
      const bool self = target == "self";
      std::printf("flooding clients    pair alone %.0f MB/s p50 %.0f us | 2 flooders %s %.0f MB/s p50 %.0f us "
                  "| throughput ratio %.2f, p50 ratio %.2f\n",
                  amb, a50, self ? "(junk for themselves)  " : "(junk for the pair's host)", fmb, f50, fmb / amb,
                  f50 / a50);
      if (!self) {
        std::printf("flooding clients    the host refused %llu junk datagrams before its QUIC engine\n",
                    static_cast<unsigned long long>(host.refused_datagrams() - refused0));
      }
      std::fflush(stdout);
      state.counters[self ? "flood_throughput_ratio" : "aimed_flood_throughput_ratio"] = fmb / amb;
      state.counters[self ? "flood_p50_ratio" : "aimed_flood_p50_ratio"] = f50 / a50;
    }
    conn->close(0, "done");
    run(client.close());
    run(host.close());
    relay.stop();
  }
}
BENCHMARK(BM_FloodingClients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
