// The H.264 encoder's rules that need no Media Foundation: the parameter
// rules of creation (size, rate, bitrate, key-frame interval), sample times,
// the Annex B scan that keeps the parameter sets, the rule that decides
// whether an encoded buffer is handed out, held back or refused, and the
// exact BGRA to NV12 conversion of the CPU path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervin::win_media {

struct EncoderParams {
  std::int32_t width = 0;   // even, at least 16
  std::int32_t height = 0;  // even, at least 16
  std::int32_t fps = 0;     // at least 1
  std::uint32_t bitrate_bps = 0;
  std::uint32_t gop = 0;    // key-frame interval in frames
};

// Creation rules. The bitrate is max(kbps, 300) x 1000, saturated at
// UINT32_MAX instead of overflowing 32 bits.
EncoderParams encoder_params(std::int32_t width, std::int32_t height, std::int32_t fps,
                             std::int32_t bitrate_kbps);
std::uint32_t bitrate_bps(std::int32_t bitrate_kbps);
// From the fps as passed: 61 and more -> 120, 8..60 -> 2 x fps, else 15.
std::uint32_t gop_for_fps(std::int32_t fps);

// NV12 picture size w x h x 3 / 2 in 64 bits.
constexpr std::int64_t nv12_byte_size(std::int32_t width, std::int32_t height) {
  const std::int64_t luma = static_cast<std::int64_t>(width) * height;
  return luma + luma / 2;
}

// 100-ns units: pts_us x 10 (saturated), and 10,000,000 / fps.
std::int64_t sample_time_100ns(std::int64_t pts_us);
std::int64_t sample_duration_100ns(std::int32_t fps);

struct NalScanResult {
  bool has_sps = false;
  bool has_pps = false;
  bool has_idr_slice = false;
  bool has_non_idr_slice = false;
  bool two_access_units = false;  // an access unit delimiter after a slice
};

// Walks the Annex B units of `bytes`; each SPS (type 7) and PPS (type 8)
// replaces `sps` / `pps` with the whole unit including its start code.
NalScanResult scan_annexb_nals(const std::uint8_t* bytes, std::size_t length,
                               std::vector<std::uint8_t>& sps, std::vector<std::uint8_t>& pps);

// What happens to one encoded buffer (after any refresh of the parameter sets).
enum class Delivery {
  refuse,          // -7, key frame pending
  hold_for_idr,    // IDR without parameter sets: nothing written, key frame pending
  hold,            // delta frame while a key frame is pending (or no slice)
  deliver,         // written (prefix first when `prefixed`)
};
struct DeliveryDecision {
  Delivery action = Delivery::hold;
  bool prefixed = false;  // sps + pps go before the data
  bool keyframe = false;
};
// The prefix is needed for an IDR buffer lacking an in-band SPS or PPS.
bool needs_parameter_prefix(const NalScanResult& scan);
DeliveryDecision decide_delivery(const NalScanResult& scan, std::size_t sps_len,
                                 std::size_t pps_len, std::size_t data_len, std::int32_t out_cap,
                                 bool keyframe_pending);

// BT.601 limited-range conversion of the top-left width x height region of a
// BGRA frame with a stride of 4 x src_width_px bytes into an NV12 picture
// (luma plane then interleaved U, V). width and height must be even.
void bgra_to_nv12(const std::uint8_t* bgra, std::int32_t src_width_px, std::int32_t width,
                  std::int32_t height, std::uint8_t* nv12);
// The conversion's instruction-set paths; bgra_to_nv12 takes the fastest the
// CPU has. All give the reference's bytes. An unsupported path runs the
// reference.
enum class Nv12Path { scalar, sse2, ssse3, avx2 };
bool nv12_path_supported(Nv12Path path);
void bgra_to_nv12_via(Nv12Path path, const std::uint8_t* bgra, std::int32_t src_width_px, std::int32_t width,
                      std::int32_t height, std::uint8_t* nv12);
// The same, one pixel block at a time: the reference the fast path must match.
void bgra_to_nv12_reference(const std::uint8_t* bgra, std::int32_t src_width_px,
                            std::int32_t width, std::int32_t height, std::uint8_t* nv12);

}  // namespace tervin::win_media
