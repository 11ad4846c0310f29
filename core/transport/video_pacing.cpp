#include "transport/video_pacing.h"

#include <algorithm>
#include <limits>

namespace tervin::transport {

namespace {

// The stash holds at most one maximal frame (16 MiB payload + header) in all.
constexpr std::size_t kStashByteBound = 16'777'240;
constexpr std::size_t kStashWindows = 12;

void mark_lost(PacingState& st, std::uint32_t w) {
  st.awaiting_keyframe.insert(w);
  st.keyframe_wanted.insert(w);
}

std::size_t stash_bytes(const PacingState& st) {
  std::size_t n = 0;
  for (const auto& [w, f] : st.stashed_keyframes) n += f->size();
  return n;
}

}  // namespace

PacingState default_pacing_state() { return PacingState{}; }

bool pacing_admit_video(PacingState& st, VideoFrame&& frame, MonoTime now, const VideoOffer& offer) {
  const std::uint32_t w = frame.window_id;
  if (is_keyframe(frame.flags)) {
    st.stashed_keyframes.erase(w);
    auto built = std::make_shared<const Bytes>(build_media_frame(frame));
    const OfferResult r = offer(built);
    if (r == OfferResult::Accepted) {
      st.awaiting_keyframe.erase(w);
      if (!st.queued_since) st.queued_since = now;
      return false;
    }
    if (r == OfferResult::Full && st.stashed_keyframes.size() < kStashWindows &&
        stash_bytes(st) + built->size() < kStashByteBound) {
      st.stashed_keyframes.emplace(w, std::move(built));
      st.awaiting_keyframe.erase(w);
      if (!st.queued_since) st.queued_since = now;
      return false;
    }
    mark_lost(st, w);
    return true;
  }
  // Without its keyframe a delta frame is useless to the decoder: refuse it unbuilt.
  if (st.awaiting_keyframe.count(w) != 0 || st.stashed_keyframes.count(w) != 0) {
    mark_lost(st, w);
    return true;
  }
  auto built = std::make_shared<const Bytes>(build_media_frame(frame));
  if (offer(built) == OfferResult::Accepted) {
    if (!st.queued_since) st.queued_since = now;
    return false;
  }
  mark_lost(st, w);
  return true;
}

std::pair<bool, std::uint32_t> pacing_encode_budget(PacingState& st, std::uint32_t w, std::size_t queued,
                                                     MonoTime now) {
  const std::optional<MonoTime> ref = st.batch_since ? st.batch_since : st.queued_since;
  const bool congested = queued > 2 || (ref && now - *ref >= std::chrono::milliseconds(100));
  if (!congested) return {false, st.target_kbps};
  if (st.congestion_signals != std::numeric_limits<std::uint32_t>::max()) ++st.congestion_signals;
  // A window waiting for its keyframe must be allowed to encode one.
  if (st.awaiting_keyframe.count(w) != 0) return {false, st.target_kbps};
  return {true, st.target_kbps};
}

bool pacing_admit_congestion_hint(PacingState& st, std::uint32_t w, MonoTime now) {
  std::erase_if(st.last_congestion_hint,
                [now](const auto& kv) { return now - kv.second >= std::chrono::milliseconds(1500); });
  if (st.last_congestion_hint.count(w) != 0) return false;
  st.last_congestion_hint[w] = now;
  return true;
}

void pacing_reset(PacingState& st, std::uint32_t w) {
  if (w == 0) {
    st = default_pacing_state();
    return;
  }
  st.stashed_keyframes.erase(w);
  st.awaiting_keyframe.erase(w);
  st.keyframe_wanted.erase(w);
  st.last_congestion_hint.erase(w);
}

void pacing_begin_batch(PacingState& st, MonoTime now) {
  st.batch_since = st.queued_since ? *st.queued_since : now;
  st.queued_since.reset();
}

std::vector<SharedBytes> pacing_take_stashed(PacingState& st) {
  std::vector<SharedBytes> out;
  out.reserve(st.stashed_keyframes.size());
  for (auto& [w, f] : st.stashed_keyframes) out.push_back(std::move(f));
  st.stashed_keyframes.clear();
  return out;
}

void pacing_update(PacingState& st, MonoTime now, const PathSample& s) {
  const std::uint32_t signals = st.congestion_signals;
  st.congestion_signals = 0;
  const PathSample p = st.last_sample;
  const std::optional<MonoTime> p_at = st.last_sample_at;
  st.last_sample_at = now;
  st.last_sample = s;
  if (p.none() || !p_at) return;

  const bool path_changed = p.path_kind != s.path_kind || (s.path_kind == 1 && p.path_id != s.path_id) ||
                            (s.path_kind == 0 && p.connection_id != s.connection_id);
  if (path_changed || now - *p_at > std::chrono::seconds(3) || s.bytes_sent < p.bytes_sent ||
      s.bytes_lost < p.bytes_lost) {
    st.target_kbps = 0;
    st.good_intervals = 0;
    return;
  }

  const std::uint64_t sent = s.bytes_sent - p.bytes_sent;
  const std::uint64_t lost = s.bytes_lost - p.bytes_lost;
  const auto ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - *p_at).count()));

  const bool good = signals <= 1 && (sent < 65'536 || lost < sent / 20);
  if (good) {
    if (st.target_kbps == 0) return;
    ++st.good_intervals;
    if (st.good_intervals >= 2) {
      const std::uint64_t t = st.target_kbps;
      st.target_kbps = 5 * t < 63'600 ? static_cast<std::uint32_t>(5 * t / 4 + 100) : 0;
    }
    return;
  }

  st.good_intervals = 0;
  const std::uint64_t delivered = sent > lost ? sent - lost : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t rate = delivered > kMax / 8 ? kMax : delivered * 8 / std::max<std::uint64_t>(ms, 1);
  if (s.rate_cap_state == 1 && s.rate_cap_bps != 0) rate = std::min(rate, s.rate_cap_bps / 1000);
  std::uint64_t candidate = rate > kMax / 85 ? kMax : rate * 85 / 100;
  candidate = std::clamp<std::uint64_t>(candidate, 600, 16'000);
  if (st.target_kbps == 0 || st.target_kbps > candidate) st.target_kbps = static_cast<std::uint32_t>(candidate);
}

}  // namespace tervin::transport
