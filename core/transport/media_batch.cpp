#include "transport/media_batch.h"

#include <set>

namespace tervin::transport {

bool read_video_key(const Bytes& frame, VideoFrameKey& out) {
  if (frame.size() < 7) return false;
  out.keyframe = is_keyframe(frame[1]);
  out.window_id = get_u32(&frame[3]);
  return true;
}

std::vector<bool> superseded_video_frames(const std::vector<SharedBytes>& batch) {
  std::vector<bool> skip(batch.size(), false);
  std::set<std::uint32_t> later_key;
  for (std::size_t i = batch.size(); i-- > 0;) {
    VideoFrameKey k;
    if (!read_video_key(*batch[i], k)) continue;
    if (later_key.count(k.window_id) != 0) skip[i] = true;
    if (k.keyframe) later_key.insert(k.window_id);
  }
  return skip;
}

bool audio_frame_marked(const Bytes& frame) { return frame.size() >= 2 && (frame[1] & 0x02) != 0; }

bool trim_audio_backlog(std::vector<SharedBytes>& batch) {
  if (batch.size() < kAudioBacklogTrimAt) return false;
  const std::size_t tail = batch.size() - kAudioBacklogKeep;
  std::vector<SharedBytes> kept;
  kept.reserve(kAudioBacklogKeep + 4);
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (i >= tail || audio_frame_marked(*batch[i])) kept.push_back(std::move(batch[i]));
  batch = std::move(kept);
  return true;
}

}  // namespace tervin::transport
