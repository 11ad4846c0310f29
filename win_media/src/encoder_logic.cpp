#include "encoder_logic.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TERVIN_NV12_AVX2 1
#endif

namespace tervin::win_media {

std::uint32_t bitrate_bps(std::int32_t bitrate_kbps) {
  const std::int64_t kbps = std::max<std::int32_t>(bitrate_kbps, 300);
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(kbps * 1000, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t gop_for_fps(std::int32_t fps) {
  if (fps >= 61) return 120;
  if (fps >= 8) return static_cast<std::uint32_t>(2 * fps);
  return 15;
}

EncoderParams encoder_params(std::int32_t width, std::int32_t height, std::int32_t fps,
                             std::int32_t bitrate_kbps) {
  auto even_min16 = [](std::int32_t v) {
    v &= ~std::int32_t{1};
    return v < 17 ? 16 : v;
  };
  EncoderParams p;
  p.width = even_min16(width);
  p.height = even_min16(height);
  p.fps = fps < 2 ? 1 : fps;
  p.bitrate_bps = bitrate_bps(bitrate_kbps);
  p.gop = gop_for_fps(fps);
  return p;
}

std::int64_t sample_time_100ns(std::int64_t pts_us) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 10;
  return std::clamp<std::int64_t>(pts_us, -kMax, kMax) * 10;
}

std::int64_t sample_duration_100ns(std::int32_t fps) { return 10'000'000 / (fps < 2 ? 1 : fps); }

namespace {

// Length of the start code at p (3 or 4) when its header byte lies inside.
std::size_t start_code_at(const std::uint8_t* b, std::size_t len, std::size_t p) {
  if (p + 4 < len && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1) return 4;
  if (p + 3 < len && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return 3;
  return 0;
}

// First position from `from` where 00 00 01 or 00 00 00 01 begins.
std::size_t next_start(const std::uint8_t* b, std::size_t len, std::size_t from) {
  for (std::size_t q = from; q + 2 < len; ++q) {
    if (b[q] != 0 || b[q + 1] != 0) continue;
    if (b[q + 2] == 1) return q;
    if (b[q + 2] == 0 && q + 3 < len && b[q + 3] == 1) return q;
  }
  return len;
}

}  // namespace

NalScanResult scan_annexb_nals(const std::uint8_t* bytes, std::size_t length,
                               std::vector<std::uint8_t>& sps, std::vector<std::uint8_t>& pps) {
  NalScanResult r;
  if (bytes == nullptr) return r;
  bool slice_seen = false;
  std::size_t p = 0;
  while (p < length) {
    const std::size_t sc = start_code_at(bytes, length, p);
    if (sc == 0) {
      ++p;
      continue;
    }
    const std::size_t header = p + sc;
    const std::size_t end = next_start(bytes, length, header + 1);
    switch (bytes[header] & 0x1F) {
      case 1: r.has_non_idr_slice = slice_seen = true; break;
      case 5: r.has_idr_slice = slice_seen = true; break;
      case 7:
        sps.assign(bytes + p, bytes + end);
        r.has_sps = true;
        break;
      case 8:
        pps.assign(bytes + p, bytes + end);
        r.has_pps = true;
        break;
      case 9:
        if (slice_seen) r.two_access_units = true;
        break;
      default: break;
    }
    p = end;
  }
  return r;
}

bool needs_parameter_prefix(const NalScanResult& scan) {
  return scan.has_idr_slice && !(scan.has_sps && scan.has_pps);
}

DeliveryDecision decide_delivery(const NalScanResult& scan, std::size_t sps_len,
                                 std::size_t pps_len, std::size_t data_len, std::int32_t out_cap,
                                 bool keyframe_pending) {
  DeliveryDecision d;
  d.prefixed = needs_parameter_prefix(scan);
  const std::uint64_t total =
      static_cast<std::uint64_t>(data_len) + (d.prefixed ? sps_len + pps_len : 0);
  if (out_cap <= 0 || total > static_cast<std::uint64_t>(out_cap) || scan.two_access_units ||
      (scan.has_idr_slice && scan.has_non_idr_slice)) {
    d.action = Delivery::refuse;
    return d;
  }
  if (scan.has_idr_slice) {
    d.action = (sps_len == 0 || pps_len == 0) ? Delivery::hold_for_idr : Delivery::deliver;
    d.keyframe = d.action == Delivery::deliver;
    return d;
  }
  d.action = (scan.has_non_idr_slice && !keyframe_pending) ? Delivery::deliver : Delivery::hold;
  return d;
}

namespace {

inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Row pair j (even) of a frame: its two BGRA rows, its two luma rows and its
// chroma row.
struct RowPair {
  const std::uint8_t* r0;
  const std::uint8_t* r1;
  std::uint8_t* y0;
  std::uint8_t* y1;
  std::uint8_t* uv;
};

inline RowPair row_pair(const std::uint8_t* bgra, std::size_t stride, std::int32_t width, std::int32_t height,
                        std::uint8_t* nv12, std::int32_t j) {
  std::uint8_t* y0 = nv12 + static_cast<std::size_t>(width) * j;
  std::uint8_t* uv_plane = nv12 + static_cast<std::size_t>(width) * height;
  return {bgra + stride * j, bgra + stride * (j + 1), y0, y0 + width,
          uv_plane + static_cast<std::size_t>(width) * (j / 2)};
}

// One row pair from column `from` (even) to `width`, block by block.
void nv12_rows_scalar(const RowPair& p, std::int32_t from, std::int32_t width) {
  for (std::int32_t x = from; x < width; x += 2) {
    const std::uint8_t* a = p.r0 + 4 * x;
    const std::uint8_t* b = p.r1 + 4 * x;
    p.y0[x] = luma(a[0], a[1], a[2]);
    p.y0[x + 1] = luma(a[4], a[5], a[6]);
    p.y1[x] = luma(b[0], b[1], b[2]);
    p.y1[x + 1] = luma(b[4], b[5], b[6]);
    const int bm = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const int gm = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int rm = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    p.uv[x] = static_cast<std::uint8_t>(((-38 * rm - 74 * gm + 112 * bm + 128) >> 8) + 128);
    p.uv[x + 1] = static_cast<std::uint8_t>(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128);
  }
}

#if defined(__SSE2__)

// Pairs of 32-bit lanes [a0 b0 a1 b1] [a2 b2 a3 b3] -> [a0+b0 .. a3+b3].
inline __m128i add_pairs(__m128i lo, __m128i hi) {
  const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Luma of 4 pixels (16 bytes) as 32-bit lanes.
inline __m128i luma4(__m128i px, __m128i coef, __m128i zero) {
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef);
  return add_pairs(lo, hi);
}

// Luma of 16 pixels packed to bytes.
inline __m128i luma16(const std::uint8_t* p, __m128i coef, __m128i zero, __m128i bias) {
  const auto ld = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)); };
  __m128i a = _mm_srli_epi32(_mm_add_epi32(luma4(ld(0), coef, zero), bias), 8);
  __m128i b = _mm_srli_epi32(_mm_add_epi32(luma4(ld(1), coef, zero), bias), 8);
  __m128i c = _mm_srli_epi32(_mm_add_epi32(luma4(ld(2), coef, zero), bias), 8);
  __m128i d = _mm_srli_epi32(_mm_add_epi32(luma4(ld(3), coef, zero), bias), 8);
  const __m128i sixteen = _mm_set1_epi16(16);
  const __m128i ab = _mm_add_epi16(_mm_packs_epi32(a, b), sixteen);
  const __m128i cd = _mm_add_epi16(_mm_packs_epi32(c, d), sixteen);
  return _mm_packus_epi16(ab, cd);
}

// Block means (B', G', R', x) of the two 2x2 blocks under 4 pixels of each row,
// as 16-bit lanes [block0 | block1].
inline __m128i block_means(const std::uint8_t* r0, const std::uint8_t* r1, __m128i zero) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
  const __m128i blk0 = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
  const __m128i blk1 = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
  const __m128i sums = _mm_unpacklo_epi64(blk0, blk1);
  return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
}

// Chroma of 8 blocks (16 pixels of a row pair) packed to 16 bytes U V U V ...
inline __m128i chroma8(const std::uint8_t* r0, const std::uint8_t* r1, __m128i zero) {
  const __m128i ucoef = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i vcoef = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  const __m128i bias = _mm_set1_epi32(128);
  __m128i uv16[2];
  for (int half = 0; half < 2; ++half) {
    const __m128i m0 = block_means(r0 + 32 * half, r1 + 32 * half, zero);
    const __m128i m1 = block_means(r0 + 32 * half + 16, r1 + 32 * half + 16, zero);
    const __m128i u = _mm_srai_epi32(
        _mm_add_epi32(add_pairs(_mm_madd_epi16(m0, ucoef), _mm_madd_epi16(m1, ucoef)), bias), 8);
    const __m128i v = _mm_srai_epi32(
        _mm_add_epi32(add_pairs(_mm_madd_epi16(m0, vcoef), _mm_madd_epi16(m1, vcoef)), bias), 8);
    uv16[half] = _mm_add_epi16(
        _mm_packs_epi32(_mm_unpacklo_epi32(u, v), _mm_unpackhi_epi32(u, v)), _mm_set1_epi16(128));
  }
  return _mm_packus_epi16(uv16[0], uv16[1]);
}

#endif

#if defined(TERVIN_NV12_AVX2)
// SSSE3 (byte multiply-adds and byte shuffles), chosen at run time: 16
// pixels of a row pair with the exact arithmetic of the AVX2 path below, in
// pixel order without any lane crossing.
#define SSSE3_FN __attribute__((target("ssse3"))) inline

SSSE3_FN __m128i load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

SSSE3_FN __m128i luma_row16(const __m128i* s4) {
  const __m128i bias = _mm_set1_epi16(128), sixteen = _mm_set1_epi16(16);
  const __m128i lo = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(s4[0], s4[1]), bias), 8), sixteen);
  const __m128i hi = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(s4[2], s4[3]), bias), 8), sixteen);
  return _mm_packus_epi16(lo, hi);
}

SSSE3_FN void nv12_block16(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                           std::uint8_t* uv) {
  const __m128i luma_coef = _mm_set1_epi32(25 | (73 << 8) | (66 << 16) | (56 << 24));
  const __m128i bgrg = _mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i pair_channels = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i two = _mm_set1_epi16(2);
  __m128i sa[4], sb[4], means[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i a = load128(r0 + 16 * k), b = load128(r1 + 16 * k);
    sa[k] = _mm_maddubs_epi16(_mm_shuffle_epi8(a, bgrg), luma_coef);
    sb[k] = _mm_maddubs_epi16(_mm_shuffle_epi8(b, bgrg), luma_coef);
    const __m128i sums = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(a, pair_channels), ones),
                                       _mm_maddubs_epi16(_mm_shuffle_epi8(b, pair_channels), ones));
    means[k] = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
  }
  const __m128i bias = _mm_set1_epi16(128);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), luma_row16(sa));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), luma_row16(sb));
  const __m128i ucoef = _mm_set1_epi32(112 | (182 << 8) | (218 << 16));  // 112, -74, -38, 0
  const __m128i vcoef = _mm_set1_epi32(238 | (162 << 8) | (112 << 16));  // -18, -94, 112, 0
  const __m128i m01 = _mm_packus_epi16(means[0], means[1]);
  const __m128i m23 = _mm_packus_epi16(means[2], means[3]);
  const __m128i u = _mm_add_epi16(
      _mm_srai_epi16(_mm_add_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(m01, ucoef), _mm_maddubs_epi16(m23, ucoef)),
                                   bias), 8), bias);
  const __m128i v = _mm_add_epi16(
      _mm_srai_epi16(_mm_add_epi16(_mm_hadd_epi16(_mm_maddubs_epi16(m01, vcoef), _mm_maddubs_epi16(m23, vcoef)),
                                   bias), 8), bias);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm_packus_epi16(_mm_unpacklo_epi16(u, v), _mm_unpackhi_epi16(u, v)));
}

__attribute__((target("ssse3"))) void nv12_ssse3(const std::uint8_t* bgra, std::size_t stride, std::int32_t width,
                                                 std::int32_t height, std::uint8_t* nv12) {
  const std::int32_t simd_end = width & ~15;
  for (std::int32_t j = 0; j + 1 < height; j += 2) {
    const RowPair p = row_pair(bgra, stride, width, height, nv12, j);
    for (std::int32_t x = 0; x < simd_end; x += 16) {
      nv12_block16(p.r0 + 4 * x, p.r1 + 4 * x, p.y0 + x, p.y1 + x, p.uv + x);
    }
    nv12_rows_scalar(p, simd_end, width);
  }
}

// The same arithmetic on 256-bit registers, chosen at run time. Every step
// works inside 128-bit lanes; one permutation at the end puts the lanes in
// pixel order.
#define AVX2_FN __attribute__((target("avx2"))) inline

AVX2_FN __m256i load256(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 32 luma bytes in pixel order from four registers of weighted pairs.
AVX2_FN __m256i luma_row(const __m256i* s4, __m256i order) {
  const __m256i bias = _mm256_set1_epi16(128), sixteen = _mm256_set1_epi16(16);
  const __m256i lo =
      _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(s4[0], s4[1]), bias), 8), sixteen);
  const __m256i hi =
      _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(s4[2], s4[3]), bias), 8), sixteen);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
}

// 32 pixels of a row pair: both luma rows and the 16 chroma pairs. All
// products fit the byte-times-byte multiply-adds exactly: luma reorders each
// pixel to B G R G and splits the green weight 129 into 73 + 56, so each
// pair stays below 2^15 (25 B + 73 G, 66 R + 56 G), and sums the pairs in
// wrapping 16-bit lanes (at most 56228); the block sums of each channel come
// from a byte shuffle and a multiply-add by one, and the chroma weights are
// signed bytes.
AVX2_FN void nv12_block32(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                          std::uint8_t* uv, __m256i order) {
  const __m256i luma_coef = _mm256_set1_epi32(25 | (73 << 8) | (66 << 16) | (56 << 24));
  const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,
                                        0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i pair_channels = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                                 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i two = _mm256_set1_epi16(2);
  __m256i sa[4], sb[4], means[4];
  for (int k = 0; k < 4; ++k) {
    const __m256i a = load256(r0 + 32 * k), b = load256(r1 + 32 * k);
    sa[k] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, bgrg), luma_coef);
    sb[k] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, bgrg), luma_coef);
    const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pair_channels), ones),
                                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pair_channels), ones));
    means[k] = _mm256_srli_epi16(_mm256_add_epi16(sums, two), 2);
  }
  const __m256i bias = _mm256_set1_epi16(128);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), luma_row(sa, order));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), luma_row(sb, order));
  const __m256i ucoef = _mm256_set1_epi32(112 | (182 << 8) | (218 << 16));  // 112, -74, -38, 0
  const __m256i vcoef = _mm256_set1_epi32(238 | (162 << 8) | (112 << 16));  // -18, -94, 112, 0
  const __m256i m01 = _mm256_packus_epi16(means[0], means[1]);
  const __m256i m23 = _mm256_packus_epi16(means[2], means[3]);
  const __m256i u = _mm256_add_epi16(
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(m01, ucoef),
                                                           _mm256_maddubs_epi16(m23, ucoef)), bias), 8), bias);
  const __m256i v = _mm256_add_epi16(
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(m01, vcoef),
                                                           _mm256_maddubs_epi16(m23, vcoef)), bias), 8), bias);
  const __m256i uv_bytes = _mm256_packus_epi16(_mm256_unpacklo_epi16(u, v), _mm256_unpackhi_epi16(u, v));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), _mm256_permutevar8x32_epi32(uv_bytes, order));
}

__attribute__((target("avx2"))) void nv12_avx2(const std::uint8_t* bgra, std::size_t stride, std::int32_t width,
                                               std::int32_t height, std::uint8_t* nv12) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const std::int32_t simd_end = width & ~31;
  for (std::int32_t j = 0; j + 1 < height; j += 2) {
    const RowPair p = row_pair(bgra, stride, width, height, nv12, j);
    for (std::int32_t x = 0; x < simd_end; x += 32) {
      nv12_block32(p.r0 + 4 * x, p.r1 + 4 * x, p.y0 + x, p.y1 + x, p.uv + x, order);
    }
    nv12_rows_scalar(p, simd_end, width);
  }
}

#endif

}  // namespace

void bgra_to_nv12_reference(const std::uint8_t* bgra, std::int32_t src_width_px,
                            std::int32_t width, std::int32_t height, std::uint8_t* nv12) {
  const std::size_t stride = 4 * static_cast<std::size_t>(src_width_px);
  for (std::int32_t j = 0; j + 1 < height; j += 2) {
    nv12_rows_scalar(row_pair(bgra, stride, width, height, nv12, j), 0, width);
  }
}

bool nv12_path_supported(Nv12Path path) {
  switch (path) {
    case Nv12Path::scalar: return true;
#if defined(__SSE2__)
    case Nv12Path::sse2: return true;
#endif
#if defined(TERVIN_NV12_AVX2)
    case Nv12Path::ssse3: {
      static const bool yes = __builtin_cpu_supports("ssse3");
      return yes;
    }
    case Nv12Path::avx2: {
      static const bool yes = __builtin_cpu_supports("avx2");
      return yes;
    }
#endif
    default: return false;
  }
}

void bgra_to_nv12_via(Nv12Path path, const std::uint8_t* bgra, std::int32_t src_width_px, std::int32_t width,
                      std::int32_t height, std::uint8_t* nv12) {
  const std::size_t stride = 4 * static_cast<std::size_t>(src_width_px);
  switch (nv12_path_supported(path) ? path : Nv12Path::scalar) {
#if defined(TERVIN_NV12_AVX2)
    case Nv12Path::avx2: nv12_avx2(bgra, stride, width, height, nv12); return;
    case Nv12Path::ssse3: nv12_ssse3(bgra, stride, width, height, nv12); return;
#endif
#if defined(__SSE2__)
    case Nv12Path::sse2: {
      const __m128i zero = _mm_setzero_si128();
      const __m128i ycoef = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
      const __m128i ybias = _mm_set1_epi32(128);
      const std::int32_t simd_end = width & ~15;
      for (std::int32_t j = 0; j + 1 < height; j += 2) {
        const RowPair p = row_pair(bgra, stride, width, height, nv12, j);
        for (std::int32_t x = 0; x < simd_end; x += 16) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(p.y0 + x), luma16(p.r0 + 4 * x, ycoef, zero, ybias));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(p.y1 + x), luma16(p.r1 + 4 * x, ycoef, zero, ybias));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(p.uv + x), chroma8(p.r0 + 4 * x, p.r1 + 4 * x, zero));
        }
        nv12_rows_scalar(p, simd_end, width);
      }
      return;
    }
#endif
    default: bgra_to_nv12_reference(bgra, src_width_px, width, height, nv12); return;
  }
}

void bgra_to_nv12(const std::uint8_t* bgra, std::int32_t src_width_px, std::int32_t width,
                  std::int32_t height, std::uint8_t* nv12) {
  Nv12Path path = Nv12Path::sse2;
  if (width >= 32 && nv12_path_supported(Nv12Path::avx2)) path = Nv12Path::avx2;
  else if (nv12_path_supported(Nv12Path::ssse3)) path = Nv12Path::ssse3;
  bgra_to_nv12_via(path, bgra, src_width_px, width, height, nv12);
}

}  // namespace tervin::win_media
