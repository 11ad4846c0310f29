// Control-frame codec against libprotobuf's own generated code on the same
// messages: a MouseEvent, a ListAppsResponse of 50 apps with 3 windows each and
// a 1 MiB ClipboardSync image, plus a memcpy of 1 MiB as the copy baseline.
// Ours: encode_length_prefixed (allocates the frame) and decode_control_envelope
// (a fresh envelope each time). libprotobuf: SerializeToArray into a buffer
// allocated once, ParseFromArray into a fresh envelope each time.
//
// The Paired benchmarks carry the goals (decode of a small message within 2x
// of libprotobuf, of 1 MiB within 2x of memcpy): each round times a batch of
// ours and a batch of the peer back to back, in alternating order, and the
// counters give the median of each and their ratio, so load on the machine
// falls on both sides alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace {

using tervin::v1::ControlEnvelope;
using namespace tervin::wire;

// Sets numbers and an enum but no strings, which keeps the encoded body small, so per-message
// overhead weighs heavily in its timings.
ControlEnvelope mouse_envelope() {
  ControlEnvelope env;
  env.set_seq(1234);
  auto* m = env.mutable_mouse_event();
  m->set_window_id(70011);
  m->set_x(812.5f);
  m->set_y(433.25f);
  m->set_type(tervin::v1::MOUSE_EVENT_TYPE_DRAG);
  m->set_button(1);
  m->set_click_count(1);
  m->set_modifiers(4);
  return env;
}

// Builds the many-small-fields case: 50 apps and 150 windows, so the cost lies in nested messages
// and short strings rather than in bulk copying.
ControlEnvelope app_list_envelope() {
  ControlEnvelope env;
  env.set_seq(77);
  auto* resp = env.mutable_list_apps_resp();
  for (int i = 0; i < 50; ++i) {
    auto* app = resp->add_apps();
    app->set_bundle_id("com.example.application" + std::to_string(i));
    app->set_name("Application " + std::to_string(i));
    app->set_pid(1000 + i);
    // Must match the bound of the window loop below, or the message would contradict its own
    // window list.
    app->set_window_count(3);
    app->set_icon_png_b64(std::string(96, 'Q'));
    app->set_mru_rank(i);
    app->set_english_name("Application " + std::to_string(i));
    // Cycles through -2 to 2, so negative values and zero are encoded too: app 0 gets -2, app 7
    // gets 0, app 9 gets 2.
    app->set_zoom_steps(i % 5 - 2);
    app->set_is_zoomable(i % 2 == 0);
    for (int w = 0; w < 3; ++w) {
      auto* win = app->add_windows();
      // Ids stay unique because w is below the step of 10: app 12, window 2 gets 100122, and app
      // 13 starts at 100130.
      win->set_window_id(100000 + i * 10 + w);
      win->set_title("Document " + std::to_string(w) + " - Application " + std::to_string(i));
      win->set_is_minimized(w == 2);
      win->set_location_hint("Display 1");
    }
  }
  return env;
}

ControlEnvelope clipboard_envelope() {
  ControlEnvelope env;
  env.set_seq(9);
  auto* clip = env.mutable_clipboard_sync();
  clip->set_content_hash("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  clip->set_kind(tervin::v1::CLIPBOARD_KIND_IMAGE);
  clip->set_mime_type("image/png");
  std::string image(1 << 20, '\0');
  // The cast keeps the low 8 bits. As 131 is odd, each aligned run of 256 bytes holds every byte
  // value once, and the shift adds one every 512 bytes: byte 0 is 0, byte 2 is 262 - 256 = 6, byte
  // 512 is 1.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + (i >> 9));
  // Moved, so the 1 MiB string is handed over instead of copied.
  clip->set_image_data(std::move(image));
  return env;
}

void encode_ours(benchmark::State& state, const ControlEnvelope& env) {
  // Declared outside the loop because each frame is destroyed at the end of its iteration. The
  // envelope is const, so the last size stands for them all.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encode_length_prefixed(env);
    bytes = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void encode_libprotobuf(benchmark::State& state, const ControlEnvelope& env) {
  // Sized exactly to the message, since SerializeToArray fails on a buffer that is too small. The
  // envelope must not change after this.
  std::vector<std::uint8_t> buf(env.ByteSizeLong());
  for (auto _ : state) {
    const bool done = env.SerializeToArray(buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void decode_ours(benchmark::State& state, const ControlEnvelope& env) {
  // The bare message without a length prefix, serialized before the timed loop. The span below
  // only views this string, so it has to live until the loop ends.
  const std::string body = env.SerializeAsString();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  for (auto _ : state) {
    auto decoded = decode_control_envelope(bytes);
    benchmark::DoNotOptimize(decoded->seq());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void decode_libprotobuf(benchmark::State& state, const ControlEnvelope& env) {
  const std::string body = env.SerializeAsString();
  for (auto _ : state) {
    // Declared inside the loop so that construction and destruction are timed, as they are for our
    // decoder. A reused envelope could keep its strings and repeated elements allocated from one
    // parse to the next.
    ControlEnvelope decoded;
    const bool done = decoded.ParseFromArray(body.data(), static_cast<int>(body.size()));
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(decoded.seq());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<std::uint8_t> src(1 << 20, 0x5a), dst(1 << 20);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the copy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// Takes a copy because sorting reorders it. An even count yields the upper of the two middle
// values, so 1, 2, 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Returns the mean nanoseconds per call. The clock is read only around the whole batch, so its
// cost is spread over the calls; batch must be above zero, as it is the divisor.
template <typename F>
double batch_ns(F& f, int batch) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / batch;
}

// One round a state iteration: a batch of `ours` and one of `peer`.
template <typename A, typename B>
void paired(benchmark::State& state, int batch, A ours, B peer) {
  std::vector<double> a, b;
  bool flip = false;
  for (auto _ : state) {
    // Round 0 runs ours then the peer, round 1 the peer then ours. Exactly one of the two flip
    // tests holds in a round, so both lists gain one sample each time.
    if (flip) b.push_back(batch_ns(peer, batch));
    a.push_back(batch_ns(ours, batch));
    if (!flip) b.push_back(batch_ns(peer, batch));
    flip = !flip;
  }
  const double ours_ns = median(a), peer_ns = median(b);
  // The benchmark's own time column covers both batches together, so these counters are what
  // separates the two sides. They are per call, not per batch.
  state.counters["ours_ns"] = ours_ns;
  state.counters["peer_ns"] = peer_ns;
  state.counters["ratio"] = peer_ns > 0 ? ours_ns / peer_ns : 0;
}

// The returned lambda holds a reference to the caller's string, not a copy, so the string must
// outlive every call. The callers below pass function-local statics.
auto decode_ours_once(const std::string& body) {
  return [&body] {
    auto decoded = decode_control_envelope(
        {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    benchmark::DoNotOptimize(decoded->seq());
  };
}

auto decode_libprotobuf_once(const std::string& body) {
  return [&body] {
    ControlEnvelope decoded;
    const bool done = decoded.ParseFromArray(body.data(), static_cast<int>(body.size()));
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(decoded.seq());
  };
}

// Built on first use and then shared. The callers reach it before their timed loops start, so
// building the message is never measured.
const ControlEnvelope& mouse() {
  static const ControlEnvelope env = mouse_envelope();
  return env;
}
const ControlEnvelope& apps() {
  static const ControlEnvelope env = app_list_envelope();
  return env;
}
const ControlEnvelope& clipboard() {
  static const ControlEnvelope env = clipboard_envelope();
  return env;
}

void BM_MouseEvent_Encode_Ours(benchmark::State& s) { encode_ours(s, mouse()); }
void BM_MouseEvent_Encode_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, mouse()); }
void BM_MouseEvent_Decode_Ours(benchmark::State& s) { decode_ours(s, mouse()); }
void BM_MouseEvent_Decode_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, mouse()); }
void BM_AppList50x3_Encode_Ours(benchmark::State& s) { encode_ours(s, apps()); }
void BM_AppList50x3_Encode_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, apps()); }
void BM_AppList50x3_Decode_Ours(benchmark::State& s) { decode_ours(s, apps()); }
void BM_AppList50x3_Decode_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, apps()); }
void BM_Clipboard1MiB_Encode_Ours(benchmark::State& s) { encode_ours(s, clipboard()); }
void BM_Clipboard1MiB_Encode_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, clipboard()); }
void BM_Clipboard1MiB_Decode_Ours(benchmark::State& s) { decode_ours(s, clipboard()); }
void BM_Clipboard1MiB_Decode_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, clipboard()); }

void BM_Paired_MouseEvent_Decode_VsLibprotobuf(benchmark::State& s) {
  // Static, so it is serialized once even if the benchmark function is entered again, and it stays
  // valid for the lambdas that refer to it.
  static const std::string body = mouse().SerializeAsString();
  paired(s, 2000, decode_ours_once(body), decode_libprotobuf_once(body));
}
void BM_Paired_AppList50x3_Decode_VsLibprotobuf(benchmark::State& s) {
  static const std::string body = apps().SerializeAsString();
  // Batches shrink as messages grow, from 2000 to 20 to 4, which keeps a round short while still
  // timing more than one call.
  paired(s, 20, decode_ours_once(body), decode_libprotobuf_once(body));
}
void BM_Paired_Clipboard1MiB_Decode_VsMemcpy(benchmark::State& s) {
  static const std::string body = clipboard().SerializeAsString();
  // Sized to the whole serialized body, so the baseline copies the same bytes the decoder reads:
  // the image plus the other fields.
  static std::vector<std::uint8_t> dst(body.size());
  paired(s, 4, decode_ours_once(body), [&] {
    std::memcpy(dst.data(), body.data(), body.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
}

// The iteration count is the number of rounds, hence of samples per side. An odd 301 gives the
// median a true middle, index 150 after sorting; here each side runs 301 x 2000 = 602000 decodes.
BENCHMARK(BM_Paired_MouseEvent_Decode_VsLibprotobuf)->Iterations(301);
BENCHMARK(BM_Paired_AppList50x3_Decode_VsLibprotobuf)->Iterations(301);
BENCHMARK(BM_Paired_Clipboard1MiB_Decode_VsMemcpy)->Iterations(301);
// From here on no count is fixed, so the library chooses the iterations for each benchmark itself.
BENCHMARK(BM_MouseEvent_Encode_Ours);
BENCHMARK(BM_MouseEvent_Encode_Libprotobuf);
BENCHMARK(BM_MouseEvent_Decode_Ours);
BENCHMARK(BM_MouseEvent_Decode_Libprotobuf);
BENCHMARK(BM_AppList50x3_Encode_Ours);
BENCHMARK(BM_AppList50x3_Encode_Libprotobuf);
BENCHMARK(BM_AppList50x3_Decode_Ours);
BENCHMARK(BM_AppList50x3_Decode_Libprotobuf);
BENCHMARK(BM_Clipboard1MiB_Encode_Ours);
BENCHMARK(BM_Clipboard1MiB_Encode_Libprotobuf);
BENCHMARK(BM_Clipboard1MiB_Decode_Ours);
BENCHMARK(BM_Clipboard1MiB_Decode_Libprotobuf);
BENCHMARK(BM_Memcpy1MiB);

}  // namespace
