// The media tasks of a session: the readers of incoming video and audio
// streams, the per-stream dispatcher, and the video and audio send tasks that
// carry queued frames over the direct path or the main connection.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <set>

#include "transport/media_batch.h"
#include "transport/session_internal.h"

namespace tervin::transport {

using namespace asio::experimental::awaitable_operators;
using detail::logger;

asio::awaitable<void> receive_video_frames(RecvHalf stream, async::Sender<IncomingVideoFrame> out) {
  std::array<std::uint8_t, kVideoHeaderLen> hdr{};
  for (;;) {
    if (!co_await read_stream_chunk(stream, hdr)) co_return;
    auto h = parse_video_header(hdr);
    if (!h) {
      logger()->warn("corrupt video frame header: {}", h.error().display());
      co_return;
    }
    IncomingVideoFrame f{*h, Bytes(h->length)};
    if (h->length != 0 && !co_await read_stream_chunk(stream, f.payload)) co_return;
    if (!co_await out.send(std::move(f))) co_return;
  }
}

asio::awaitable<void> receive_audio_frames(RecvHalf stream, async::Sender<IncomingAudioFrame> out) {
  std::array<std::uint8_t, kAudioHeaderLen> hdr{};
  for (;;) {
    if (!co_await read_stream_chunk(stream, hdr)) co_return;
    auto h = parse_audio_header(hdr);
    if (!h) {
      logger()->warn("corrupt audio frame header: {}", h.error().display());
      co_return;
    }
    IncomingAudioFrame f{*h, Bytes(h->length)};
    if (h->length != 0 && !co_await read_stream_chunk(stream, f.payload)) co_return;
    if (!co_await out.send(std::move(f))) co_return;
  }
}

namespace detail {

asio::awaitable<void> dispatch_uni_stream(RecvHalf stream, async::Sender<IncomingVideoFrame> video,
                                          async::Sender<IncomingAudioFrame> audio,
                                          async::Sender<ControlEnvelope> control, std::filesystem::path data_dir,
                                          bool direct) {
  std::array<std::uint8_t, 1> type{};
  if (!co_await read_stream_chunk(stream, type)) co_return;
  switch (type[0]) {
    case 1:
      co_await receive_video_frames(std::move(stream), std::move(video));
      break;
    case 2:
      co_await receive_audio_frames(std::move(stream), std::move(audio));
      break;
    case 3:
      // Reads on the loop; its file work runs on the shared runtime.
      co_await receive_file_blob(std::move(stream), std::move(control), std::move(data_dir));
      break;
    default:
      if (direct) {
        log::get("tervin_core::holepunch")->warn("direct quic unknown uni stream tag: {}", type[0]);
      } else {
        logger()->warn("{}", CoreError::protocol("unknown stream type: " + std::to_string(type[0])).display());
      }
      break;  // dropping the stream stops it
  }
}

namespace {

constexpr auto kKeyframeRequestGap = std::chrono::milliseconds(350);

// The route of a media batch: the live direct path, else the main connection.
struct MediaRoute {
  std::optional<DirectPath> direct;
  bool is_direct() const { return direct.has_value(); }
  bool same_as(const MediaRoute& o) const {
    if (is_direct() != o.is_direct()) return false;
    return !is_direct() || direct->connection == o.direct->connection;
  }
};

MediaRoute current_route(DirectPathSlot& slot) { return MediaRoute{live_direct_path(slot)}; }

asio::awaitable<Result<SendHalf>> open_on_route(const MediaRoute& r, const ConnectionBackend& main) {
  if (r.is_direct()) {
    quic::Connection c = r.direct->connection;
    co_return co_await c.open_uni();
  }
  co_return co_await open_uni_stream(main);
}

std::chrono::steady_clock::duration hold_remaining(MediaHold& h, MonoTime now) {
  std::lock_guard lk(h.mu);
  if (!h.until || *h.until <= now) return std::chrono::steady_clock::duration::zero();
  return *h.until - now;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Writes one frame on the window's stream, opening it (tag byte 1) when the
// window has none.
asio::awaitable<Result<void>> write_video_frame(std::map<std::uint32_t, SendHalf>& streams, std::uint32_t w,
                                                const MediaRoute& route, const ConnectionBackend& main,
                                                const SharedBytes& frame) {
  auto it = streams.find(w);
  if (it == streams.end()) {
    auto s = co_await open_on_route(route, main);
    if (!s) co_return std::move(s).error();
    static constexpr std::uint8_t kTag[1] = {1};
    if (auto r = co_await write_stream_chunk(*s, kTag); !r) co_return r;
    it = streams.emplace(w, std::move(*s)).first;
  }
  co_return co_await write_stream_chunk(it->second, *frame);
}

}  // namespace

asio::awaitable<void> video_send_task(VideoTaskCtx ctx) {
  std::map<std::uint32_t, SendHalf> streams;
  std::map<std::uint32_t, MonoTime> request_times;
  std::set<std::uint32_t> needs_keyframe;
  MediaRoute current;
  MonoTime next_sample = MonoClock::now();
  auto request_keyframe = [&](std::uint32_t w, bool throttled) {
    const MonoTime now = MonoClock::now();
    if (throttled) {
      auto it = request_times.find(w);
      if (it != request_times.end() && now - it->second < kKeyframeRequestGap) return;
    }
    auto tx = ctx.keyframe_sender.upgrade();
    if (!tx) return;
    if (tx->try_send(keyframe_request_envelope(w)) == async::TrySend::Sent && throttled) request_times[w] = now;
  };
  auto reset_stream = [&](std::uint32_t w) {
    auto it = streams.find(w);
    if (it == streams.end()) return;
    it->second.reset(0);
    streams.erase(it);
  };

  for (;;) {
    auto first = co_await ctx.video_out->pop();
    if (!first) break;
    std::vector<SharedBytes> batch;
    batch.reserve(16);
    batch.push_back(std::move(*first));
    std::set<std::uint32_t> wanted;
    {
      std::lock_guard lk(ctx.pacing->mu);
      pacing_begin_batch(ctx.pacing->state, MonoClock::now());
      while (batch.size() <= kVideoQueueCapacity) {
        auto f = ctx.video_out->try_pop();
        if (!f) break;
        batch.push_back(std::move(*f));
      }
      for (auto& f : pacing_take_stashed(ctx.pacing->state)) batch.push_back(std::move(f));
      wanted.swap(ctx.pacing->state.keyframe_wanted);
    }
    // Windows that lost a frame at admission: ask the local encoder for a keyframe.
    for (std::uint32_t w : wanted) request_keyframe(w, true);

    const std::vector<bool> superseded = superseded_video_frames(batch);
    std::set<std::uint32_t> restart;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      VideoFrameKey key;
      if (!read_video_key(*batch[i], key)) continue;
      const std::uint32_t w = key.window_id;
      if (superseded[i]) {
        restart.insert(w);
        continue;
      }
      MediaRoute route = current_route(*ctx.direct);
      MonoTime now = MonoClock::now();
      if (!ctx.peer_is_web && (now >= next_sample || !route.same_as(current))) {
        next_sample = now + std::chrono::seconds(1);
        const PathSample sample =
            route.is_direct() ? path_sample(route.direct->connection) : path_sample(ctx.connection);
        if (!sample.none()) {
          std::lock_guard lk(ctx.pacing->mu);
          pacing_update(ctx.pacing->state, now, sample);
        }
      }
      if (!route.same_as(current)) {
        for (auto& [sw, s] : streams) {
          s.reset(0);
          needs_keyframe.insert(sw);
        }
        streams.clear();
        current = route;
        request_keyframe(0, false);
      }
      if (key.keyframe) needs_keyframe.erase(w);
      else if (needs_keyframe.count(w) != 0) continue;

      if (!route.is_direct()) {
        {
          std::shared_lock lk(ctx.webrtc->mu);
          if (ctx.webrtc->path && ctx.webrtc->path->offer_media(1, batch[i])) continue;
        }
        const auto remaining = hold_remaining(*ctx.hold, now);
        if (remaining != std::chrono::steady_clock::duration::zero()) {
          if (!key.keyframe) continue;
          co_await sleep_for(std::min<std::chrono::steady_clock::duration>(remaining, std::chrono::milliseconds(120)));
          {
            std::shared_lock lk(ctx.webrtc->mu);
            if (ctx.webrtc->path && ctx.webrtc->path->offer_media(1, batch[i])) continue;
          }
          if (hold_remaining(*ctx.hold, MonoClock::now()) != std::chrono::steady_clock::duration::zero()) continue;
        }
      }

      if (key.keyframe) {
        std::lock_guard lk(ctx.pacing->mu);
        if (ctx.pacing->state.new_stream.erase(w) != 0) restart.insert(w);
      }
      if (restart.erase(w) != 0) reset_stream(w);

      asio::steady_timer limit(co_await asio::this_coro::executor,
                               key.keyframe ? std::chrono::milliseconds(200) : std::chrono::milliseconds(450));
      auto outcome = co_await (write_video_frame(streams, w, route, ctx.connection, batch[i]) ||
                               limit.async_wait(asio::use_awaitable));
      bool timed_out = outcome.index() == 1;
      if (!timed_out && std::get<0>(outcome).has_value()) continue;

      // Lost: this window's decoder needs a fresh start.
      if (route.is_direct() && !(timed_out && !key.keyframe)) close_direct_path(*route.direct);
      reset_stream(w);
      needs_keyframe.insert(w);
      {
        std::lock_guard lk(ctx.pacing->mu);
        if (ctx.pacing->state.stashed_keyframes.count(w) == 0) ctx.pacing->state.awaiting_keyframe.insert(w);
        ctx.pacing->state.new_stream.insert(w);
      }
      request_keyframe(w, true);
    }
    {
      std::lock_guard lk(ctx.pacing->mu);
      ctx.pacing->state.batch_since.reset();
    }
  }
  for (auto& [w, s] : streams) s.reset(0);
}

asio::awaitable<void> audio_send_task(AudioTaskCtx ctx) {
  std::optional<SendHalf> stream;
  MediaRoute stream_route;
  auto drop_stream = [&](bool reset) {
    if (stream && reset) stream->reset(0);
    stream.reset();
  };
  for (;;) {
    auto first = co_await ctx.audio_out->pop();
    if (!first) break;
    std::vector<SharedBytes> batch;
    batch.reserve(16);
    batch.push_back(std::move(*first));
    while (auto f = ctx.audio_out->try_pop()) batch.push_back(std::move(*f));
    if (trim_audio_backlog(batch)) drop_stream(true);

    MediaRoute route = current_route(*ctx.direct);
    if (!route.same_as(stream_route)) {
      drop_stream(true);
      stream_route = route;
    }
    for (auto& frame : batch) {
      if (!stream_route.is_direct()) {
        {
          std::shared_lock lk(ctx.webrtc->mu);
          if (ctx.webrtc->path && ctx.webrtc->path->offer_media(2, frame)) continue;
        }
        if (!audio_frame_marked(*frame) &&
            hold_remaining(*ctx.hold, MonoClock::now()) != std::chrono::steady_clock::duration::zero())
          continue;
      }
      if (!stream) {
        Result<SendHalf> s = co_await open_on_route(stream_route, ctx.connection);
        if (!s && stream_route.is_direct()) {
          close_direct_path(*stream_route.direct);
          stream_route = MediaRoute{};
          s = co_await open_uni_stream(ctx.connection);
        }
        if (!s) break;  // the rest of the batch is dropped
        static constexpr std::uint8_t kTag[1] = {2};
        if (!co_await write_stream_chunk(*s, kTag)) {
          if (stream_route.is_direct()) {
            close_direct_path(*stream_route.direct);
            stream_route = MediaRoute{};
            continue;  // this frame is lost; the next opens on the main connection
          }
          break;
        }
        stream = std::move(*s);
      }
      if (!co_await write_stream_chunk(*stream, *frame)) {
        drop_stream(false);
        if (stream_route.is_direct()) {
          close_direct_path(*stream_route.direct);
          stream_route = MediaRoute{};
        }
      }
    }
  }
  drop_stream(false);
}

}  // namespace detail
}  // namespace tervin::transport
