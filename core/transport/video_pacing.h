// Video pacing: the per-session state that admits outgoing video frames into
// the short video queue, stashes keyframes that find it full, tells the encoder
// when to skip frames, rations congestion hints, and estimates a target bit
// rate from the connection's byte counters. Pure: every operation takes the
// current instant and works on a PacingState the caller keeps locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "transport/attempt_limiter.h"
#include "transport/media_frame.h"

namespace tervin::transport {

inline constexpr std::size_t kVideoQueueCapacity = 12;

struct PathSample {
  // 0: no rate cap; 1: rate_cap_bps holds a cap; 2: no sample.
  std::uint64_t rate_cap_state = 2;
  std::uint64_t rate_cap_bps = 0;
  // 0 plain QUIC connection, 1 a path of a peer-to-peer endpoint connection.
  std::uint32_t path_kind = 0;
  std::uint32_t path_id = 0;
  std::uint64_t connection_id = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_lost = 0;

  bool none() const { return rate_cap_state == 2; }
};

struct PacingState {
  std::optional<MonoTime> last_sample_at;
  PathSample last_sample;
  std::optional<MonoTime> queued_since;
  std::optional<MonoTime> batch_since;
  std::uint32_t congestion_signals = 0;
  std::uint32_t target_kbps = 0;
  std::uint32_t good_intervals = 0;
  std::map<std::uint32_t, SharedBytes> stashed_keyframes;
  std::set<std::uint32_t> awaiting_keyframe;
  std::set<std::uint32_t> keyframe_wanted;
  std::map<std::uint32_t, MonoTime> last_congestion_hint;
  // Windows whose next keyframe must start on a fresh stream (a write failed).
  std::set<std::uint32_t> new_stream;
};

PacingState default_pacing_state();

enum class OfferResult { Accepted, Full, Closed };
// A non-waiting send into the video queue. The frame is shared, so a refused
// offer leaves it with the caller.
using VideoOffer = std::function<OfferResult(const SharedBytes&)>;

// Admits one frame; true when the frame was dropped.
bool pacing_admit_video(PacingState& st, VideoFrame&& frame, MonoTime now, const VideoOffer& offer);

// (skip, target_kbps) for window w; queued = frames now in the video queue.
std::pair<bool, std::uint32_t> pacing_encode_budget(PacingState& st, std::uint32_t w, std::size_t queued,
                                                     MonoTime now);

bool pacing_admit_congestion_hint(PacingState& st, std::uint32_t w, MonoTime now);

// w = 0 resets everything.
void pacing_reset(PacingState& st, std::uint32_t w);

// Start of a video batch: the batch's reference instant and the end of queued_since.
void pacing_begin_batch(PacingState& st, MonoTime now);
// Empties the stash; order among windows is unspecified.
std::vector<SharedBytes> pacing_take_stashed(PacingState& st);

// The bandwidth estimator, fed about once a second.
void pacing_update(PacingState& st, MonoTime now, const PathSample& sample);

}  // namespace tervin::transport
