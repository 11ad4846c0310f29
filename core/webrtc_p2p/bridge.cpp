#include "webrtc_p2p/bridge.h"

#include "transport/session_internal.h"
#include "webrtc_p2p/chunk.h"
#include "webrtc_p2p/host_rules.h"

namespace tervin::webrtc_p2p {

namespace {

using SteadyClock = std::chrono::steady_clock;

void mark_awaiting(WebRtcBridge& b, std::uint32_t window) {
  std::lock_guard lk(b.awaiting_keyframe.mu);
  b.awaiting_keyframe.at[window] = SteadyClock::now();
}

}  // namespace

bool WebRtcBridge::try_add_remote_candidate(std::string candidate) {
  return commands.try_send(webrtc_command::RemoteCandidate{std::move(candidate)}) == async::TrySend::Sent;
}

bool WebRtcBridge::try_close() { return commands.try_send(webrtc_command::Close{}) == async::TrySend::Sent; }

bool WebRtcBridge::offer_control(wire::SharedBytes envelope) {
  if (!active.load() || !control_open.load()) return false;
  return commands.try_send(webrtc_command::Control{std::move(envelope)}) == async::TrySend::Sent;
}

bool WebRtcBridge::offer_media(std::uint8_t kind, const MediaFrame& frame) {
  return offer_webrtc_media(*this, kind, frame);
}

void request_keyframe_throttled(const async::WeakSender<ControlEnvelope>& sender, WindowTimes& times,
                                std::uint32_t window) {
  const auto now = SteadyClock::now();
  {
    std::lock_guard lk(times.mu);
    const auto it = times.at.find(window);
    if (it != times.at.end() && now - it->second < kKeyframeRequestGap) return;
    times.at[window] = now;
  }
  if (auto tx = sender.upgrade()) (void)tx->try_send(transport::detail::keyframe_request_envelope(window));
}

bool offer_webrtc_media(WebRtcBridge& b, std::uint8_t kind, const MediaFrame& frame) {
  if (!b.active.load() || !b.media_open.load()) return false;
  const std::span<const std::uint8_t> bytes = frame ? std::span<const std::uint8_t>(*frame) : std::span<const std::uint8_t>{};
  const auto window = kind == kChunkKindVideo ? video_window(bytes) : std::nullopt;
  if (!window) {
    (void)b.commands.try_send(webrtc_command::Media{kind, frame});
    return true;
  }
  const bool keyframe = (bytes[1] & 1) != 0;
  bool waits = false;
  {
    std::lock_guard lk(b.awaiting_keyframe.mu);
    if (keyframe) {
      b.awaiting_keyframe.at.erase(*window);
    } else {
      waits = b.awaiting_keyframe.at.count(*window) != 0;
    }
  }
  if (waits) {
    request_keyframe_throttled(b.keyframe_sender, b.keyframe_requests, *window);
    return true;
  }
  if (b.commands.try_send(webrtc_command::Media{kind, frame}) == async::TrySend::Sent) return true;
  if (!keyframe) {
    mark_awaiting(b, *window);
    request_keyframe_throttled(b.keyframe_sender, b.keyframe_requests, *window);
  }
  return true;
}

void send_media(MediaChannel& ch, WebRtcBridge& b, std::uint8_t kind, const MediaFrame& frame,
                std::uint32_t& media_counter) {
  if (!ch.open()) return;
  const std::span<const std::uint8_t> bytes = frame ? std::span<const std::uint8_t>(*frame) : std::span<const std::uint8_t>{};
  std::optional<asio::ip::udp::endpoint> peer;
  {
    std::lock_guard lk(b.peer_addr_mu);
    peer = b.peer_addr;
  }
  const auto decision = decide_media(kind, bytes, ch.buffered_amount(), peer);
  switch (decision.action) {
    case MediaAction::Drop: return;
    case MediaAction::DropAndRequestKey:
      mark_awaiting(b, decision.window_id);
      request_keyframe_throttled(b.keyframe_sender, b.keyframe_requests, decision.window_id);
      return;
    case MediaAction::SendKeyframe: {
      std::lock_guard lk(b.awaiting_keyframe.mu);
      b.awaiting_keyframe.at.erase(decision.window_id);
      break;
    }
    case MediaAction::Send: break;
  }
  const std::uint32_t id = media_counter++;
  for (const auto& chunk : chunk_for_data_channel(kind, id, bytes)) {
    if (ch.write(chunk)) continue;
    if (kind == kChunkKindVideo) {
      if (const auto window = video_window(bytes)) {
        mark_awaiting(b, *window);
        request_keyframe_throttled(b.keyframe_sender, b.keyframe_requests, *window);
      }
    }
    return;
  }
}

}  // namespace tervin::webrtc_p2p
