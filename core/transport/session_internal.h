// Internals shared by the session's source files: task spawning, the log
// target and small helpers. Not part of the transport's interface.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <string>

#include "log/log.h"
#include "transport/session.h"

namespace tervin::transport::detail {

std::shared_ptr<spdlog::logger> logger();

// Runs a task on the shared runtime; an escaping exception is logged, never rethrown.
void spawn(asio::awaitable<void> task, const char* name);
// On the connection's event loop: tasks that only move data between the
// connection and queues, and never block.
void spawn_on_loop(const ConnectionBackend& conn, asio::awaitable<void> task, const char* name);

// A RequestKeyframe envelope (seq 0) for the local application.
ControlEnvelope keyframe_request_envelope(std::uint32_t window_id);

std::filesystem::path effective_data_dir(const std::filesystem::path& configured);

// Takes the direct path out of its slot and closes it ("direct upgrade closed").
void take_and_close_direct_path(DirectPathSlot& slot);
// Takes the WebRTC path out of its slot and closes it.
void take_and_close_webrtc_path(WebRtcSlot& slot);

// Tasks, in session.cpp / media_tasks.cpp / direct_path.cpp.
struct PumpCtx {
  std::shared_ptr<Outbox> box;
  std::shared_ptr<DirectPathSlot> direct;
  std::shared_ptr<WebRtcSlot> webrtc;
  std::weak_ptr<Session> session;
  ConnectionBackend connection;
  std::shared_ptr<ControlStreamCell> stream_cell;
};
asio::awaitable<void> session_outbound_pump(SendHalf control_send, PumpCtx ctx);

struct VideoTaskCtx {
  ConnectionBackend connection;
  std::shared_ptr<MediaQueue> video_out;
  std::shared_ptr<LockedPacing> pacing;
  std::shared_ptr<DirectPathSlot> direct;
  bool peer_is_web = false;
  async::WeakSender<ControlEnvelope> keyframe_sender;
  std::shared_ptr<WebRtcSlot> webrtc;
  std::shared_ptr<MediaHold> hold;
};
asio::awaitable<void> video_send_task(VideoTaskCtx ctx);

struct AudioTaskCtx {
  ConnectionBackend connection;
  std::shared_ptr<MediaQueue> audio_out;
  std::shared_ptr<DirectPathSlot> direct;
  std::shared_ptr<WebRtcSlot> webrtc;
  std::shared_ptr<MediaHold> hold;
};
asio::awaitable<void> audio_send_task(AudioTaskCtx ctx);

asio::awaitable<void> dispatch_uni_stream(RecvHalf stream, async::Sender<IncomingVideoFrame> video,
                                          async::Sender<IncomingAudioFrame> audio,
                                          async::Sender<ControlEnvelope> control, std::filesystem::path data_dir,
                                          bool direct);

}  // namespace tervin::transport::detail
