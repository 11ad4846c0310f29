// Reception of one file blob (stream type 3) into the inbox, with the
// FileDropAction progress messages, and the diagnosis probe responder.
// g++ 12 misreads Asio's coroutine frame allocator in this long coroutine as
// a new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "async/channel.h"
#include "async/task.h"

#include "text/utf8.h"
#include "transport/diag_payload.h"
#include "transport/file_blob.h"
#include "transport/session_internal.h"
#include "wire/codec.h"

namespace tervin::transport {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

std::string path_text(const std::filesystem::path& p) {
  return text::utf8_lossy(p.string());
}

// Removes this transfer's own part file, then the transfer directory only
// when nothing else (a file an earlier transfer completed, another running
// transfer's part file) is left in it.
void discard_transfer(const BlobPaths& p) {
  std::error_code ec;
  std::filesystem::remove(p.part_path, ec);
  std::filesystem::remove(p.dir, ec);  // fails, harmlessly, on a non-empty directory
}

// Creates the part file; refuses to follow or reuse anything already there.
std::unique_ptr<std::FILE, FileCloser> create_part_file(const std::filesystem::path& p) {
  return std::unique_ptr<std::FILE, FileCloser>(std::fopen(p.c_str(), "wbx"));
}

using PartFile = std::unique_ptr<std::FILE, FileCloser>;

// The file work of a transfer, on the shared runtime.

// The transfer directory and its part file; null when either cannot be made.
asio::awaitable<PartFile> open_part(BlobPaths paths) {
  std::error_code ec;
  PartFile file;
  // Twice: a transfer of the same id that just failed may remove the emptied
  // directory between our create and open.
  for (int attempt = 0; attempt < 2 && !file; ++attempt) {
    std::filesystem::create_directories(paths.dir, ec);
    if (ec) co_return nullptr;
    file = create_part_file(paths.part_path);
  }
  co_return file;
}

// Writes the pieces in order until the reader closes the channel, then
// closes the file; false on any write failure (the channel closes at once,
// which the reader sees as a refused piece).
asio::awaitable<bool> write_part(PartFile file, async::Receiver<BlobPiece> pieces,
                                 std::shared_ptr<std::atomic<std::uint64_t>> written) {
  for (;;) {
    auto p = co_await pieces.recv();
    if (!p) break;
    if (std::fwrite(p->data.get(), 1, p->len, file.get()) != p->len) co_return false;
    written->fetch_add(p->len, std::memory_order_relaxed);
  }
  const bool flushed = std::fflush(file.get()) == 0;
  const bool closed = std::fclose(file.release()) == 0;
  co_return flushed && closed;
}

// Moves a complete part file to its final name, else removes the transfer;
// true once the file is in place.
asio::awaitable<bool> settle_part(BlobPaths paths, bool keep) {
  if (keep) {
    std::error_code ec;
    std::filesystem::rename(paths.part_path, paths.final_path, ec);
    if (!ec) co_return true;
  }
  discard_transfer(paths);
  co_return false;
}

template <typename T>
asio::awaitable<T> on_runtime(asio::awaitable<T> work) {
  co_return co_await async::spawn(std::move(work)).join();
}

struct BlobReport {
  BlobPrefix prefix;
  std::string blob_id;
  std::uint64_t size;
};

asio::awaitable<void> send_report(const async::Sender<ControlEnvelope>& out, const BlobReport& b,
                                  std::uint32_t state, std::uint64_t received, std::string shown) {
  ControlEnvelope env;
  env.set_seq(0);
  auto* fd = env.mutable_file_drop();
  fd->set_window_id(b.prefix.window_id);
  fd->set_x(b.prefix.x);
  fd->set_y(b.prefix.y);
  fd->set_blob_id(b.blob_id);
  fd->set_filename(std::move(shown));
  fd->set_total_bytes(b.size);
  fd->set_received_bytes(received);
  fd->set_state(state);
  // A closed channel drops the message; the file is still stored.
  (void)co_await out.send(std::move(env));
}

asio::awaitable<void> probe_answer_task(FrameSender tx, wire::SharedBytes frame) {
  // Named, not a temporary inside co_await: g++ 12 may destroy such a temporary twice.
  OutgoingFrame f{std::move(frame), kRouteDirectOrMain};
  (void)co_await tx.send(std::move(f));
}

}  // namespace

asio::awaitable<void> receive_file_blob(RecvHalf stream, async::Sender<ControlEnvelope> out,
                                        std::filesystem::path data_dir) {
  std::array<std::uint8_t, kBlobPrefixLen> prefix{};
  if (!co_await read_stream_chunk(stream, prefix)) co_return;
  const BlobPrefix bp = parse_blob_prefix(prefix);
  std::vector<std::uint8_t> id_bytes(bp.id_len);
  if (bp.id_len != 0 && !co_await read_stream_chunk(stream, id_bytes)) co_return;
  std::array<std::uint8_t, 2> name_len{};
  if (!co_await read_stream_chunk(stream, name_len)) co_return;
  std::vector<std::uint8_t> name_bytes(get_u16(name_len.data()));
  if (!name_bytes.empty() && !co_await read_stream_chunk(stream, name_bytes)) co_return;
  std::array<std::uint8_t, 8> size_bytes{};
  if (!co_await read_stream_chunk(stream, size_bytes)) co_return;
  const std::uint64_t size = get_u64(size_bytes.data());
  if (size > kMaxBlobSize) {
    detail::logger()->warn("incoming blob exceeds 512 MiB limit: {}", size);
    co_return;
  }

  const auto as_text = [](const std::vector<std::uint8_t>& b) {
    return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  const std::string blob_id = as_text(id_bytes);
  const std::string filename = as_text(name_bytes);
  const std::string safe_id = blob_safe_id(blob_id);
  const std::string name = blob_safe_name(filename);
  const BlobPaths paths = blob_paths(data_dir, safe_id, name, next_blob_transfer_token());

  PartFile file = co_await on_runtime(open_part(paths));
  if (!file) co_return;

  const BlobReport base{bp, blob_id, size};
  auto report = [&](std::uint32_t state, std::uint64_t received, const std::string& shown) {
    return send_report(out, base, state, received, shown);
  };
  auto cancelled = [&] { return blob_transfer_cancelled(blob_id) || blob_transfer_cancelled(safe_id); };

  co_await report(kBlobStarted, 0, name);
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool aborted = false;
  bool stored = false;
  {
    auto channel = async::make_channel<BlobPiece>(kBlobPiecesAhead);
    async::Sender<BlobPiece> to_disk = std::move(channel.first);
    auto writer = async::spawn(write_part(std::move(file), std::move(channel.second), written));
    std::uint64_t remaining = size;
    auto last_report = MonoClock::now();
    while (remaining != 0) {
      if (cancelled()) {
        stream.stop(0);
        aborted = true;
        break;
      }
      // A piece takes what the stream holds, up to its size: large pieces
      // under load, and no waiting for more while the peer is slow.
      const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(kBlobPieceSize, remaining));
      BlobPiece piece = BlobPiece::make(cap);
      while (piece.len < cap) {
        const std::size_t want = cap - piece.len;
        auto got = co_await stream.read(std::span<std::uint8_t>(piece.data.get() + piece.len, want));
        if (!got || !*got || **got == 0) {
          aborted = true;
          break;
        }
        piece.len += **got;
        if (**got < want) break;  // the stream held no more
      }
      remaining -= piece.len;
      if (piece.len != 0 && !co_await to_disk.send(std::move(piece))) aborted = true;  // the writer failed
      if (aborted) break;
      const auto now = MonoClock::now();
      if (remaining != 0 && now - last_report >= std::chrono::milliseconds(100)) {
        co_await report(kBlobProgress, written->load(std::memory_order_relaxed), name);
        last_report = now;
      }
    }
    // Closing the channel ends the writer once it has written every piece.
    { auto done = std::move(to_disk); }
    stored = co_await writer.join();
  }

  const bool keep = stored && !aborted && !cancelled();
  const bool settled = co_await on_runtime(settle_part(paths, keep));
  if (!settled) {
    co_await report(kBlobFailed, written->load(std::memory_order_relaxed), name);
    co_return;
  }
  co_await report(kBlobComplete, size, path_text(paths.final_path));
}

bool answer_diag_probe(const ControlEnvelope& env, HostDiagCell& host_diag, ProbeTable& probes,
                       const FrameSender& outgoing) {
  if (env.payload_case() == ControlEnvelope::kDiagProbeReq) {
    const auto& req = env.diag_probe_req();
    const std::size_t n = std::min<std::size_t>(req.echo_bytes(), kRandomPayloadLen);
    HostDiagState st;
    {
      std::shared_lock lk(host_diag.mu);
      st = host_diag.state;
    }
    ControlEnvelope resp;
    resp.set_seq(env.seq());
    auto* r = resp.mutable_diag_probe_resp();
    r->set_probe_id(req.probe_id());
    r->set_client_send_us(req.client_send_us());
    r->set_host_os(st.host_os);
    r->set_host_name(st.host_name);
    r->set_active_streams(st.active_streams);
    r->set_target_fps(st.target_fps);
    r->set_dynamic_res_enabled(st.dynamic_res_enabled);
    r->set_has_screen_permission(st.has_screen_permission);
    r->set_has_input_permission(st.has_input_permission);
    r->set_downlink_payload(reinterpret_cast<const char*>(random_payload().data()), n);
    r->set_host_nat_type(st.host_nat_type);
    r->set_host_has_ipv6(st.host_has_ipv6);
    auto enc = wire::encode_length_prefixed(resp);
    if (enc) {
      // On its own task so a full outgoing channel never stalls the reader.
      detail::spawn(probe_answer_task(outgoing, std::move(*enc)), "probe answer");
    }
    return true;
  }
  if (env.payload_case() == ControlEnvelope::kDiagProbeResp) {
    std::function<void(DiagProbeResponse)> slot;
    {
      std::lock_guard lk(probes.mu);
      auto it = probes.pending.find(env.diag_probe_resp().probe_id());
      if (it != probes.pending.end()) {
        slot = std::move(it->second);
        probes.pending.erase(it);
      }
    }
    if (slot) slot(env.diag_probe_resp());
    return true;
  }
  return false;
}

}  // namespace tervin::transport
