// The control-frame codec: every control message travels as one ControlEnvelope
// (tervin.v1) framed by a 4-byte big-endian length. This module owns the frame
// format, its 16 MiB limit in both directions, and the exact encoding and
// decoding rules, including the decoder's error texts.
//
// The codec is pure: no state, no locks, no tasks. Untrusted bytes never reach
// libprotobuf's own parser (it accepts and rejects different inputs and keeps
// unknown fields); decode_control_envelope walks the bytes itself and fills the
// generated message through its accessors.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tervin_v1.pb.h"
#include "wire/core_error.h"
#include "wire/shared_bytes.h"

namespace tervin::wire {

using tervin::v1::ControlEnvelope;

// Largest envelope a frame may carry (the 4-byte prefix is not counted).
inline constexpr std::uint32_t kMaxControlFrameLen = 16u * 1024u * 1024u;
inline constexpr std::size_t kFramePrefixLen = 4;

// The complete frame (prefix and envelope) in one buffer of exactly L + 4 bytes.
// Fails with Protocol "control frame too large: L" when L exceeds the limit;
// nothing is built then. Float fields holding -0.0 are written as omitted zeros.
// The serializer caches sizes inside the envelope, so one envelope must not be
// encoded by two threads at once.
Result<SharedBytes> encode_length_prefixed(const ControlEnvelope& env);

// Whether the envelope encodes within the frame limit (what a sender checks
// when it builds a message that is encoded later).
bool fits_control_frame(const ControlEnvelope& env);

// The envelope bytes alone, for carriers that delimit messages themselves (the
// WebRTC control data channel). Same limit and rules as the framed form.
Result<SharedBytes> encode_control_envelope(const ControlEnvelope& env);

// Decode budget. The objects an envelope decodes into (messages, repeated
// slots, text bytes) may take at most kDecodeBudgetBase + kDecodeBudgetFactor
// times the envelope's byte length; past it decoding fails with "decoded
// envelope exceeds memory budget". A repeated field (application and window
// lists, address lists) holds at most kMaxRepeatedEntries entries; one more
// fails with "repeated field exceeds 16384 entries". Real envelopes stay far
// below both.
inline constexpr std::size_t kDecodeBudgetBase = 256 * 1024;
inline constexpr std::size_t kDecodeBudgetFactor = 8;
inline constexpr std::size_t kMaxRepeatedEntries = 16384;

// Decodes one envelope from exactly `bytes` (nothing may be left over). Every
// failure is ProtobufDecode with the decoder's full text; no partial envelope.
Result<ControlEnvelope> decode_control_envelope(std::span<const std::uint8_t> bytes);

// The payload variant an envelope's bytes carry (PAYLOAD_NOT_SET for none),
// found without decoding any message; nullopt when the envelope's own fields
// are malformed (decode_control_envelope then gives the exact error).
std::optional<ControlEnvelope::PayloadCase> peek_payload_case(std::span<const std::uint8_t> bytes);

// The limit on the first frame of a peer not yet admitted (Hello, HelloAck):
// real ones are a few hundred bytes.
inline constexpr std::uint32_t kFirstFrameLimit = 16u * 1024u;

// Frame bodies are read in pieces of at most this size, so that memory follows
// the bytes that have arrived, not the length a peer announced.
inline constexpr std::size_t kFrameReadChunk = 64u * 1024u;

// The announced body length of a frame prefix, or Protocol "incoming control
// frame exceeds limit: L". A reader calls this before reading any body byte.
// `limit` is kMaxControlFrameLen, or smaller for a first frame.
Result<std::uint32_t> frame_body_length(std::span<const std::uint8_t, kFramePrefixLen> prefix,
                                        std::uint32_t limit = kMaxControlFrameLen);

// A byte source read in exact amounts (a QUIC stream, a socket, a test buffer).
class ExactReader {
 public:
  virtual ~ExactReader() = default;
  // Fills `out` completely, or fails with the source's own I/O error.
  virtual Result<void> read_exact(std::span<std::uint8_t> out) = 0;
};

// Reads one frame: exactly 4 bytes, the limit check, exactly L bytes, decode.
// `read_exact` is any callable (std::span<std::uint8_t>) -> Result<void>.
template <typename ReadExact>
Result<ControlEnvelope> read_control_frame_with(ReadExact&& read_exact) {
  std::array<std::uint8_t, kFramePrefixLen> prefix{};
  if (auto r = read_exact(std::span<std::uint8_t>(prefix)); !r) return std::move(r).error();
  auto len = frame_body_length(prefix);
  if (!len) return std::move(len).error();
  std::vector<std::uint8_t> body;
  while (body.size() < *len) {
    const std::size_t have = body.size();
    body.resize(have + std::min<std::size_t>(kFrameReadChunk, *len - have));
    if (auto r = read_exact(std::span<std::uint8_t>(body.data() + have, body.size() - have)); !r)
      return std::move(r).error();
  }
  return decode_control_envelope(body);
}

inline Result<ControlEnvelope> read_control_frame(ExactReader& in) {
  return read_control_frame_with([&in](std::span<std::uint8_t> out) { return in.read_exact(out); });
}

// An ExactReader over bytes in memory; a short read fails with an I/O error
// naming the early end, as a stream that finishes early would.
class SpanReader final : public ExactReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<void> read_exact(std::span<std::uint8_t> out) override;
  std::size_t consumed() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace tervin::wire
