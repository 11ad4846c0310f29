// End to end on loopback through the whole C ABI: connect time, input event
// round trip, file-blob throughput and 1080p60-sized video frame latency,
// with the QUIC layer's raw stream throughput and round trip measured in the
// same run beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "../tests/e2e/e2e_support.h"
#include "async/runtime.h"
#include "async/task.h"
#include "identity/store.h"
#include "quic/endpoint.h"
#include "quic/plain.h"

namespace {

using namespace tervin;
using namespace tervin::e2e;
using Clock = std::chrono::steady_clock;

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

void percentiles(benchmark::State& state, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[std::string("p50_") + unit] = v[v.size() / 2];
  state.counters[std::string("p99_") + unit] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The host echoes every mouse event back as an extension message.
Peer* g_host;
void echo_event(void* ud, const char* json) {
  Peer::on_event(ud, json);
  if (std::strstr(json, "\"type\":\"mouse\"")) tervin_send_quenlor_ext(g_host->rt, "echo", "{}");
}

struct World {
  Peer* host = Peer::make("Bench Host");
  Peer* client = Peer::make("Bench Client");
  std::uint16_t port = 0;
  World() {
    g_host = host;
    char code[] = "424242";
    port = tervin_start_host(host->rt, 0, code, sizeof code, &echo_event, nullptr, &Peer::on_text, host);
  }
  bool connect() {
    client->clear();
    host->clear();
    tervin_connect_client(client->rt, "127.0.0.1", port, "424242", &Peer::on_event, &Peer::on_video,
                          &Peer::on_text, client);
    return client->wait_text("connected to host: Bench Host") && host->wait_text("client connected: Bench Client (LAN/IP)");
  }
  void disconnect() {
    tervin_disconnect(client->rt);
    host->wait_text("client disconnected");
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

void BM_Connect(benchmark::State& state) {
  auto& w = world();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!w.connect()) {
      state.SkipWithError("connect failed");
      return;
    }
    const double d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    ms.push_back(d * 1e3);
    w.disconnect();
  }
  percentiles(state, ms, "ms");
}
BENCHMARK(BM_Connect)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_InputRoundTrip(benchmark::State& state) {
  auto& w = world();
  if (!w.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> us;
  // Only events not looked at yet are scanned, so the harness's own cost
  // stays out of the figure.
  std::size_t seen = 0, echoes = 0, scanned = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tervin_send_mouse_event(w.client->rt, 1, 10, 10, 1, 1, 1, 0);
    const bool ok = w.client->wait([&] {
      for (const auto& ev = w.client->events; scanned < ev.size(); ++scanned) {
        echoes += ev[scanned].find("\"kind\":\"echo\"") != std::string::npos;
      }
      if (echoes > seen) {
        seen = echoes;
        return true;
      }
      return false;
    });
    if (!ok) {
      state.SkipWithError("no echo");
      break;
    }
    const double d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
    if (w.client->events.size() > 512) {
      w.client->clear();
      seen = echoes = scanned = 0;
    }
  }
  percentiles(state, us, "us");
  w.disconnect();
}
BENCHMARK(BM_InputRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double raw_stream_seconds();

// The file path through the whole C ABI (file read, blob stream, the
// receiver's file write, the completion event) against the QUIC layer's raw
// one-stream transfer of the same size, run in turns so that both see the
// same machine.
void BM_FileBlob64MiB(benchmark::State& state) {
  auto& w = world();
  if (!w.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  constexpr std::uint64_t kSize = 64 << 20;
  const auto path = w.client->dir / "bench.bin";
  {
    std::ofstream f(path, std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (std::uint64_t i = 0; i < kSize >> 20; ++i) f << chunk;
  }
  std::vector<double> file_s, raw_s;
  int n = 0;
  for (auto _ : state) {
    if (n % 2 == 0) raw_s.push_back(raw_stream_seconds());
    const std::string id = "bench-" + std::to_string(n++);
    const auto t0 = Clock::now();
    tervin_send_file_blob(w.client->rt, 1, 0, 0, id.c_str(), "bench.bin", path.c_str());
    const std::string drop =
        w.host->wait_event("\"type\":\"file_drop\",\"window_id\":1,\"x\":0.0,\"y\":0.0,\"blob_id\":\"" + id, 120s);
    if (drop.empty()) {
      state.SkipWithError("file did not arrive");
      break;
    }
    const double d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    file_s.push_back(d);
    if (n % 2 == 0) raw_s.push_back(raw_stream_seconds());
    // The stored copy goes at once: the next transfer then measures the
    // transfer, not the file system's work of replacing a large file.
    const std::string key = "\"local_path\":\"";
    if (const auto at = drop.find(key); at != std::string::npos) {
      const auto from = at + key.size();
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(drop.substr(from, drop.find('"', from) - from)).parent_path(), ec);
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  const double file_mbps = kSize / median(file_s) / 1e6, raw_mbps = kSize / median(raw_s) / 1e6;
  state.counters["file_MBps"] = file_mbps;
  state.counters["raw_stream_MBps"] = raw_mbps;
  state.counters["ratio"] = file_mbps / raw_mbps;
  std::printf("file blob 64 MiB through the C ABI: %.0f MB/s (median of %zu); raw QUIC stream 64 MiB in the same "
              "runs: %.0f MB/s (median of %zu); ratio %.2f (goal >= 0.80)\n",
              file_mbps, file_s.size(), raw_mbps, raw_s.size(), file_mbps / raw_mbps);
  w.disconnect();
}
BENCHMARK(BM_FileBlob64MiB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

// Frame latency needs the arrival time of each frame; the recorder keeps
// frames only, so this variant timestamps arrivals in its own video callback.
namespace {

std::mutex g_lat_mu;
std::vector<double> g_lat_us, g_key_lat_us;
void latency_video(void* ud, uint8_t codec, uint8_t flags, uint32_t window, uint64_t ts, uint16_t w, uint16_t h,
                   const uint8_t* data, size_t len) {
  const double lat = static_cast<double>(now_us() - ts);
  {
    std::lock_guard lk(g_lat_mu);
    g_lat_us.push_back(lat);
    if (flags & 1) g_key_lat_us.push_back(lat);
  }
  Peer::on_video(ud, codec, flags, window, ts, w, h, data, len);
}

struct FrameLatencies {
  std::vector<double> all_us, key_us;
};
// The same frames on one stream of a fresh raw QUIC connection.
FrameLatencies raw_frame_latencies(int frames);

constexpr int kFramesPerRound = 120;  // two seconds at 60 frames a second, a key frame each second
constexpr std::size_t kDeltaFrame = 60'000, kKeyFrame = 250'000;
bool is_key(int i) { return i % 60 == 0; }

void print_frames(const char* what, std::vector<double> all, std::vector<double> key) {
  std::sort(all.begin(), all.end());
  std::sort(key.begin(), key.end());
  if (all.empty()) return;
  std::printf("  %-28s p50 %6.0f us  p99 %6.0f us  slowest key frame %6.0f us  (%zu frames)\n", what,
              all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)], key.empty() ? 0.0 : key.back(),
              all.size());
}

// 1080p60-sized frames (60 KB, a 250 KB key frame each second) from the host
// to the client through the whole C ABI, beside the same frames on a raw
// QUIC stream; the rounds alternate so that both see the same machine.
void BM_VideoFrameLatency(benchmark::State& state) {
  auto& w = world();
  w.client->clear();
  w.host->clear();
  tervin_connect_client(w.client->rt, "127.0.0.1", w.port, "424242", &Peer::on_event, &latency_video,
                        &Peer::on_text, w.client);
  if (!w.client->wait_text("connected to host: Bench Host") ||
      !w.host->wait_text("client connected: Bench Client (LAN/IP)")) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<std::uint8_t> p(kDeltaFrame, 1), key(kKeyFrame, 2);
  std::size_t sent_total = 0;
  FrameLatencies raw_lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kFramesPerRound; ++i) {
      auto& f = is_key(i) ? key : p;
      sent_total += tervin_send_video_frame(w.host->rt, 1, is_key(i) ? 1 : 0, 1, now_us(), 1920, 1080, f.data(),
                                            f.size()) == 0;
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(16'667 * (i + 1)));
    }
    w.client->wait([&] { return w.client->video.size() >= sent_total; }, 10s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.PauseTiming();
    auto r = raw_frame_latencies(kFramesPerRound);
    raw_lat.all_us.insert(raw_lat.all_us.end(), r.all_us.begin(), r.all_us.end());
    raw_lat.key_us.insert(raw_lat.key_us.end(), r.key_us.begin(), r.key_us.end());
    state.ResumeTiming();
  }
  std::lock_guard lk(g_lat_mu);
  percentiles(state, g_lat_us, "us");
  if (!g_key_lat_us.empty()) state.counters["keyframe_max_us"] = *std::max_element(g_key_lat_us.begin(), g_key_lat_us.end());
  if (!raw_lat.all_us.empty()) {
    auto v = raw_lat.all_us;
    std::sort(v.begin(), v.end());
    const double raw_p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    state.counters["raw_p99_us"] = raw_p99;
    std::printf("video frame latency, 1080p60-sized frames (goal: p99 under 2000 us through the C ABI):\n");
    print_frames("through the C ABI:", g_lat_us, g_key_lat_us);
    print_frames("raw QUIC stream, same frames:", raw_lat.all_us, raw_lat.key_us);
    std::sort(g_lat_us.begin(), g_lat_us.end());
    if (!g_lat_us.empty())
      std::printf("  p99 ratio %.2f\n", g_lat_us[std::min(g_lat_us.size() - 1, g_lat_us.size() * 99 / 100)] / raw_p99);
  }
  state.counters["frames_sent"] = static_cast<double>(sent_total);
  state.counters["frames_received"] = static_cast<double>(w.client->video.size());
  w.disconnect();
}
BENCHMARK(BM_VideoFrameLatency)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- the QUIC layer alone, same machine, same run ----

struct RawPair {
  quic::Endpoint server, client;
  quic::Connection c, s;
  RawPair() {
    auto dir = std::filesystem::temp_directory_path() / ("tervin-bench-id-" + std::to_string(now_us()));
    auto id = identity::load_or_create_identity(dir, std::string("raw"));
    auto ep = quic::bind_quic_endpoint({id->cert_der, id->key_der}, {asio::ip::make_address("127.0.0.1"), 0});
    server = *ep;
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), server.local_endpoint().port());
    auto fut = asio::co_spawn(
        async::new_strand(),
        [this, to]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto accept = [this]() -> asio::awaitable<quic::Connection> {
            auto inc = co_await server.accept();
            auto conn = co_await inc->accept();
            co_return *conn;
          };
          auto [cc, ss] = co_await (quic::bind_quic_client(std::nullopt, to) && accept());
          c = cc->connection;
          s = ss;
          // The host's listener admits a peer once its Hello checks out; a
          // raw peer sends none, so admit it here to get the full windows.
          s.admit();
        },
        asio::use_future);
    fut.get();
  }
};

RawPair& raw() {
  static RawPair* r = new RawPair;
  return *r;
}

FrameLatencies raw_frame_latencies(int frames) {
  // Fresh, like the session's connection: no window grown by earlier bulk transfers.
  static RawPair* fresh = new RawPair;
  auto& r = *fresh;
  // Each frame: send time (8 bytes), key flag (1), length (4), then the payload.
  auto send = [](quic::Connection s, int frames) -> asio::awaitable<void> {
    auto st = co_await s.open_uni();
    std::vector<std::uint8_t> p(13 + kDeltaFrame, 1), key(13 + kKeyFrame, 2);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
      auto& f = is_key(i) ? key : p;
      const std::uint64_t ts = now_us();
      std::memcpy(f.data(), &ts, 8);
      f[8] = is_key(i) ? 1 : 0;
      const auto len = static_cast<std::uint32_t>(f.size() - 13);
      std::memcpy(f.data() + 9, &len, 4);
      if (!co_await st->write_all(f)) co_return;
      timer.expires_at(t0 + std::chrono::microseconds(16'667 * (i + 1)));
      co_await timer.async_wait(asio::use_awaitable);
    }
    (void)st->finish();
  };
  auto recv = [](quic::Connection c) -> asio::awaitable<FrameLatencies> {
    FrameLatencies out;
    auto st = co_await c.accept_uni();
    if (!st) co_return out;
    std::array<std::uint8_t, 13> hdr{};
    std::vector<std::uint8_t> body;
    for (;;) {
      if (!co_await st->read_exact(hdr)) break;
      std::uint64_t ts;
      std::uint32_t len;
      std::memcpy(&ts, hdr.data(), 8);
      std::memcpy(&len, hdr.data() + 9, 4);
      body.resize(len);
      if (!co_await st->read_exact(body)) break;
      const double lat = static_cast<double>(now_us() - ts);
      out.all_us.push_back(lat);
      if (hdr[8]) out.key_us.push_back(lat);
    }
    co_return out;
  };
  auto rx = async::spawn_on(r.c.executor(), recv(r.c));
  auto tx = async::spawn_on(r.s.executor(), send(r.s, frames));
  return asio::co_spawn(
             async::new_strand(),
             [&]() -> asio::awaitable<FrameLatencies> {
               co_await tx.join();
               co_return co_await rx.join();
             },
             asio::use_future)
      .get();
}

// One 64 MiB transfer on one stream, each end on its connection's loop.
double raw_stream_seconds() {
  auto& r = raw();
  auto send = [](quic::Connection c) -> asio::awaitable<void> {
    auto st = co_await c.open_uni();
    std::vector<std::uint8_t> buf(65'536, 3);
    for (int i = 0; i < 1024; ++i) (void)co_await st->write_all(buf);
    (void)st->finish();
  };
  auto recv = [](quic::Connection c) -> asio::awaitable<void> {
    auto st = co_await c.accept_uni();
    std::vector<std::uint8_t> buf(65'536);
    for (;;) {
      auto n = co_await st->read(buf);
      if (!n || !*n) break;
    }
  };
  const auto t0 = Clock::now();
  auto rx = async::spawn_on(r.s.executor(), recv(r.s));
  auto tx = async::spawn_on(r.c.executor(), send(r.c));
  asio::co_spawn(
      async::new_strand(),
      [&]() -> asio::awaitable<void> {
        co_await tx.join();
        co_await rx.join();
      },
      asio::use_future)
      .get();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_RawQuicStream64MiB(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(raw_stream_seconds());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_RawQuicStream64MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RawQuicRoundTrip(benchmark::State& state) {
  auto& r = raw();
  std::vector<double> us;
  // The echo on the server connection's loop, the driver on the client's.
  auto echo = async::spawn_on(r.s.executor(), [](quic::Connection s) -> asio::awaitable<void> {
    auto st = co_await s.accept_bi();
    std::array<std::uint8_t, 8> b{};
    for (;;) {
      if (!co_await st->recv.read_exact(b)) co_return;
      if (!co_await st->send.write_all(b)) co_return;
    }
  }(r.s));
  auto drive = async::spawn_on(r.c.executor(), [](quic::Connection c, benchmark::State& state,
                                                  std::vector<double>& us) -> asio::awaitable<void> {
    auto st = co_await c.open_bi();
    std::array<std::uint8_t, 8> b{};
    for (auto _ : state) {
      const auto t0 = Clock::now();
      (void)co_await st->send.write_all(b);
      (void)co_await st->recv.read_exact(b);
      const double d = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(d);
      us.push_back(d * 1e6);
    }
    (void)st->send.finish();
  }(r.c, state, us));
  asio::co_spawn(
      async::new_strand(), [&]() -> asio::awaitable<void> { co_await drive.join(); }, asio::use_future)
      .get();
  echo.abort();
  percentiles(state, us, "us");
}
BENCHMARK(BM_RawQuicRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
