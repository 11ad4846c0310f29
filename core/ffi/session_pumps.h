// The handle's active session: installing a new session in the slot (closing
// the one it replaces), the four tasks that carry what the peer sends to the
// application's callbacks (control events, video frames, audio frames, link
// quality with key-frame requests), the end of a session, and the numbering
// and queueing of outgoing control messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/channel.h"
#include "ffi/runtime_handle.h"
#include "transport/session.h"

namespace tervin::ffi {

// One outgoing payload: an envelope whose payload is set; its seq is assigned
// when it is queued.
using ControlMessage = tervin::v1::ControlEnvelope;

// 0 queued; -3 no active session (or its slot is poisoned), no number used;
// -4 the session refused it (closed, or its queue overflowed and it ended),
// its number is used up.
std::int32_t send_control_message(RuntimeHandle& handle, ControlMessage message);

struct SessionReceivers {
  async::Receiver<tervin::v1::ControlEnvelope> control;
  async::Receiver<transport::IncomingVideoFrame> video;
  async::Receiver<transport::IncomingAudioFrame> audio;
};

inline constexpr const char* kClientEndText = "disconnected from host";
inline constexpr const char* kClientTimeoutEndText = "disconnected from host: timeout";
inline constexpr const char* kHostEndText = "client disconnected";

// Puts the session into the slot, reports status_text (when not empty) and a
// first "link_quality" event, and starts the four tasks. end_text is reported
// when the session ends while still in the slot. shared_host is given only by
// a client flow whose session runs over the identity's shared endpoint (it
// has already counted the session in the cell's client uses).
void install_active_session(transport::SessionPtr session, SessionReceivers receivers,
                            std::shared_ptr<ActiveSessionSlot> active_session,
                            std::shared_ptr<AudioCallbackSlot> audio_callback, HostCallbacks callbacks,
                            std::string status_text, std::string end_text,
                            std::shared_ptr<SharedHostCell> shared_host);

// The link-quality rules, pure.
inline constexpr std::chrono::seconds kLinkQualityPeriod{2};
inline constexpr std::chrono::seconds kKeyframeRequestGap{2};
inline constexpr std::uint32_t kRttReportStepMs = 8;

bool link_quality_changed(std::string_view last_mode, std::uint32_t last_rtt, std::string_view mode,
                          std::uint32_t rtt);
bool keyframe_request_due(bool video_seen, std::optional<std::chrono::steady_clock::time_point> last_request,
                          std::chrono::steady_clock::time_point now);

}  // namespace tervin::ffi
