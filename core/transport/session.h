// Session: one authenticated peer connection after the Hello/HelloAck
// handshake, on host and client alike. It owns the main connection, the
// queues through which the library sends control messages, video and audio,
// the slots where a direct path or a WebRTC path is installed while the
// session runs, the video pacing state and the host facts that diagnosis
// probes are answered from.
//
// start_session builds it and starts its tasks on the shared runtime: the
// outbound pump (the only writer of the control stream), the signalling
// forwarder, the video and audio send tasks, the control reader and the
// stream acceptor. The session's end is the end of its incoming control
// channel, which its owner drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "async/channel.h"
#include "quic/endpoint.h"
#include "transport/backend.h"
#include "transport/control_queue.h"
#include "transport/media_frame.h"
#include "transport/media_queue.h"
#include "transport/route.h"
#include "transport/video_pacing.h"

namespace tervin::transport {

using tervin::v1::DiagProbeResponse;

inline constexpr std::size_t kIncomingControlCapacity = 256;
inline constexpr std::size_t kIncomingVideoCapacity = 48;
inline constexpr std::size_t kIncomingAudioCapacity = 96;
inline constexpr std::size_t kAudioQueueCapacity = 96;
inline constexpr std::size_t kSignallingCapacity = 64;
inline constexpr std::size_t kDirectControlCapacity = 256;

struct HostDiagState {
  std::string host_name;
  std::string host_os = "windows";
  std::string host_nat_type = "unknown";
  std::uint32_t active_streams = 0;
  std::uint32_t target_fps = 45;
  bool dynamic_res_enabled = true;
  bool has_screen_permission = true;
  bool has_input_permission = true;
  bool host_has_ipv6 = false;
};

HostDiagState default_host_diag_state();

struct HostDiagCell {
  std::shared_mutex mu;
  HostDiagState state;
};

// This side's pending diagnosis probes, keyed by probe id.
struct ProbeTable {
  std::atomic<std::uint64_t> next_id{1};  // each probe takes the value before an increment
  std::mutex mu;
  std::map<std::uint64_t, std::function<void(DiagProbeResponse)>> pending;
};

// A session's upgraded direct QUIC connection. Cheap to copy: every member is
// a shared handle or a plain value, so all copies see the same path.
struct DirectPath {
  quic::Endpoint endpoint;
  quic::Connection connection;
  async::Sender<wire::SharedBytes> control_out;
  std::shared_ptr<std::atomic<bool>> alive;
  std::uint8_t stage = 1;
};

struct DirectPathSlot {
  std::shared_mutex mu;
  std::optional<DirectPath> path;
};

bool direct_path_alive(const DirectPath& p);
// The slot's path while it is alive, else none.
std::optional<DirectPath> live_direct_path(DirectPathSlot& slot);
bool send_on_direct_path(const DirectPath& p, wire::SharedBytes frame);
std::optional<ActivePathInfo> direct_path_addr(const DirectPath& p);
std::optional<RouteReport> direct_path_label(const DirectPath& p);
void close_direct_path(const DirectPath& p);

// The session's handle on a WebRTC path. The path itself (its peer, data
// channels and command task) belongs to the WebRTC layer, which derives from
// this and keeps the shared flags current.
class WebRtcPath {
 public:
  virtual ~WebRtcPath() = default;
  std::atomic<bool> active{true};
  std::atomic<bool> control_open{false};
  std::atomic<bool> media_open{false};
  std::atomic<std::uint32_t> rtt_ms{0};
  std::mutex peer_addr_mu;
  std::optional<asio::ip::udp::endpoint> peer_addr;  // source of the last datagram the stack accepted

  // Non-waiting commands to the path's task; false when its channel is full or closed.
  virtual bool try_add_remote_candidate(std::string candidate) = 0;
  virtual bool try_close() = 0;
  // A control envelope without its length prefix; true when the path took it.
  virtual bool offer_control(wire::SharedBytes envelope) = 0;
  // A media frame (kind 1 video, 2 audio); false only when the media channel
  // is not open (the frame may then go another way).
  virtual bool offer_media(std::uint8_t kind, const SharedBytes& frame) = 0;
};

struct WebRtcSlot {
  std::shared_mutex mu;
  std::shared_ptr<WebRtcPath> path;
};

std::optional<ActivePathInfo> webrtc_path_route(WebRtcPath& p);
void webrtc_add_candidate(WebRtcPath& p, std::string candidate);
void webrtc_path_close(WebRtcPath& p);

// Sets a WebRTC path up from the peer's offer (the WebRTC layer). Without one
// installed every offer fails and the session stays on QUIC.
using WebRtcSetup = std::function<asio::awaitable<Result<std::shared_ptr<WebRtcPath>>>(
    std::string sdp, async::Sender<wire::SharedBytes> signalling_out,
    async::Sender<ControlEnvelope> incoming_control)>;

// The instant until which media stays off the QUIC paths (web peers).
struct MediaHold {
  std::mutex mu;
  std::optional<MonoTime> until;
};

struct LockedPacing {
  std::mutex mu;
  PacingState state;
};

// The control stream's send half while the outbound pump runs, for a caller
// that writes a message itself past an idle pump (Outbox::try_claim_inline).
struct ControlStreamCell {
  std::mutex mu;
  SendHalf* stream = nullptr;  // the pump's; cleared before the pump ends
};

// The certificate a host serves on punched sockets and its fingerprint (sent
// to the client, which pins it).
struct PunchServerIdentity {
  quic::ServerIdentity tls;
  std::string cert_fingerprint;
};

// What a session needs beyond the handshake's facts.
struct SessionConfig {
  // Received files land in <data_dir>/tervin-inbox; empty: the library's data directory.
  std::filesystem::path data_dir;
  WebRtcSetup webrtc_setup;
  // Host sessions: what a hole-punched direct path serves (the handshake fills it).
  std::optional<PunchServerIdentity> punch_identity;
};

class Session {
 public:
  ~Session();

  const std::string peer_os;
  const std::string peer_device_name;
  const ConnectionBackend connection;
  const bool is_client;
  const bool peer_is_web;

  std::shared_ptr<DirectPathSlot> direct_path;
  std::shared_ptr<WebRtcSlot> webrtc_path;
  FrameSender outgoing_frames;
  std::shared_ptr<Outbox> control_queue;
  std::shared_ptr<ControlStreamCell> control_stream = std::make_shared<ControlStreamCell>();
  std::shared_ptr<MediaQueue> video_out;
  std::shared_ptr<MediaQueue> audio_out;
  std::shared_ptr<LockedPacing> pacing;
  std::shared_ptr<HostDiagCell> host_diag;
  std::shared_ptr<ProbeTable> probe_table;
  std::shared_ptr<MediaHold> media_hold_until;

 // Deferred audio sends: one FIFO drained by one task, bounded.
  struct DeferredAudio {
    std::mutex mu;
    std::deque<SharedBytes> frames;
    bool draining = false;
  };

 private:
  friend struct SessionAccess;
  Session(std::string os, std::string name, ConnectionBackend conn, bool client, bool web, FrameSender out);

  // Weak: the session must not keep its own incoming channels open.
  std::optional<async::WeakSender<ControlEnvelope>> incoming_control_;
  std::optional<async::WeakSender<IncomingVideoFrame>> incoming_video_;
  std::optional<async::WeakSender<IncomingAudioFrame>> incoming_audio_;
  std::filesystem::path data_dir_;

  std::shared_ptr<DeferredAudio> deferred_audio_ = std::make_shared<DeferredAudio>();
};

using SessionPtr = std::shared_ptr<Session>;

struct StartedSession {
  SessionPtr session;
  async::Receiver<ControlEnvelope> control;
  async::Receiver<IncomingVideoFrame> video;
  async::Receiver<IncomingAudioFrame> audio;
};

// Must be called on a worker of the shared runtime or any thread; spawns.
StartedSession start_session(ConnectionBackend connection, SendHalf control_send, RecvHalf control_recv,
                             bool peer_is_web, std::string peer_os, std::string peer_device_name,
                             bool host_identity_present, bool is_client, SessionConfig config = {});

// ---- synchronous operations, callable from any thread ----

bool enqueue_control_message(Session& s, ControlEnvelope env);
Result<void> send_keyframe_request(Session& s);
void close_session(Session& s);
bool session_timed_out(const Session& s);
ActivePathInfo connection_route_info(const ConnectionBackend& c);
ActivePathInfo session_route_info(Session& s);
RouteReport route_label(Session& s);
void host_diag_state_update(Session& s, HostDiagState state);

// Installs a direct path in the slot, closing one it replaces.
void install_direct_path(Session& s, DirectPath path);
void install_direct_path(DirectPathSlot& slot, DirectPath path);

// ---- media admission ----

// True when the frame was dropped.
bool send_video_frame(Session& s, VideoFrame frame);
Result<void> send_audio_frame(Session& s, AudioFrame frame);
// The retry of a refused audio frame: queued behind earlier retries and sent
// in order by one task, at most 96 waiting per session (the oldest goes first
// when more arrive). Fails only when the session has ended or the frame is
// invalid.
Result<void> send_audio_frame_deferred(const SessionPtr& s, AudioFrame&& frame);
// Retries still waiting (at most 96).
std::size_t deferred_audio_pending(Session& s);
std::pair<bool, std::uint32_t> video_encode_budget(Session& s, std::uint32_t window_id);
bool admit_congestion_hint(Session& s, std::uint32_t window_id);
void reset_video_pacing(Session& s, std::uint32_t window_id);
PathSample path_sample(const ConnectionBackend& c);
PathSample path_sample(const quic::Connection& c);

// ---- the direct path's own tasks ----

struct DirectPathSinks {
  async::Sender<ControlEnvelope> incoming_control;
  async::Sender<IncomingVideoFrame> incoming_video;
  async::Sender<IncomingAudioFrame> incoming_audio;
  FrameSender outgoing_frames;
  std::shared_ptr<HostDiagCell> host_diag;
  std::shared_ptr<ProbeTable> probe_table;
  std::filesystem::path data_dir;
};

DirectPath start_direct_session_tasks(quic::Endpoint endpoint, quic::Connection connection, SendHalf control_send,
                                      RecvHalf control_recv, std::uint8_t stage, DirectPathSinks sinks);

// The sinks of a running session, for the direct-path set-up of the hole punch.
// Empty when the session's receivers are gone.
std::optional<DirectPathSinks> direct_path_sinks(Session& s);

// ---- shared with the stream readers ----

// True when the envelope was a probe request or response and has been handled.
bool answer_diag_probe(const ControlEnvelope& env, HostDiagCell& host_diag, ProbeTable& probes,
                       const FrameSender& outgoing);

asio::awaitable<void> receive_video_frames(RecvHalf stream, async::Sender<IncomingVideoFrame> out);
asio::awaitable<void> receive_audio_frames(RecvHalf stream, async::Sender<IncomingAudioFrame> out);
asio::awaitable<void> receive_file_blob(RecvHalf stream, async::Sender<ControlEnvelope> out,
                                        std::filesystem::path data_dir);

}  // namespace tervin::transport
