#include "transport/session.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "async/runtime.h"
#include "holepunch/flows.h"
#include "text/app_dirs.h"
#include "wan/local_proxy.h"
#include "transport/session_internal.h"
#include "wire/codec.h"
#include "wan/address_rules.h"

namespace tervin::transport {

namespace detail {

std::shared_ptr<spdlog::logger> logger() {
  // Never destroyed: tasks on the runtime may still log during exit.
  static const auto& l = *new std::shared_ptr<spdlog::logger>(log::get("tervin_core::transport"));
  return l;
}

namespace {

void spawn_with(async::Strand strand, asio::awaitable<void> task, const char* name) {
  asio::co_spawn(strand, std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger()->warn("{} task failed: {}", name, ex.what());
    } catch (...) {
      logger()->warn("{} task failed", name);
    }
  });
}

}  // namespace

void spawn(asio::awaitable<void> task, const char* name) { spawn_with(async::new_strand(), std::move(task), name); }

void spawn_on_loop(const ConnectionBackend& conn, asio::awaitable<void> task, const char* name) {
  spawn_with(asio::make_strand(conn.executor()), std::move(task), name);
}

ControlEnvelope keyframe_request_envelope(std::uint32_t window_id) {
  ControlEnvelope env;
  env.set_seq(0);
  env.mutable_request_keyframe()->set_window_id(window_id);
  return env;
}

std::filesystem::path effective_data_dir(const std::filesystem::path& configured) {
  return configured.empty() ? text::data_dir() : configured;
}

void take_and_close_direct_path(DirectPathSlot& slot) {
  std::optional<DirectPath> taken;
  {
    std::unique_lock lk(slot.mu);
    taken.swap(slot.path);
  }
  if (taken) close_direct_path(*taken);
}

void take_and_close_webrtc_path(WebRtcSlot& slot) {
  std::shared_ptr<WebRtcPath> taken;
  {
    std::unique_lock lk(slot.mu);
    taken.swap(slot.path);
  }
  if (taken) webrtc_path_close(*taken);
}

namespace {

struct ReaderCtx {
  std::shared_ptr<HostDiagCell> host_diag;
  std::shared_ptr<ProbeTable> probes;
  FrameSender outgoing;
  std::shared_ptr<MediaHold> hold;
  std::shared_ptr<WebRtcSlot> webrtc;
  std::shared_ptr<std::mutex> candidates_mu;
  std::shared_ptr<std::vector<std::string>> candidates;
  async::Sender<wire::SharedBytes> signalling_out;
  async::Sender<ControlEnvelope> incoming;
  std::shared_ptr<DirectPathSlot> direct;
  std::weak_ptr<Session> session;
  WebRtcSetup webrtc_setup;
  // This side's receiver of punch signals; none when the session punches nothing.
  std::optional<async::Sender<holepunch::Signal>> punch_signals;
};

constexpr std::size_t kPendingCandidates = 32;

asio::awaitable<void> accept_webrtc_offer_task(std::string sdp, ReaderCtx ctx) {
  std::optional<Result<std::shared_ptr<WebRtcPath>>> made;
  if (ctx.webrtc_setup) made.emplace(co_await ctx.webrtc_setup(std::move(sdp), ctx.signalling_out, ctx.incoming));
  if (!made || !*made || !**made) {
    const std::string why = !made ? std::string("WebRTC path not available")
                                  : (*made ? std::string("no path") : made->error().display());
    logger()->warn("Host WebRTC offer acceptance failed (staying on vantel): {}", why);
    std::lock_guard lk(ctx.hold->mu);
    ctx.hold->until.reset();
    co_return;
  }
  std::shared_ptr<WebRtcPath> path = std::move(**made);
  std::vector<std::string> pending;
  {
    std::lock_guard lk(*ctx.candidates_mu);
    pending.swap(*ctx.candidates);
  }
  for (auto& c : pending) webrtc_add_candidate(*path, std::move(c));
  std::shared_ptr<WebRtcPath> old;
  {
    std::unique_lock lk(ctx.webrtc->mu);
    old = std::exchange(ctx.webrtc->path, std::move(path));
  }
  if (old) webrtc_path_close(*old);
}

void handle_webrtc_signal(const ControlEnvelope& env, ReaderCtx& ctx) {
  const auto& sig = env.webrtc_signal();
  switch (sig.kind()) {
    case tervin::v1::WEB_RTC_SIGNAL_KIND_OFFER: {
      {
        std::lock_guard lk(ctx.hold->mu);
        ctx.hold->until = MonoClock::now() + std::chrono::milliseconds(1800);
      }
      take_and_close_webrtc_path(*ctx.webrtc);
      {
        std::lock_guard lk(*ctx.candidates_mu);
        ctx.candidates->clear();
      }
      spawn(accept_webrtc_offer_task(sig.sdp_or_candidate(), ctx), "webrtc offer");
      break;
    }
    case tervin::v1::WEB_RTC_SIGNAL_KIND_ICE_CANDIDATE: {
      {
        std::shared_lock lk(ctx.webrtc->mu);
        if (ctx.webrtc->path) {
          webrtc_add_candidate(*ctx.webrtc->path, sig.sdp_or_candidate());
          break;
        }
      }
      std::lock_guard lk(*ctx.candidates_mu);
      if (ctx.candidates->size() < kPendingCandidates) ctx.candidates->push_back(sig.sdp_or_candidate());
      break;
    }
    case tervin::v1::WEB_RTC_SIGNAL_KIND_UPGRADE_READY: {
      std::lock_guard lk(ctx.hold->mu);
      ctx.hold->until.reset();
      break;
    }
    case tervin::v1::WEB_RTC_SIGNAL_KIND_FALLBACK_RELAY: {
      {
        std::lock_guard lk(ctx.hold->mu);
        ctx.hold->until.reset();
      }
      take_and_close_webrtc_path(*ctx.webrtc);
      break;
    }
    default:
      break;
  }
}

bool webrtc_signal_consumed(const ControlEnvelope& env) {
  if (env.payload_case() != ControlEnvelope::kWebrtcSignal) return false;
  const auto k = env.webrtc_signal().kind();
  return k == tervin::v1::WEB_RTC_SIGNAL_KIND_OFFER || k == tervin::v1::WEB_RTC_SIGNAL_KIND_ICE_CANDIDATE ||
         k == tervin::v1::WEB_RTC_SIGNAL_KIND_UPGRADE_READY || k == tervin::v1::WEB_RTC_SIGNAL_KIND_FALLBACK_RELAY;
}

asio::awaitable<void> control_reader(RecvHalf recv, ReaderCtx ctx) {
  for (;;) {
    auto env = co_await read_control_frame(recv);
    if (!env) {
      logger()->debug("control stream ended: {}", env.error().display());
      break;
    }
    if (answer_diag_probe(*env, *ctx.host_diag, *ctx.probes, ctx.outgoing)) continue;
    if (webrtc_signal_consumed(*env)) {
      handle_webrtc_signal(*env, ctx);
      continue;
    }
    if (env->payload_case() == ControlEnvelope::kHolePunchSignal) {
      // Never waits: a full or closed receiver (or none) drops the signal.
      if (ctx.punch_signals) (void)ctx.punch_signals->try_send(env->hole_punch_signal());
      continue;
    }
    if (!co_await ctx.incoming.send(std::move(*env))) break;
  }
  take_and_close_direct_path(*ctx.direct);
  take_and_close_webrtc_path(*ctx.webrtc);
  // A session without its control reader can no longer hear its peer: end it
  // so that the owner sees the end instead of a session that looks connected.
  if (auto s = ctx.session.lock()) close_session(*s);
  // The session has ended: refuse further messages at once.
  ctx.outgoing.outbox()->close_receiver();
}

asio::awaitable<void> accept_uni_streams(ConnectionBackend conn, async::Sender<IncomingVideoFrame> video,
                                         async::Sender<IncomingAudioFrame> audio,
                                         async::Sender<ControlEnvelope> control, std::filesystem::path data_dir) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) {
      logger()->debug("accept error: {}", s.error().display());
      co_return;
    }
    // Every stream is read on the loop; a file blob's disk work runs on
    // the runtime.
    spawn_on_loop(conn, dispatch_uni_stream(std::move(*s), video, audio, control, data_dir, false), "uni stream");
  }
}

asio::awaitable<void> signalling_forwarder(async::Receiver<wire::SharedBytes> rx, FrameSender out) {
  for (;;) {
    auto f = co_await rx.recv();
    if (!f) co_return;
    OutgoingFrame frame{std::move(*f), kRouteMainOnly};
    if (!co_await out.send(std::move(frame))) co_return;
  }
}

}  // namespace

asio::awaitable<void> session_outbound_pump(SendHalf control_send, PumpCtx ctx) {
  std::minstd_rand rng(std::random_device{}());
  bool write_failed = false;
  if (ctx.stream_cell) {
    std::lock_guard lk(ctx.stream_cell->mu);
    ctx.stream_cell->stream = &control_send;
  }
  for (;;) {
    auto item = co_await ctx.box->next(rng);
    OutgoingFrame f;
    if (auto* env = std::get_if<ControlEnvelope>(&item)) {
      auto enc = wire::encode_length_prefixed(*env);
      if (!enc) continue;  // too large to frame: dropped
      f = OutgoingFrame{std::move(*enc), kRouteAny};
    } else if (auto* fr = std::get_if<OutgoingFrame>(&item)) {
      f = std::move(*fr);
    } else {
      break;
    }
    const FramePath path = route_outgoing_frame(
        f.route, f.frame.size(),
        [&] {
          std::shared_lock lk(ctx.direct->mu);
          return ctx.direct->path && send_on_direct_path(*ctx.direct->path, f.frame);
        },
        [&] {
          std::shared_lock lk(ctx.webrtc->mu);
          return ctx.webrtc->path &&
                 ctx.webrtc->path->offer_control(wire::SharedBytes::copy_of(f.frame.span().subspan(4)));
        });
    if (path != FramePath::Main) continue;
    if (auto r = co_await write_stream_chunk(control_send, f.frame.span()); !r) {
      write_failed = true;
      break;
    }
  }
  ctx.box->close_receiver();
  if (ctx.stream_cell) {
    // Waits out a caller still writing past the pump.
    std::lock_guard lk(ctx.stream_cell->mu);
    ctx.stream_cell->stream = nullptr;
  }
  // A pump that can no longer write leaves the session deaf on its sending
  // side; end the session so the owner notices.
  if (write_failed) {
    if (auto s = ctx.session.lock()) close_session(*s);
    else ctx.connection.close(0, "session closed");
  }
}

}  // namespace detail

using detail::logger;
using detail::spawn;

HostDiagState default_host_diag_state() {
  HostDiagState st;
  st.host_has_ipv6 = wan::detect_local_proxy().has_ipv6;
  return st;
}

Session::Session(std::string os, std::string name, ConnectionBackend conn, bool client, bool web, FrameSender out)
    : peer_os(std::move(os)),
      peer_device_name(std::move(name)),
      connection(std::move(conn)),
      is_client(client),
      peer_is_web(web),
      direct_path(std::make_shared<DirectPathSlot>()),
      webrtc_path(std::make_shared<WebRtcSlot>()),
      outgoing_frames(std::move(out)),
      control_queue(outgoing_frames.outbox()),
      video_out(std::make_shared<MediaQueue>(kVideoQueueCapacity)),
      audio_out(std::make_shared<MediaQueue>(kAudioQueueCapacity)),
      pacing(std::make_shared<LockedPacing>()),
      host_diag(std::make_shared<HostDiagCell>()),
      probe_table(std::make_shared<ProbeTable>()),
      media_hold_until(std::make_shared<MediaHold>()) {}

Session::~Session() {
  video_out->close();
  audio_out->close();
}

struct SessionAccess {
  static SessionPtr make(std::string os, std::string name, ConnectionBackend conn, bool client, bool web,
                         FrameSender out) {
    return SessionPtr(new Session(std::move(os), std::move(name), std::move(conn), client, web, std::move(out)));
  }
  static void set_sinks(Session& s, const async::Sender<ControlEnvelope>& c,
                        const async::Sender<IncomingVideoFrame>& v, const async::Sender<IncomingAudioFrame>& a,
                        std::filesystem::path dir) {
    s.incoming_control_ = c.downgrade();
    s.incoming_video_ = v.downgrade();
    s.incoming_audio_ = a.downgrade();
    s.data_dir_ = std::move(dir);
  }
  static std::optional<DirectPathSinks> sinks(Session& s) {
    auto c = s.incoming_control_ ? s.incoming_control_->upgrade() : std::nullopt;
    auto v = s.incoming_video_ ? s.incoming_video_->upgrade() : std::nullopt;
    auto a = s.incoming_audio_ ? s.incoming_audio_->upgrade() : std::nullopt;
    if (!c || !v || !a) return std::nullopt;
    return DirectPathSinks{std::move(*c), std::move(*v), std::move(*a), s.outgoing_frames,
                           s.host_diag,   s.probe_table, s.data_dir_};
  }
  static std::shared_ptr<Session::DeferredAudio> deferred(Session& s) { return s.deferred_audio_; }
};

StartedSession start_session(ConnectionBackend connection, SendHalf control_send, RecvHalf control_recv,
                             bool peer_is_web, std::string peer_os, std::string peer_device_name,
                             bool host_identity_present, bool is_client, SessionConfig config) {
  (void)host_identity_present;
  auto [control_tx, control_rx] = async::make_channel<ControlEnvelope>(kIncomingControlCapacity);
  auto [video_tx, video_rx] = async::make_channel<IncomingVideoFrame>(kIncomingVideoCapacity);
  auto [audio_tx, audio_rx] = async::make_channel<IncomingAudioFrame>(kIncomingAudioCapacity);
  auto box = std::make_shared<Outbox>();
  FrameSender outgoing(box);

  SessionPtr s = SessionAccess::make(std::move(peer_os), std::move(peer_device_name), connection, is_client,
                                     peer_is_web, outgoing);
  const std::filesystem::path data_dir = detail::effective_data_dir(config.data_dir);
  SessionAccess::set_sinks(*s, control_tx, video_tx, audio_tx, data_dir);
  if (peer_is_web) s->media_hold_until->until = MonoClock::now() + std::chrono::milliseconds(1600);
  s->host_diag->state = default_host_diag_state();

  auto [sig_tx, sig_rx] = async::make_channel<wire::SharedBytes>(kSignallingCapacity);
  spawn(detail::signalling_forwarder(std::move(sig_rx), outgoing), "signalling forwarder");

  // The tasks that move data between the connection and the session's
  // queues run on the connection's loop: a message crosses no other thread.
  detail::spawn_on_loop(connection,
                        detail::session_outbound_pump(std::move(control_send),
                                                      detail::PumpCtx{box, s->direct_path, s->webrtc_path, s, connection,
                                                                      s->control_stream}),
                        "outbound pump");
  detail::spawn_on_loop(connection, detail::video_send_task(detail::VideoTaskCtx{connection, s->video_out, s->pacing, s->direct_path,
                                                     peer_is_web, control_tx.downgrade(), s->webrtc_path,
                                                     s->media_hold_until}),
                        "video send");
  detail::spawn_on_loop(connection,
                        detail::audio_send_task(detail::AudioTaskCtx{connection, s->audio_out, s->direct_path,
                                                                     s->webrtc_path, s->media_hold_until}),
                        "audio send");

  detail::ReaderCtx rctx{s->host_diag,
                         s->probe_table,
                         outgoing,
                         s->media_hold_until,
                         s->webrtc_path,
                         std::make_shared<std::mutex>(),
                         std::make_shared<std::vector<std::string>>(),
                         sig_tx,
                         control_tx,
                         s->direct_path,
                         s,
                         std::move(config.webrtc_setup),
                         std::nullopt};
  rctx.punch_signals =
      holepunch::start_session_punch(connection, is_client, peer_is_web, config.punch_identity,
                                     holepunch::PunchSessionHandles{sig_tx, s->direct_path,
                                                                    DirectPathSinks{control_tx, video_tx, audio_tx,
                                                                                    outgoing, s->host_diag,
                                                                                    s->probe_table, data_dir}})
          .signals;
  detail::spawn_on_loop(connection, detail::control_reader(std::move(control_recv), std::move(rctx)), "control reader");
  detail::spawn_on_loop(connection, detail::accept_uni_streams(connection, video_tx, audio_tx, control_tx, data_dir),
                        "stream acceptor");

  return StartedSession{std::move(s), std::move(control_rx), std::move(video_rx), std::move(audio_rx)};
}

namespace {

enum class InlineSend { Sent, NotTaken };

// A message handed over while the pump is idle and the session has only its
// main path goes out from the caller's thread at once: no wake-up of the
// pump on the loop, no hop before the packet leaves. Anything the pump would
// handle differently (a side path to route over, a full send window, an
// error to end the session with) is left to the pump, in order.
InlineSend send_control_inline(Session& s, ControlEnvelope& env) {
  {
    std::shared_lock dl(s.direct_path->mu);
    if (s.direct_path->path) return InlineSend::NotTaken;
  }
  {
    std::shared_lock wl(s.webrtc_path->mu);
    if (s.webrtc_path->path) return InlineSend::NotTaken;
  }
  if (!s.control_queue->try_claim_inline()) return InlineSend::NotTaken;
  auto enc = wire::encode_length_prefixed(env);
  if (!enc) {
    s.control_queue->release_inline();  // too large to frame: dropped, as by the pump
    return InlineSend::Sent;
  }
  bool sent = false;
  {
    std::lock_guard lk(s.control_stream->mu);
    if (s.control_stream->stream) {
      auto r = s.control_stream->stream->try_write(enc->span());
      sent = r && *r;
    }
  }
  if (sent) {
    s.control_queue->release_inline();
  } else {
    s.control_queue->release_inline(std::move(env));
  }
  return InlineSend::Sent;
}

}  // namespace

bool enqueue_control_message(Session& s, ControlEnvelope env) {
  if (send_control_inline(s, env) == InlineSend::Sent) return true;
  switch (s.control_queue->enqueue_control(std::move(env))) {
    case EnqueueResult::Queued:
      return true;
    case EnqueueResult::Closed:
      return false;
    case EnqueueResult::Backlog:
      logger()->warn("control backlog exhausted, ending stalled session");
      close_session(s);
      return false;
  }
  return false;
}

Result<void> send_keyframe_request(Session& s) {
  auto enc = wire::encode_length_prefixed(detail::keyframe_request_envelope(0));
  if (!enc) return std::move(enc).error();
  if (s.outgoing_frames.try_send(OutgoingFrame{std::move(*enc), kRouteMainOnly}) != FrameSend::Sent)
    return CoreError::protocol("control send queue full or closed");
  return ok();
}

void close_session(Session& s) {
  reset_video_pacing(s, 0);
  s.control_queue->clear_control();
  detail::take_and_close_direct_path(*s.direct_path);
  detail::take_and_close_webrtc_path(*s.webrtc_path);
  s.connection.close(0, "session closed");
}

bool session_timed_out(const Session& s) {
  const auto r = s.connection.close_reason();
  return r && r->timed_out();
}

namespace {

RouteReport p2p_route_label(const vantel::Connection& c) {
  const auto report = c.paths();
  wan::PathSnapshot snap;
  for (const auto& p : report.paths) snap.paths.push_back(p.path);
  snap.selected = report.selected;
  return peer_to_peer_route_label(snap, wan::active_path_info(c), [&](std::uint64_t id) {
    for (const auto& p : report.paths) {
      if (p.path.id == id) return std::pair<std::uint64_t, std::uint64_t>{p.packets_sent, p.packets_lost};
    }
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  });
}

}  // namespace

ActivePathInfo connection_route_info(const ConnectionBackend& c) {
  if (auto* p = c.peer_connection()) return wan::active_path_info(*p);
  ActivePathInfo info;
  const auto remote = c.remote_address();
  info.remote = wan::socket_addr_text(remote);
  info.kind = ip_path_kind(remote.address());
  info.rtt_ms = rtt_ms_of(c.rtt());
  return info;
}

ActivePathInfo session_route_info(Session& s) {
  {
    std::shared_lock lk(s.direct_path->mu);
    if (s.direct_path->path) {
      if (auto r = direct_path_addr(*s.direct_path->path)) return *r;
    }
  }
  {
    std::shared_lock lk(s.webrtc_path->mu);
    if (s.webrtc_path->path) {
      if (auto r = webrtc_path_route(*s.webrtc_path->path)) return *r;
    }
  }
  return connection_route_info(s.connection);
}

RouteReport route_label(Session& s) {
  {
    std::shared_lock lk(s.direct_path->mu);
    if (s.direct_path->path) {
      if (auto r = direct_path_label(*s.direct_path->path)) return *r;
    }
  }
  {
    std::shared_lock lk(s.webrtc_path->mu);
    if (s.webrtc_path->path) {
      if (auto r = webrtc_path_route(*s.webrtc_path->path)) {
        RouteReport rep;
        rep.is_ipv6 = r->remote.starts_with("[") || std::count(r->remote.begin(), r->remote.end(), ':') > 1;
        rep.route = std::move(*r);
        rep.label = kWebRtcLabel;
        return rep;
      }
    }
  }
  if (auto* p = s.connection.peer_connection()) return p2p_route_label(*p);
  RouteReport rep;
  rep.route = connection_route_info(s.connection);
  const auto remote = s.connection.remote_address().address();
  rep.is_ipv6 = remote.is_v6();
  rep.label = plain_quic_label(rep.route.kind, rep.is_ipv6);
  const auto st = s.connection.stats();
  rep.packets_sent = st.packets_sent;
  rep.packets_lost = st.packets_lost;
  return rep;
}

void host_diag_state_update(Session& s, HostDiagState state) {
  std::unique_lock lk(s.host_diag->mu);
  s.host_diag->state = std::move(state);
}

void install_direct_path(Session& s, DirectPath path) { install_direct_path(*s.direct_path, std::move(path)); }

void install_direct_path(DirectPathSlot& slot, DirectPath path) {
  std::optional<DirectPath> old;
  {
    std::unique_lock lk(slot.mu);
    old = std::exchange(slot.path, std::move(path));
  }
  if (old) close_direct_path(*old);
}

std::optional<DirectPathSinks> direct_path_sinks(Session& s) { return SessionAccess::sinks(s); }

bool send_video_frame(Session& s, VideoFrame frame) {
  std::lock_guard lk(s.pacing->mu);
  auto& q = *s.video_out;
  return pacing_admit_video(s.pacing->state, std::move(frame), MonoClock::now(),
                            [&q](const SharedBytes& f) { return q.try_push(f); });
}

Result<void> send_audio_frame(Session& s, AudioFrame frame) {
  auto built = build_audio_frame(frame);
  if (!built) return std::move(built).error();
  if (s.audio_out->try_push(std::make_shared<const Bytes>(std::move(*built))) != OfferResult::Accepted)
    return CoreError::protocol("audio send queue full or closed");
  return ok();
}

namespace {

asio::awaitable<void> drain_deferred_audio(std::shared_ptr<MediaQueue> q,
                                           std::shared_ptr<Session::DeferredAudio> d) {
  for (;;) {
    SharedBytes f;
    {
      std::lock_guard lk(d->mu);
      if (d->frames.empty()) {
        d->draining = false;
        co_return;
      }
      f = std::move(d->frames.front());
      d->frames.pop_front();
    }
    if (!co_await q->push_wait(std::move(f))) {
      std::lock_guard lk(d->mu);
      d->frames.clear();
      d->draining = false;
      co_return;
    }
  }
}

}  // namespace

Result<void> send_audio_frame_deferred(const SessionPtr& s, AudioFrame&& frame) {
  auto built = build_audio_frame(frame);
  if (!built) return std::move(built).error();
  if (s->connection.close_reason()) return CoreError::protocol("audio send queue full or closed");
  auto d = SessionAccess::deferred(*s);
  bool start = false;
  {
    std::lock_guard lk(d->mu);
    // Audio is perishable: under sustained congestion the oldest retries go.
    if (d->frames.size() >= kAudioQueueCapacity) d->frames.pop_front();
    d->frames.push_back(std::make_shared<const Bytes>(std::move(*built)));
    if (!d->draining) start = d->draining = true;
  }
  if (start) spawn(drain_deferred_audio(s->audio_out, d), "deferred audio");
  return ok();
}

std::size_t deferred_audio_pending(Session& s) {
  auto d = SessionAccess::deferred(s);
  std::lock_guard lk(d->mu);
  return d->frames.size();
}

std::pair<bool, std::uint32_t> video_encode_budget(Session& s, std::uint32_t window_id) {
  std::lock_guard lk(s.pacing->mu);
  return pacing_encode_budget(s.pacing->state, window_id, s.video_out->size(), MonoClock::now());
}

bool admit_congestion_hint(Session& s, std::uint32_t window_id) {
  std::lock_guard lk(s.pacing->mu);
  return pacing_admit_congestion_hint(s.pacing->state, window_id, MonoClock::now());
}

void reset_video_pacing(Session& s, std::uint32_t window_id) {
  std::lock_guard lk(s.pacing->mu);
  pacing_reset(s.pacing->state, window_id);
}

PathSample path_sample(const quic::Connection& c) {
  PathSample p;
  const auto st = c.stats();
  p.rate_cap_state = 0;
  p.path_kind = 0;
  p.connection_id = c.stable_id();
  p.bytes_sent = st.bytes_sent;
  p.bytes_lost = st.bytes_lost_estimate;
  return p;
}

PathSample path_sample(const ConnectionBackend& c) { return path_sample(c.quic_connection()); }

}  // namespace tervin::transport
