#include "ffi/session_pumps.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "ffi/delivery.h"
#include "ffi/host_event.h"
#include "log/log.h"
#include "wire/codec.h"

namespace tervin::ffi {
namespace {

using tervin::v1::ControlEnvelope;
using Clock = std::chrono::steady_clock;

auto logger() { return log::get("tervin_core::ffi"); }

// True when the slot still holds this very session.
bool slot_holds(ActiveSessionSlot& slot, const transport::Session* session, bool& poisoned) {
  auto guard = slot.lock();
  poisoned = guard.poisoned();
  return !poisoned && guard->get() == session;
}

asio::awaitable<void> control_event_pump(async::Receiver<ControlEnvelope> control, transport::SessionPtr session,
                                         std::shared_ptr<std::atomic<bool>> alive,
                                         std::shared_ptr<ActiveSessionSlot> slot, std::string end_text,
                                         std::shared_ptr<SharedHostCell> shared_host, HostCallbacks cb) {
  try {
    for (;;) {
      auto msg = co_await control.recv();
      if (!msg) break;
      if (msg->has_stop_session()) transport::reset_video_pacing(*session, msg->stop_session().window_id());
      if (cb.on_event) emit_json_text(cb.on_event, cb.user_data, host_event_json(*msg, session->peer_os));
    }
  } catch (const std::exception& e) {
    logger()->warn("control event pump failed: {}", e.what());
  }
  try {
    alive->store(false);
    bool still_active = false;
    transport::SessionPtr taken;
    {
      auto guard = slot->lock();
      if (!guard.poisoned() && guard->get() == session.get()) {
        taken = std::move(*guard);
        guard->reset();
        still_active = true;
      }
    }
    taken.reset();
    if (still_active) {
      std::string text = end_text;
      if (text == kClientEndText && transport::session_timed_out(*session)) text = kClientTimeoutEndText;
      emit_host_text(cb.on_status, cb.user_data, text);
    }
  } catch (const std::exception& e) {
    logger()->warn("session end handling failed: {}", e.what());
  }
  if (shared_host) shared_host->client_uses.fetch_sub(1);
}

asio::awaitable<void> video_frame_pump(async::Receiver<transport::IncomingVideoFrame> video,
                                       std::shared_ptr<std::atomic<bool>> video_seen, HostCallbacks cb) {
  try {
    for (;;) {
      auto frame = co_await video.recv();
      if (!frame) break;
      video_seen->store(true);
      if (cb.on_video) {
        const auto& h = frame->header;
        cb.on_video(cb.user_data, h.codec, h.flags, h.window_id, h.timestamp, h.width, h.height,
                    frame->payload.data(), frame->payload.size());
      }
    }
  } catch (const std::exception& e) {
    logger()->warn("video frame pump failed: {}", e.what());
  }
}

asio::awaitable<void> audio_frame_pump(async::Receiver<transport::IncomingAudioFrame> audio,
                                       std::shared_ptr<AudioCallbackSlot> slot) {
  try {
    for (;;) {
      auto frame = co_await audio.recv();
      if (!frame) break;
      std::optional<AudioCallbackEntry> entry;
      {
        auto guard = slot->lock();
        if (!guard.poisoned()) entry = *guard;
      }
      if (!entry || !entry->fn) continue;
      const auto& h = frame->header;
      entry->fn(entry->user_data, h.codec, h.format_byte_1, h.format_byte_2, h.format_word, h.timestamp,
                frame->payload.data(), frame->payload.size());
    }
  } catch (const std::exception& e) {
    logger()->warn("audio frame pump failed: {}", e.what());
  }
}

asio::awaitable<void> link_quality_task(std::string peer_os, std::shared_ptr<std::atomic<bool>> alive,
                                        std::shared_ptr<ActiveSessionSlot> slot, transport::SessionPtr session,
                                        std::shared_ptr<std::atomic<bool>> video_seen,
                                        std::shared_ptr<SharedHostCell> notifier_cell, HostCallbacks cb,
                                        std::string last_mode, std::uint32_t last_rtt) {
  try {
    std::optional<Clock::time_point> last_keyframe_request;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      bool by_notifier = false;
      if (notifier_cell) {
        by_notifier = co_await notifier_cell->change_notifier.wait_for(kLinkQualityPeriod);
      } else {
        asio::steady_timer t(ex, kLinkQualityPeriod);
        std::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!alive->load()) break;
      bool poisoned = false;
      if (!slot_holds(*slot, session.get(), poisoned)) break;
      if (by_notifier) {
        // The session has no path-upgrade trigger of its own yet; a network
        // change only asks for a fresh key frame here.
        const auto now = Clock::now();
        if (keyframe_request_due(video_seen->load(), last_keyframe_request, now) &&
            transport::send_keyframe_request(*session)) {
          last_keyframe_request = now;
        }
      }
      const auto route = transport::session_route_info(*session);
      const std::string mode(link_mode_text(static_cast<std::uint8_t>(route.kind)));
      if (link_quality_changed(last_mode, last_rtt, mode, route.rtt_ms)) {
        last_mode = mode;
        last_rtt = route.rtt_ms;
        emit_host_json(cb.on_event, cb.user_data, LinkQualityEvent{mode, route.rtt_ms, route.remote, peer_os});
      }
    }
  } catch (const std::exception& e) {
    logger()->warn("link quality task failed: {}", e.what());
  }
}

void spawn_detached(asio::awaitable<void> work) {
  asio::co_spawn(asio::make_strand(async::runtime()), std::move(work), asio::detached);
}

// Events and video frames reach their callbacks from the connection's own
// loop: one thread hop fewer each way than through the runtime pool.
void spawn_on(async::LoopExecutor ex, asio::awaitable<void> work) {
  asio::co_spawn(ex, std::move(work), asio::detached);
}

}  // namespace

bool link_quality_changed(std::string_view last_mode, std::uint32_t last_rtt, std::string_view mode,
                          std::uint32_t rtt) {
  const std::uint32_t diff = rtt > last_rtt ? rtt - last_rtt : last_rtt - rtt;
  return mode != last_mode || diff >= kRttReportStepMs;
}

bool keyframe_request_due(bool video_seen, std::optional<Clock::time_point> last_request, Clock::time_point now) {
  return video_seen && (!last_request || now - *last_request >= kKeyframeRequestGap);
}

std::int32_t send_control_message(RuntimeHandle& handle, ControlMessage message) {
  transport::SessionPtr session;
  {
    auto guard = handle.active_session->lock();
    if (guard.poisoned()) return -3;
    session = *guard;
  }
  if (!session) return -3;
  message.set_seq(handle.control_seq.fetch_add(1));
  // Refused here: once queued, a message that cannot be framed would only be dropped.
  if (!wire::fits_control_frame(message)) return -4;
  return transport::enqueue_control_message(*session, std::move(message)) ? 0 : -4;
}

void install_active_session(transport::SessionPtr session, SessionReceivers receivers,
                            std::shared_ptr<ActiveSessionSlot> active_session,
                            std::shared_ptr<AudioCallbackSlot> audio_callback, HostCallbacks callbacks,
                            std::string status_text, std::string end_text,
                            std::shared_ptr<SharedHostCell> shared_host) {
  transport::SessionPtr replaced;
  {
    auto guard = active_session->lock();
    if (!guard.poisoned()) {
      replaced = std::exchange(*guard, session);
      // Closed while the slot is held, so no message of this handle reaches
      // the old session once the new one is visible.
      if (replaced) transport::close_session(*replaced);
    }
  }
  replaced.reset();

  if (!status_text.empty()) emit_host_text(callbacks.on_status, callbacks.user_data, status_text);

  const auto route = transport::session_route_info(*session);
  const std::string mode(link_mode_text(static_cast<std::uint8_t>(route.kind)));
  emit_host_json(callbacks.on_event, callbacks.user_data,
                 LinkQualityEvent{mode, route.rtt_ms, route.remote, session->peer_os});

  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto video_seen = std::make_shared<std::atomic<bool>>(false);
  const auto loop = session->connection.executor();
  spawn_on(loop, control_event_pump(std::move(receivers.control), session, alive, active_session,
                                    std::move(end_text), shared_host, callbacks));
  spawn_on(loop, video_frame_pump(std::move(receivers.video), video_seen, callbacks));
  spawn_detached(audio_frame_pump(std::move(receivers.audio), std::move(audio_callback)));
  spawn_detached(link_quality_task(session->peer_os, alive, active_session, session, video_seen,
                                   std::move(shared_host), callbacks, mode, route.rtt_ms));
}

}  // namespace tervin::ffi
