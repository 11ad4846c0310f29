// Batch rules of the media send tasks, kept pure: which video frames of a
// batch a later keyframe of the same window makes pointless, and how an audio
// backlog is cut down to the newest frames.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/media_frame.h"

namespace tervin::transport {

// Keyframe bit and window id from a built video frame; none below 7 bytes.
struct VideoFrameKey {
  bool keyframe = false;
  std::uint32_t window_id = 0;
};
bool read_video_key(const Bytes& frame, VideoFrameKey& out);

// skip[i] is true when a later frame of the batch is a keyframe of frame i's window.
std::vector<bool> superseded_video_frames(const std::vector<SharedBytes>& batch);

// An audio frame whose flags byte has bit 0x02 is never trimmed nor held back.
bool audio_frame_marked(const Bytes& frame);

inline constexpr std::size_t kAudioBacklogTrimAt = 15;
inline constexpr std::size_t kAudioBacklogKeep = 8;

// With 15 or more frames keeps the last 8 and the marked earlier ones, in
// order; true when it trimmed.
bool trim_audio_backlog(std::vector<SharedBytes>& batch);

}  // namespace tervin::transport
