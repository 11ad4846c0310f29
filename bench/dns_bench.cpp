// What a received mDNS packet costs the engine's thread: decoding a DNS-SD
// announcement and the worst 9000-byte packet (every name a chain of 64
// compression pointers) beside a memcpy of the same bytes, the copy every
// received datagram costs anyway. The counter "per_memcpy" is the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "discovery/dns_message.h"
#include "discovery/lan_discovery.h"

namespace {

using namespace tervin::discovery;

std::vector<std::uint8_t> announcement() {
  DnsMessage m;
  m.flags = kFlagResponse;
  auto s = tervin_service("0123456789abcdef0123", "Office PC", "windows", 39481, "123456789",
                          std::string(64, 'a'));
  m.answers.push_back({s.service_type, dns_type::PTR, kClassIn, false, 4500, PtrData{s.full_name()}});
  m.answers.push_back({s.full_name(), dns_type::SRV, kClassIn, true, 120, SrvData{0, 0, s.port, s.host}});
  m.answers.push_back({s.full_name(), dns_type::TXT, kClassIn, true, 4500, TxtData{s.txt}});
  m.answers.push_back({s.host, dns_type::A, kClassIn, true, 120, AData{{192, 168, 1, 20}}});
  return encode_dns_message(m).value();
}

// Records whose names point at the previous record's name: 64 jumps a name.
std::vector<std::uint8_t> hostile() {
  std::vector<std::uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t prev = p.size();
  p.insert(p.end(), {1, 'a', 0, 0, 99, 0, 1, 0, 0, 0, 1, 0, 0});
  std::size_t count = 1;
  while (p.size() + 13 <= 9000) {
    const std::size_t here = p.size();
    p.insert(p.end(), {static_cast<std::uint8_t>(0xC0 | (prev >> 8)), static_cast<std::uint8_t>(prev & 0xff), 0, 99,
                       0, 1, 0, 0, 0, 1, 0, 0});
    ++count;
    // Restart the chain before the jump limit so every record decodes.
    prev = (count % 60 == 0) ? 12 : here;
  }
  p[6] = static_cast<std::uint8_t>(count >> 8);
  p[7] = static_cast<std::uint8_t>(count & 0xff);
  return p;
}

double memcpy_ns(std::size_t n) {
  std::vector<std::uint8_t> src(n, 7), dst(n);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 20000;
}

void decode(benchmark::State& state, const std::vector<std::uint8_t>& packet) {
  for (auto _ : state) {
    auto m = decode_dns_message(packet);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) benchmark::DoNotOptimize(decode_dns_message(packet));
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 2000;
  state.counters["per_memcpy"] = ns / memcpy_ns(packet.size());
}

void BM_Decode_Announcement(benchmark::State& state) { decode(state, announcement()); }
void BM_Decode_Hostile9000(benchmark::State& state) { decode(state, hostile()); }

void BM_Memcpy9000(benchmark::State& state) {
  std::vector<std::uint8_t> src(9000, 7), dst(9000);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

}  // namespace

BENCHMARK(BM_Decode_Announcement);
BENCHMARK(BM_Decode_Hostile9000);
BENCHMARK(BM_Memcpy9000);
