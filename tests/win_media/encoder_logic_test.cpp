#include "encoder_logic.h"

#include <gtest/gtest.h>

#include <random>

namespace tervin::win_media {
namespace {

TEST(EncoderParams, CreationRules) {
  struct Case {
    std::int32_t w, h, fps, kbps;
    EncoderParams want;
  };
  const Case cases[] = {
      {1921, 1081, 30, 5000, {1920, 1080, 30, 5000000, 60}},
      {5, 5, 0, 0, {16, 16, 1, 300000, 15}},
      {17, 18, 60, 300, {16, 18, 60, 300000, 120}},
      {-7, 20, 61, 301, {16, 20, 61, 301000, 120}},
      {640, 480, 8, 100, {640, 480, 8, 300000, 16}},
      {640, 480, 7, 1000, {640, 480, 7, 1000000, 15}},
      {640, 480, 1, -5, {640, 480, 1, 300000, 15}},
      // kbps x 1000 beyond 32 bits saturates instead of wrapping.
      {640, 480, 30, INT32_MAX, {640, 480, 30, UINT32_MAX, 60}},
      {640, 480, 30, 4294967, {640, 480, 30, 4294967000u, 60}},
  };
  for (const auto& c : cases) {
    const EncoderParams p = encoder_params(c.w, c.h, c.fps, c.kbps);
    EXPECT_EQ(p.width, c.want.width) << c.w;
    EXPECT_EQ(p.height, c.want.height) << c.h;
    EXPECT_EQ(p.fps, c.want.fps) << c.fps;
    EXPECT_EQ(p.bitrate_bps, c.want.bitrate_bps) << c.kbps;
    EXPECT_EQ(p.gop, c.want.gop) << c.fps;
  }
  EXPECT_EQ(nv12_byte_size(65536, 65536), (std::int64_t{1} << 32) * 3 / 2);
}

TEST(EncoderParams, SampleTimes) {
  EXPECT_EQ(sample_time_100ns(0), 0);
  EXPECT_EQ(sample_time_100ns(33333), 333330);
  EXPECT_EQ(sample_time_100ns(-1), -10);
  EXPECT_EQ(sample_time_100ns(INT64_MAX), INT64_MAX / 10 * 10);
  EXPECT_EQ(sample_duration_100ns(30), 333333);
  EXPECT_EQ(sample_duration_100ns(60), 166666);
  EXPECT_EQ(sample_duration_100ns(1), 10000000);
  EXPECT_EQ(sample_duration_100ns(0), 10000000);
}

using Bytes = std::vector<std::uint8_t>;

TEST(AnnexB, ScanFlagsAndParameterSets) {
  const Bytes sps4 = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
  const Bytes pps3 = {0, 0, 1, 0x68, 0xce, 0x3c};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const Bytes delta = {0, 0, 1, 0x41, 0x9a};
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xf0};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    Bytes data;
    NalScanResult want;
    Bytes sps, pps;
  };
  const Case cases[] = {
      {"key frame with parameter sets", cat({aud, sps4, pps3, idr}), {true, true, true, false, false}, sps4, pps3},
      {"delta frame", cat({aud, delta}), {false, false, false, true, false}, {}, {}},
      {"delimiter after a slice", cat({delta, aud, delta}), {false, false, false, true, true}, {}, {}},
      {"mixed slices", cat({idr, delta}), {false, false, true, true, false}, {}, {}},
      {"start code without header byte", Bytes{0, 0, 0, 1}, {}, {}, {}},
      {"garbage", Bytes{1, 2, 3, 0, 0, 2, 0x65}, {}, {}, {}},
      {"leading junk then sps", cat({Bytes{0xff, 0x00}, sps4}), {true, false, false, false, false}, sps4, {}},
  };
  for (const auto& c : cases) {
    Bytes sps = {9}, pps = {9};
    const NalScanResult r = scan_annexb_nals(c.data.data(), c.data.size(), sps, pps);
    EXPECT_EQ(r.has_sps, c.want.has_sps) << c.what;
    EXPECT_EQ(r.has_pps, c.want.has_pps) << c.what;
    EXPECT_EQ(r.has_idr_slice, c.want.has_idr_slice) << c.what;
    EXPECT_EQ(r.has_non_idr_slice, c.want.has_non_idr_slice) << c.what;
    EXPECT_EQ(r.two_access_units, c.want.two_access_units) << c.what;
    EXPECT_EQ(sps, c.want.has_sps ? c.sps : Bytes{9}) << c.what;  // untouched without an SPS
    EXPECT_EQ(pps, c.want.has_pps ? c.pps : Bytes{9}) << c.what;
  }
  Bytes s, p;
  EXPECT_FALSE(scan_annexb_nals(nullptr, 10, s, p).has_sps);
}

TEST(Delivery, RulesInOrder) {
  const NalScanResult idr_bare{false, false, true, false, false};
  const NalScanResult idr_inband{true, true, true, false, false};
  const NalScanResult delta{false, false, false, true, false};
  const NalScanResult two_aus{false, false, false, true, true};
  const NalScanResult mixed{false, false, true, true, false};
  const NalScanResult nothing{};
  struct Case {
    const char* what;
    NalScanResult scan;
    std::size_t sps, pps, n;
    std::int32_t cap;
    bool pending;
    Delivery action;
    bool prefixed, keyframe;
  };
  const Case cases[] = {
      {"bare IDR gets a prefix", idr_bare, 10, 5, 100, 115, true, Delivery::deliver, true, true},
      {"prefix one byte short", idr_bare, 10, 5, 100, 114, false, Delivery::refuse, true, false},
      {"in-band IDR unchanged", idr_inband, 10, 5, 100, 100, true, Delivery::deliver, false, true},
      {"IDR without parameter sets", idr_bare, 0, 5, 100, 1000, true, Delivery::hold_for_idr, true, false},
      {"delta while pending", delta, 10, 5, 50, 1000, true, Delivery::hold, false, false},
      {"delta delivered", delta, 10, 5, 50, 50, false, Delivery::deliver, false, false},
      {"zero capacity", delta, 10, 5, 50, 0, false, Delivery::refuse, false, false},
      {"two access units", two_aus, 10, 5, 50, 1000, false, Delivery::refuse, false, false},
      {"mixed slices", mixed, 10, 5, 50, 1000, false, Delivery::refuse, true, false},
      {"refusal before hold-back", idr_bare, 0, 0, 50, 10, false, Delivery::refuse, true, false},
      {"no slice at all", nothing, 10, 5, 5, 1000, false, Delivery::hold, false, false},
  };
  for (const auto& c : cases) {
    const DeliveryDecision d = decide_delivery(c.scan, c.sps, c.pps, c.n, c.cap, c.pending);
    EXPECT_EQ(d.action, c.action) << c.what;
    EXPECT_EQ(d.prefixed, c.prefixed) << c.what;
    EXPECT_EQ(d.keyframe, c.keyframe) << c.what;
  }
}

TEST(Nv12, ExactValuesOfUniformBlocks) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {0, 0, 255, 82, 90, 240},
      {0, 255, 0, 144, 54, 34},       {255, 0, 0, 41, 240, 110},
  };
  for (const auto& c : cases) {
    // 34 x 2 so both the vector bodies and the scalar tail run.
    const int w = 34, h = 2;
    std::vector<std::uint8_t> bgra(4 * w * h);
    for (int i = 0; i < w * h; ++i) {
      bgra[4 * i] = c.b, bgra[4 * i + 1] = c.g, bgra[4 * i + 2] = c.r, bgra[4 * i + 3] = 0x7f;
    }
    for (const Nv12Path path : {Nv12Path::scalar, Nv12Path::sse2, Nv12Path::ssse3, Nv12Path::avx2}) {
      std::vector<std::uint8_t> nv12(w * h * 3 / 2);
      bgra_to_nv12_via(path, bgra.data(), w, w, h, nv12.data());
      for (int i = 0; i < w * h; ++i) ASSERT_EQ(nv12[i], c.y) << int(c.r) << " " << i;
      for (int i = 0; i < w; i += 2) {
        EXPECT_EQ(nv12[w * h + i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(nv12[w * h + i + 1], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      }
    }
  }
}

TEST(Nv12, FastPathMatchesReferenceOnARegionOfAWiderFrame) {
  std::mt19937 rng(7);
  struct Case {
    int src_w, w, h;
  };
  const Case cases[] = {{1936, 1920, 64}, {50, 34, 6}, {16, 16, 16}, {2, 2, 2}, {40, 30, 4}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bgra(4 * static_cast<std::size_t>(c.src_w) * c.h);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> fast(c.w * c.h * 3 / 2, 1), ref(c.w * c.h * 3 / 2, 2);
    bgra_to_nv12(bgra.data(), c.src_w, c.w, c.h, fast.data());
    bgra_to_nv12_reference(bgra.data(), c.src_w, c.w, c.h, ref.data());
    EXPECT_EQ(fast, ref) << c.src_w << " " << c.w << "x" << c.h;
    // Every path this CPU has, whatever the dispatch would choose.
    for (const Nv12Path path : {Nv12Path::sse2, Nv12Path::ssse3, Nv12Path::avx2}) {
      if (!nv12_path_supported(path)) continue;
      std::vector<std::uint8_t> out(c.w * c.h * 3 / 2, 3);
      bgra_to_nv12_via(path, bgra.data(), c.src_w, c.w, c.h, out.data());
      EXPECT_EQ(out, ref) << "path " << static_cast<int>(path) << ", " << c.src_w << " " << c.w << "x" << c.h;
    }
  }
}

TEST(Nv12, BlockMeansRoundAndShiftArithmetically) {
  // One 2x2 block: red 0,1,2,3 -> mean (6+2)>>2 = 2; blue 255s; green 0.
  const std::uint8_t bgra[16] = {255, 0, 0, 0, 255, 0, 1, 0, 255, 0, 2, 0, 255, 0, 3, 0};
  std::uint8_t nv12[6];
  bgra_to_nv12_reference(bgra, 1 * 2, 2, 2, nv12);
  // U = ((-38*2 - 0 + 112*255 + 128) >> 8) + 128 = 239; V = ((224 - 0 - 4590 + 128) >> 8) + 128
  // = (-4238 >> 8) + 128 = -17 + 128 = 111 (floor, not towards zero).
  EXPECT_EQ(nv12[4], 239);
  EXPECT_EQ(nv12[5], 111);
}

}  // namespace
}  // namespace tervin::win_media
