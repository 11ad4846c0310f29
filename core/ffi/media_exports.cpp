// C ABI: file blobs, video and audio frames, the audio callback, the host
// diagnostics facts and the video encode budget of the active session.
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "async/channel.h"
#include "async/task.h"
#include "ffi/c_text.h"
#include "ffi/delivery.h"
#include "ffi/runtime_handle.h"
#include "log/log.h"
#include "transport/backend.h"
#include "transport/file_blob.h"
#include "transport/session.h"
#include "wan/local_proxy.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

constexpr std::uint64_t kMaxBlobSize = 536'870'912;

SessionRef active_session_of(RuntimeHandle& h) {
  auto g = h.active_session->lock();
  if (g.poisoned()) return nullptr;
  return *g;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The blob stream, with the event loop of the connection it belongs to.
struct BlobStream {
  transport::SendHalf stream;
  async::LoopExecutor loop;
};

asio::awaitable<Result<BlobStream>> open_blob_stream(transport::Session& s) {
  if (auto direct = transport::live_direct_path(*s.direct_path)) {
    auto on_direct = co_await direct->connection.open_uni();
    if (on_direct) co_return BlobStream{std::move(*on_direct), direct->connection.executor()};
  }
  auto opened = co_await transport::open_uni_stream(s.connection);
  if (!opened) co_return std::move(opened).error();
  co_return BlobStream{std::move(*opened), s.connection.executor()};
}

// Writes the pieces the file reader hands over, on the stream's loop, so
// that the writes never wait for the connection's lock against the loop.
// A write failure closes the channel, which stops the reader.
asio::awaitable<Result<void>> pump_blob_pieces(transport::SendHalf stream,
                                               async::Receiver<transport::BlobPiece> pieces) {
  for (;;) {
    auto p = co_await pieces.recv();
    if (!p) break;
    if (auto w = co_await transport::write_stream_chunk(stream, std::span<const std::uint8_t>(p->data.get(), p->len)); !w)
      co_return w;
  }
  (void)stream.finish();
  co_return ok();
}

asio::awaitable<Result<void>> send_file_blob(SessionRef session, std::uint32_t window_id, float x, float y,
                                             std::string blob_id, std::string filename, std::string path) {
  std::error_code ec;
  const std::filesystem::path p(path);
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) co_return CoreError::protocol("stat file failed: " + ec.message());
  if (size > kMaxBlobSize) co_return CoreError::protocol("file exceeds 512 MiB limit: " + std::to_string(size));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) co_return CoreError::protocol(std::string("open file failed: ") + std::strerror(errno));
  if (blob_id.size() > 65'535 || filename.size() > 65'535) co_return CoreError::protocol("blob header too long");

  auto opened = co_await open_blob_stream(*session);
  if (!opened) co_return std::move(opened).error();
  transport::SendHalf stream = std::move(opened->stream);

  transport::Bytes header;
  header.reserve(25 + blob_id.size() + filename.size());
  header.push_back(3);
  transport::put_u32(header, window_id);
  transport::put_u32(header, std::bit_cast<std::uint32_t>(x));
  transport::put_u32(header, std::bit_cast<std::uint32_t>(y));
  transport::put_u16(header, static_cast<std::uint16_t>(blob_id.size()));
  header.insert(header.end(), blob_id.begin(), blob_id.end());
  transport::put_u16(header, static_cast<std::uint16_t>(filename.size()));
  header.insert(header.end(), filename.begin(), filename.end());
  transport::put_u64(header, size);
  if (auto w = co_await transport::write_stream_chunk(stream, header); !w) co_return w;

  // This task reads the file ahead on the runtime; the stream's writes run
  // on its loop.
  auto channel = async::make_channel<transport::BlobPiece>(transport::kBlobPiecesAhead);
  auto writer = async::spawn_on(opened->loop, pump_blob_pieces(std::move(stream), std::move(channel.second)));
  std::optional<CoreError> read_error;
  {
    async::Sender<transport::BlobPiece> to_stream = std::move(channel.first);
    std::uint64_t remaining = size;
    while (remaining > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, transport::kBlobPieceSize));
      auto piece = transport::BlobPiece::make(want);
      piece.len = std::fread(piece.data.get(), 1, want, file.get());
      if (piece.len < want && std::ferror(file.get())) {
        read_error = CoreError::protocol(std::string("read file failed: ") + std::strerror(errno));
        break;
      }
      remaining -= piece.len;
      const bool shorter = piece.len < want;  // the receiver sees fewer bytes than declared
      if (piece.len != 0 && !co_await to_stream.send(std::move(piece))) break;  // the write failed
      if (shorter) break;
    }
  }
  auto written = co_await writer.join();
  if (read_error) co_return std::move(*read_error);
  co_return written;
}

asio::awaitable<void> send_file_blob_task(SessionRef session, std::uint32_t window_id, float x, float y,
                                          std::string blob_id, std::string filename, std::string path) {
  auto op = send_file_blob(std::move(session), window_id, x, y, std::move(blob_id), std::move(filename),
                           std::move(path));
  auto r = co_await std::move(op);
  if (!r) log::get("tervin_core::ffi")->warn("send_file_blob failed: {}", r.error().display());
}

std::string nat_label_keep(const std::string& current) {
  return current.empty() || current == "unknown" ? std::string("unknown") : current;
}

}  // namespace

extern "C" {

TERVIN_API int32_t tervin_send_file_blob(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                         const char* blob_id, const char* filename, const char* path) {
  if (!runtime || !blob_id || !filename || !path) return -1;
  auto id = utf8_arg(blob_id);
  if (!id) return -2;
  auto name = utf8_arg(filename);
  if (!name) return -3;
  auto p = utf8_arg(path);
  if (!p) return -4;
  try {
    SessionRef session = active_session_of(*runtime);
    if (!session) return -5;
    async::spawn(send_file_blob_task(std::move(session), window_id, x, y, std::string(*id), std::string(*name),
                                     std::string(*p)))
        .detach();
    return 0;
  } catch (...) {
    return -5;
  }
}

TERVIN_API int32_t tervin_cancel_file_blob(const char* blob_id) {
  if (!blob_id) return -1;
  auto id = utf8_arg(blob_id);
  if (!id) return -2;
  try {
    transport::cancel_file_blob(*id);
  } catch (...) {
  }
  return 0;
}

TERVIN_API int32_t tervin_send_video_frame(RuntimeHandle* runtime, uint8_t codec, uint8_t flags, uint32_t window_id,
                                           uint64_t timestamp, uint16_t width, uint16_t height, const uint8_t* data,
                                           size_t len) {
  if (!runtime || !data || len == 0) return -1;
  if (codec != 1 && codec != 2) return -2;
  try {
    SessionRef session = active_session_of(*runtime);
    if (!session) return -3;
    transport::VideoFrame frame;
    // Built into its wire frame within this call: one copy of the bytes.
    frame.borrowed = std::span<const std::uint8_t>(data, len);
    frame.timestamp = timestamp;
    frame.window_id = window_id;
    frame.width = width;
    frame.height = height;
    frame.flags = flags;
    frame.codec = codec;
    const bool dropped = transport::send_video_frame(*session, std::move(frame));
    if (!dropped) return 0;
    if (transport::admit_congestion_hint(*session, window_id)) {
      std::optional<EventCallbackEntry> cb;
      {
        auto g = runtime->host_event_callback->lock();
        if (!g.poisoned()) cb = *g;
      }
      if (cb && cb->fn) emit_host_json(cb->fn, cb->user_data, CongestionHintEvent{window_id});
    }
    return 1;
  } catch (...) {
    return 1;
  }
}

TERVIN_API int32_t tervin_send_audio_frame(RuntimeHandle* runtime, uint8_t codec, uint8_t param_a, uint8_t param_b,
                                           uint32_t param_c, uint64_t timestamp, const uint8_t* data, size_t len) {
  if (!runtime || !data || len == 0 || len > 65'535) return -1;
  if (codec < 1 || codec > 3) return -2;
  try {
    SessionRef session = active_session_of(*runtime);
    if (!session) return -3;
    transport::AudioFrame frame;
    frame.payload.assign(data, data + len);
    frame.timestamp = timestamp;
    frame.format_word = param_c;
    frame.format_byte_1 = param_a;
    frame.format_byte_2 = param_b;
    frame.codec = codec;
    transport::AudioFrame retry = frame;
    if (transport::send_audio_frame(*session, std::move(frame))) return 0;
    (void)transport::send_audio_frame_deferred(session, std::move(retry));
    return 0;
  } catch (...) {
    return 0;
  }
}

TERVIN_API int32_t tervin_set_audio_callback(RuntimeHandle* runtime, AudioCallback callback, void* user_data) {
  if (!runtime) return -1;
  auto g = runtime->audio_callback->lock();
  if (g.poisoned()) return -2;
  if (callback) {
    *g = AudioCallbackEntry{callback, user_data};
  } else {
    g->reset();
  }
  return 0;
}

TERVIN_API int32_t tervin_update_host_diag_state(RuntimeHandle* runtime, uint32_t active_streams, uint32_t target_fps,
                                                 uint8_t dynamic_res_enabled, uint8_t has_screen_permission,
                                                 uint8_t has_input_permission) {
  if (!runtime) return -1;
  try {
    const auto snapshot = settings_snapshot(*runtime);
    std::string current;
    {
      auto g = runtime->host_diag_state->read();
      if (!g.poisoned()) current = g->host_nat_type;
    }
    // The stored endpoint carries no pre-probe result in this build, so the
    // label is the one already known.
    transport::HostDiagState state;
    state.host_name = snapshot.device_name;
    state.host_os = "windows";
    state.host_nat_type = nat_label_keep(current);
    state.active_streams = active_streams;
    state.target_fps = target_fps == 0 ? 45 : target_fps;
    state.dynamic_res_enabled = dynamic_res_enabled != 0;
    state.has_screen_permission = has_screen_permission != 0;
    state.has_input_permission = has_input_permission != 0;
    state.host_has_ipv6 = wan::detect_local_proxy().has_ipv6;
    {
      auto g = runtime->host_diag_state->write();
      if (!g.poisoned()) *g = state;
    }
    SessionRef session = active_session_of(*runtime);
    if (session) transport::host_diag_state_update(*session, state);
    return 0;
  } catch (...) {
    return -99;
  }
}

TERVIN_API int32_t tervin_video_encode_budget(RuntimeHandle* runtime, uint32_t window_id, int32_t* out_budget) {
  if (!runtime || !out_budget) return -1;
  *out_budget = 0;
  try {
    SessionRef session = active_session_of(*runtime);
    if (!session) return -3;
    auto [answer, budget] = transport::video_encode_budget(*session, window_id);
    *out_budget = static_cast<int32_t>(budget);
    return answer ? 1 : 0;
  } catch (...) {
    return -3;
  }
}

}  // extern "C"
