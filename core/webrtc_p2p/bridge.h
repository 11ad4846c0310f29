// The session's handle on one WebRTC peer: the command channel to its host
// task and the state both share. The session reads the flags to decide
// whether control and media take the data channels; the host task writes
// them and ends the bridge by clearing `active`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <variant>

#include "async/channel.h"
#include "transport/session.h"

namespace tervin::webrtc_p2p {

using transport::ControlEnvelope;
using MediaFrame = transport::SharedBytes;

inline constexpr std::size_t kCommandCapacity = 96;
inline constexpr std::chrono::milliseconds kKeyframeRequestGap{350};

namespace webrtc_command {
struct RemoteCandidate {
  std::string text;
};
struct Control {
  wire::SharedBytes envelope;  // without the control frame's length prefix
};
struct Media {
  std::uint8_t kind = 0;  // 1 video, 2 audio
  MediaFrame frame;
};
struct Close {};
}  // namespace webrtc_command
using WebRtcCommand = std::variant<webrtc_command::RemoteCandidate, webrtc_command::Control, webrtc_command::Media,
                                   webrtc_command::Close>;

// Window id to instant, under its own lock (held for one lookup or update).
struct WindowTimes {
  std::mutex mu;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> at;
};

class WebRtcBridge final : public transport::WebRtcPath {
 public:
  WebRtcBridge(async::Sender<WebRtcCommand> commands, async::WeakSender<ControlEnvelope> keyframe_sender)
      : commands(std::move(commands)), keyframe_sender(std::move(keyframe_sender)) {}

  async::Sender<WebRtcCommand> commands;
  // Windows whose video frame was lost on the media channel; their delta
  // frames wait for a keyframe.
  WindowTimes awaiting_keyframe;
  WindowTimes keyframe_requests;
  // Weak: the bridge must not keep the session's incoming channel open.
  async::WeakSender<ControlEnvelope> keyframe_sender;

  bool try_add_remote_candidate(std::string candidate) override;
  bool try_close() override;
  bool offer_control(wire::SharedBytes envelope) override;
  bool offer_media(std::uint8_t kind, const MediaFrame& frame) override;
};

// Asks the local application for a keyframe of `window` unless this map
// recorded a request for it within 350 ms. The time is recorded before the
// send, so a request the full channel drops still counts.
void request_keyframe_throttled(const async::WeakSender<ControlEnvelope>& sender, WindowTimes& times,
                                std::uint32_t window);

// One media frame offered to the bridge; never waits. False only when the
// bridge is not active or its media channel not open (the caller may send
// the frame another way); true whether the frame was queued or dropped.
bool offer_webrtc_media(WebRtcBridge& bridge, std::uint8_t kind, const MediaFrame& frame);

// The media channel as the host task's media path sees it.
class MediaChannel {
 public:
  virtual ~MediaChannel() = default;
  virtual bool open() = 0;  // known to the task and still to the stack
  virtual std::uint64_t buffered_amount() = 0;
  virtual bool write(std::span<const std::uint8_t> chunk) = 0;  // false: failed or refused
};

// The media path of a Media command: sheds by buffered amount and path
// (media_threshold), writes the frame's chunks with the next media message
// id, and on a shed or broken video frame makes its window wait for a
// keyframe, which is requested.
void send_media(MediaChannel& channel, WebRtcBridge& bridge, std::uint8_t kind, const MediaFrame& frame,
                std::uint32_t& media_counter);

}  // namespace tervin::webrtc_p2p
