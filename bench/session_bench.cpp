// Session benchmarks on loopback:
// - control round trip: a Ping queued on the client's session travels through
//   the outbound pump, the control stream and the host's reader to the host
//   application, which answers with a Pong the same way; beside it a raw UDP
//   echo on the same machine, the floor any round trip stands on;
// - file-blob throughput into the inbox beside a raw QUIC stream carrying the
//   same number of bytes over the same kind of connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "async/runtime.h"
#include "log/log.h"
#include "quic/endpoint.h"
#include "quic/tls.h"
#include "support/loopback.h"
#include "support/runtime.h"
#include "transport/handshake.h"
#include "wire/codec.h"

using namespace tervin;
using namespace tervin::transport;
using Clock = std::chrono::steady_clock;

namespace {

// Long transfers on a loaded machine: a generous outer limit.
template <typename T>
T run(asio::awaitable<T> a) {
  return tervin::testing::run(std::move(a), std::chrono::minutes(10));
}

// Two endpoints on loopback and one connection between them.
struct Pair : tervin::testing::QuicLoopback {
  quic::Connection c, s;
  Pair() { std::tie(c, s) = connect(); }
};

struct Sessions {
  Pair pair;
  std::filesystem::path dir;
  std::optional<ClientHandshakeOutcome> client;
  std::optional<HostHandshakeOutcome> host;
  Sessions() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("tervin-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    HandshakeIdentity cid{"bench-client", "Bench Client", {}, {}, {}};
    cid.endpoint_secret.fill(3);
    HandshakeIdentity hid{"bench-host", "Bench Host", {}, {}, {}};
    hid.endpoint_secret.fill(4);
    auto limiter = std::make_shared<AttemptLimiter>();
    SessionConfig cfg;
    cfg.data_dir = dir;
    auto r = run([](Sessions* self, HandshakeIdentity cid, HandshakeIdentity hid, std::shared_ptr<AttemptLimiter> lim,
                    SessionConfig cfg) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      std::optional<ConnectionBackend> pending = ConnectionBackend::plain(self->pair.c);
      auto host_side = [&]() -> asio::awaitable<bool> {
        CloseOnDrop guard(ConnectionBackend::plain(self->pair.s), kHandshakeAbortedReason);
        auto bi = co_await guard.get().accept_bi();
        auto h = co_await host_accept_handshake(std::move(guard), std::move(bi->send), std::move(bi->recv), hid,
                                                "1", lim, "127.0.0.1", cfg);
        if (h) self->host.emplace(std::move(*h));
        co_return h.has_value();
      };
      auto client_side = [&]() -> asio::awaitable<bool> {
        auto c = co_await client_handshake(pending, cid, "1", false, false, cfg);
        if (c) self->client.emplace(std::move(*c));
        co_return c.has_value();
      };
      auto [a, b] = co_await (client_side() && host_side());
      co_return a && b;
    }(this, cid, hid, limiter, cfg));
    if (!r) std::abort();
  }
  ~Sessions() {
    close_session(*client->started.session);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

asio::awaitable<void> pong_app(async::Receiver<ControlEnvelope>* rx, SessionPtr host) {
  for (;;) {
    auto e = co_await rx->recv();
    if (!e) co_return;
    if (e->payload_case() != ControlEnvelope::kPing) continue;
    ControlEnvelope pong;
    pong.set_seq(e->seq());
    pong.mutable_pong()->set_timestamp_us(e->ping().timestamp_us());
    enqueue_control_message(*host, std::move(pong));
  }
}

// One round trip, timed inside the runtime so no thread hand-over of the
// benchmark itself is counted.
asio::awaitable<double> one_round(Session* client, async::Receiver<ControlEnvelope>* rx, std::uint64_t seq) {
  const auto t0 = Clock::now();
  ControlEnvelope ping;
  ping.set_seq(seq);
  ping.mutable_ping()->set_timestamp_us(seq);
  enqueue_control_message(*client, std::move(ping));
  for (;;) {
    auto e = co_await rx->recv();
    if (!e) co_return -1.0;
    if (e->payload_case() == ControlEnvelope::kPong && e->seq() == seq) break;
  }
  co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_ControlRoundTrip(benchmark::State& state) {
  log::set_log_sink(nullptr);
  Sessions s;
  asio::co_spawn(async::new_strand(), pong_app(&s.host->started.control, s.host->started.session), asio::detached);
  std::vector<double> us;
  std::uint64_t seq = 1;
  for (auto _ : state) {
    const double d = run(one_round(s.client->started.session.get(), &s.client->started.control, seq++));
    if (d < 0) {
      state.SkipWithError("session ended");
      break;
    }
    state.SetIterationTime(d / 1e6);
    us.push_back(d);
  }
  report_percentiles(state, us);
  close_session(*s.host->started.session);
}
BENCHMARK(BM_ControlRoundTrip)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_UdpEchoRoundTrip(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket b(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::array<std::uint8_t, 64> buf{};
    asio::ip::udp::endpoint from;
    while (!stop) {
      std::error_code ec;
      const std::size_t n = b.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || stop) return;
      b.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  });
  std::vector<double> us;
  std::array<std::uint8_t, 32> msg{};
  std::array<std::uint8_t, 64> in{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    a.send_to(asio::buffer(msg), b.local_endpoint());
    asio::ip::udp::endpoint from;
    a.receive_from(asio::buffer(in), from);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_percentiles(state, us);
  stop = true;
  a.send_to(asio::buffer(msg), b.local_endpoint());
  echo.join();
}
BENCHMARK(BM_UdpEchoRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr std::uint64_t kBulk = 64ull << 20;

void BM_FileBlobThroughput(benchmark::State& state) {
  log::set_log_sink(nullptr);
  Sessions s;
  std::uint64_t n = 0;
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5A);
  for (auto _ : state) {
    const std::string id = "bench" + std::to_string(n++);
    auto sent = run([](ConnectionBackend conn, std::string id, std::vector<std::uint8_t>* chunk) -> asio::awaitable<bool> {
      auto st = co_await open_uni_stream(conn);
      if (!st) co_return false;
      Bytes h{3};
      put_u32(h, 1);
      put_u32(h, 0);
      put_u32(h, 0);
      put_u16(h, static_cast<std::uint16_t>(id.size()));
      h.insert(h.end(), id.begin(), id.end());
      const std::string name = "bench.bin";
      put_u16(h, static_cast<std::uint16_t>(name.size()));
      h.insert(h.end(), name.begin(), name.end());
      put_u64(h, kBulk);
      if (!co_await write_stream_chunk(*st, h)) co_return false;
      for (std::uint64_t off = 0; off < kBulk; off += chunk->size())
        if (!co_await write_stream_chunk(*st, *chunk)) co_return false;
      (void)st->finish();
      co_return true;
    }(s.client->started.session->connection, id, &chunk));
    if (!sent) {
      state.SkipWithError("blob write failed");
      break;
    }
    for (;;) {
      auto e = run([](async::Receiver<ControlEnvelope>* rx) -> asio::awaitable<std::optional<ControlEnvelope>> {
        co_return co_await rx->recv();
      }(&s.host->started.control));
      if (!e) {
        state.SkipWithError("session ended");
        break;
      }
      if (e->payload_case() == ControlEnvelope::kFileDrop && e->file_drop().blob_id() == id &&
          (e->file_drop().state() == 0 || e->file_drop().state() == 3))
        break;
    }
    std::error_code ec;
    std::filesystem::remove_all(s.dir / "tervin-inbox" / id, ec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_FileBlobThroughput)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawStreamThroughput(benchmark::State& state) {
  Pair p;
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5A);
  for (auto _ : state) {
    run([](Pair* p, std::vector<std::uint8_t>* chunk) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto writer = [&]() -> asio::awaitable<bool> {
        auto st = co_await p->c.open_uni();
        for (std::uint64_t off = 0; off < kBulk; off += chunk->size()) (void)co_await st->write_all(*chunk);
        (void)st->finish();
        co_return true;
      };
      auto reader = [&]() -> asio::awaitable<bool> {
        auto rs = co_await p->s.accept_uni();
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          auto r = co_await rs->read(buf);
          if (!r || !*r) break;
        }
        co_return true;
      };
      auto [a, b] = co_await (writer() && reader());
      co_return a && b;
    }(&p, &chunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_RawStreamThroughput)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The QUIC layer alone: 32 bytes echoed on one bidirectional stream.
void BM_RawStreamRoundTrip(benchmark::State& state) {
  Pair p;
  auto streams = run([](Pair* p) -> asio::awaitable<std::pair<quic::BiStream, quic::BiStream>> {
    auto c = co_await p->c.open_bi();
    static const std::uint8_t hello[1] = {1};
    (void)co_await c->send.write_all(hello);
    auto s = co_await p->s.accept_bi();
    std::array<std::uint8_t, 1> b{};
    (void)co_await s->recv.read_exact(b);
    co_return std::make_pair(std::move(*c), std::move(*s));
  }(&p));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run([](quic::BiStream* c, quic::BiStream* s) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      std::array<std::uint8_t, 32> out{}, in{}, back{};
      auto echo = [&]() -> asio::awaitable<bool> {
        (void)co_await s->recv.read_exact(in);
        (void)co_await s->send.write_all(in);
        co_return true;
      };
      auto ask = [&]() -> asio::awaitable<bool> {
        (void)co_await c->send.write_all(out);
        (void)co_await c->recv.read_exact(back);
        co_return true;
      };
      auto [a, b] = co_await (ask() && echo());
      co_return a && b;
    }(&streams.first, &streams.second));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_RawStreamRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
