// The media library's per-frame CPU work on a 1920 x 1080 BGRA frame beside
// libyuv on the same frame in the same run: our exact BGRA to NV12 conversion
// against ARGBToNV12 (libyuv's ARGB is the same byte order, B G R A), and the
// sampled frame hash against libyuv's full-frame HashDjb2 and ARGBToNV12.
// Prints each figure, then the ratios. A 1080p60 stream needs both far below
// 16 ms; the conversion's goal is within 1.5x of libyuv.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture_logic.h"
#include "encoder_logic.h"

namespace {

constexpr int kW = 1920, kH = 1080;

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> f = [] {
    std::vector<std::uint8_t> v(4 * kW * kH);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return f;
}

void BM_Nv12Ours(benchmark::State& state) {
  std::vector<std::uint8_t> out(kW * kH * 3 / 2);
  for (auto _ : state) {
    tervin::win_media::bgra_to_nv12(frame().data(), kW, kW, kH, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_Nv12Libyuv(benchmark::State& state) {
  std::vector<std::uint8_t> out(kW * kH * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBToNV12(frame().data(), 4 * kW, out.data(), kW, out.data() + kW * kH, kW, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_FrameHashOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tervin::win_media::frame_hash(frame().data(), kW, kH));
}
void BM_HashDjb2Libyuv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(libyuv::HashDjb2(frame().data(), frame().size(), 5381));
}
BENCHMARK(BM_Nv12Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12Libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameHashOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashDjb2Libyuv)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1000.0;
    }
  }
  double ns(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

// The machine is shared and noisy: besides Google Benchmark's means, time
// each of our paths and libyuv alternately and keep each one's fastest run.
// Each path has libyuv limited to the same instruction sets as its peer.
void paired_minimum() {
  std::vector<std::uint8_t> out(kW * kH * 3 / 2);
  using Clock = std::chrono::steady_clock;
  using tervin::win_media::Nv12Path;
  constexpr int kSsse3 = libyuv::kCpuInitialized | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3;
  struct Path {
    const char* name;
    Nv12Path path;
    int libyuv_flags;
    double best = 1e9, libyuv_best = 1e9;
  };
  Path paths[] = {{"chosen", Nv12Path::avx2, -1, 1e9, 1e9},
                  {"ssse3", Nv12Path::ssse3, kSsse3, 1e9, 1e9},
                  {"sse2", Nv12Path::sse2, kSsse3, 1e9, 1e9}};
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  for (int round = 0; round < 60; ++round) {
    for (auto& p : paths) {
      if (!tervin::win_media::nv12_path_supported(p.path)) continue;
      auto t = Clock::now();
      if (p.path == Nv12Path::avx2) tervin::win_media::bgra_to_nv12(frame().data(), kW, kW, kH, out.data());
      else tervin::win_media::bgra_to_nv12_via(p.path, frame().data(), kW, kW, kH, out.data());
      p.best = std::min(p.best, ms_since(t));
      benchmark::DoNotOptimize(out.data());
      libyuv::MaskCpuFlags(p.libyuv_flags);
      t = Clock::now();
      libyuv::ARGBToNV12(frame().data(), 4 * kW, out.data(), kW, out.data() + kW * kH, kW, kW, kH);
      p.libyuv_best = std::min(p.libyuv_best, ms_since(t));
      benchmark::DoNotOptimize(out.data());
      libyuv::MaskCpuFlags(-1);
    }
  }
  for (const auto& p : paths) {
    if (p.best >= 1e9) continue;
    std::printf("BGRA to NV12 1920x1080, fastest of 60 alternating runs: ours (%s) %.3f ms, libyuv (%s) %.3f ms, "
                "ratio %.2f\n",
                p.name, p.best, p.libyuv_flags == -1 ? "all CPU features" : "up to SSSE3", p.libyuv_best,
                p.best / p.libyuv_best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.ns("BM_Nv12Ours"), yuv = reporter.ns("BM_Nv12Libyuv");
  const double hash = reporter.ns("BM_FrameHashOurs"), djb2 = reporter.ns("BM_HashDjb2Libyuv");
  if (ours > 0 && yuv > 0) {
    std::printf("BGRA to NV12 1920x1080: ours %.3f ms, libyuv ARGBToNV12 %.3f ms, ratio %.2f (goal <= 1.5)\n",
                ours / 1e6, yuv / 1e6, ours / yuv);
  }
  if (hash > 0 && djb2 > 0 && yuv > 0) {
    std::printf("frame hash 1920x1080: ours %.4f ms, libyuv HashDjb2 (full frame) %.3f ms, ratio %.3f; "
                "against ARGBToNV12 %.4f\n",
                hash / 1e6, djb2 / 1e6, hash / djb2, hash / yuv);
  }
  paired_minimum();
  benchmark::Shutdown();
  return 0;
}
