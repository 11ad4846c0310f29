// Bad input from several threads at once, in any order: stale and made-up
// window handles, zero, negative and huge sizes, NULL pointers, NaN and
// infinite positions. Every call must return its code; nothing may crash.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "quenlor_win_media.h"
#include "win_internal.h"

namespace {

HRESULT no_device(IAudioClient** out) {
  *out = nullptr;
  return E_FAIL;
}
void no_op(void*, int32_t, uint32_t, int64_t, const int16_t*, int32_t) {}

TEST(HostileCalls, ManyThreadsAnyOrder) {
  tervin::win_media::win::set_audio_client_factory_for_testing(no_device);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.5f, -0.0f};
  const int32_t sizes[] = {0, -1, 1, 3, 64, INT32_MIN, INT32_MAX};
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> buf(4096);
    char text[64];
    for (int i = 0; i < 150; ++i) {
      const auto hwnd = reinterpret_cast<QlWindow>(static_cast<uintptr_t>(rng() % 4 == 0 ? 0 : rng()));
      const float f = odd[rng() % std::size(odd)];
      const int32_t n = sizes[rng() % std::size(sizes)];
      int32_t w = 0, h = 0, len = 0, key = 0;
      uint64_t hash = rng();
      switch (rng() % 12) {
        case 0: EXPECT_LE(ql_win_capture_window_bgra(hwnd, buf.data(), n, &w, &h, &hash), 0); break;
        case 1: EXPECT_LE(ql_win_capture_desktop_bgra(rng() % 2 ? buf.data() : nullptr, n, &w, &h, &hash), 1); break;
        case 2: EXPECT_GE(ql_win_list_windows(rng() % 2 ? text : nullptr, n > 64 ? 64 : n), -2); break;
        case 3: EXPECT_LE(ql_win_set_window_rect(hwnd, n, n, n, n, 1), 0); break;
        case 4: EXPECT_LE(ql_win_inject_scroll_phased(hwnd, f, f, f, f, static_cast<int32_t>(rng() % 2), 0, n), 0); break;
        case 5: EXPECT_LE(ql_win_inject_key(hwnd, n, static_cast<int32_t>(rng() % 2), 0, n), 0); break;
        case 6: EXPECT_LE(ql_win_inject_text(hwnd, rng() % 2 ? "\xff\xfe bad utf-8 \xed\xa0\x80" : nullptr), 0); break;
        case 7:
          EXPECT_EQ(ql_win_encoder_encode_bgra(nullptr, buf.data(), n, n, 1, INT64_MIN, buf.data(), n, &len, &key), -1);
          EXPECT_EQ(ql_win_encoder_create(n, n, n, n), nullptr);  // no encoder transform here
          break;
        case 8: EXPECT_GE(ql_win_trim_capture_cache(static_cast<uint32_t>(rng() % 3)), 0); break;
        case 9:
          EXPECT_LE(ql_win_get_window_placement_info(hwnd, &w, nullptr, &h, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr),
                    0);
          break;
        case 10:
          if (rng() % 2) EXPECT_EQ(ql_win_audio_start_loopback(no_op, nullptr), 0);
          else ql_win_audio_stop();
          break;
        default: EXPECT_LE(ql_win_inject_mouse(hwnd, f, f, n, n), 0); break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(worker, 17 + t);
  for (auto& t : threads) t.join();
  ql_win_audio_stop();
  tervin::win_media::win::set_audio_client_factory_for_testing(nullptr);
}

}  // namespace
