#include "transport/backend.h"

#include <cassert>
#include <cstdlib>
#include <memory>

#include "wire/codec.h"

namespace tervin::transport {

const quic::Connection& ConnectionBackend::quic_connection() const {
  if (auto* p = std::get_if<vantel::Connection>(&conn_)) return p->quic();
  return std::get<quic::Connection>(conn_);
}

asio::awaitable<Result<quic::BiStream>> ConnectionBackend::open_bi() const {
  co_return co_await q().open_bi();
}

asio::awaitable<Result<quic::BiStream>> ConnectionBackend::accept_bi() const {
  co_return co_await q().accept_bi();
}

asio::awaitable<Result<SendHalf>> ConnectionBackend::open_uni() const {
  co_return co_await q().open_uni();
}

asio::awaitable<Result<RecvHalf>> ConnectionBackend::accept_uni() const {
  co_return co_await q().accept_uni();
}

void ConnectionBackend::close(std::uint64_t code, std::string_view reason) const {
  q().close(code, reason);
}

std::optional<quic::CloseReason> ConnectionBackend::close_reason() const {
  return q().close_reason();
}

asio::awaitable<quic::CloseReason> ConnectionBackend::closed() const {
  co_return co_await q().closed();
}

asio::ip::udp::endpoint ConnectionBackend::remote_address() const {
  if (auto* p = std::get_if<vantel::Connection>(&conn_)) {
    auto t = p->selected_transport();
    if (auto* ip = std::get_if<asio::ip::udp::endpoint>(&t.addr)) return *ip;
    return {};
  }
  return q().remote_address();
}

std::chrono::nanoseconds ConnectionBackend::rtt() const { return q().rtt(); }

BackendStats ConnectionBackend::stats() const {
  if (auto* p = std::get_if<vantel::Connection>(&conn_)) {
    // The selected path's counters.
    auto r = p->paths();
    for (auto& path : r.paths) {
      if (r.selected == path.path.id) {
        return BackendStats{path.packets_sent, path.packets_lost, path.bytes_sent, path.bytes_lost};
      }
    }
  }
  const auto s = q().stats();
  return BackendStats{s.packets_sent, s.packets_lost, s.bytes_sent, s.bytes_lost_estimate};
}

std::uint64_t ConnectionBackend::connection_id() const { return q().stable_id(); }

std::optional<ExportedKey> ConnectionBackend::export_key(std::string_view label) const {
  auto r = q().export_keying_material(label, kAuthExporterLen);
  if (!r || r->size() != kAuthExporterLen) return std::nullopt;
  ExportedKey k{};
  std::copy(r->begin(), r->end(), k.begin());
  return k;
}

const ConnectionBackend& CloseOnDrop::get() const {
  if (!conn_) {
    assert(false && "CloseOnDrop backend taken");
    std::abort();
  }
  return *conn_;
}

ConnectionBackend CloseOnDrop::take() {
  if (!conn_) {
    assert(false && "CloseOnDrop backend taken");
    std::abort();
  }
  return *std::exchange(conn_, std::nullopt);
}

asio::awaitable<Result<void>> read_stream_chunk(RecvHalf& s, std::span<std::uint8_t> out) {
  co_return co_await s.read_exact(out);
}

asio::awaitable<Result<void>> write_stream_chunk(SendHalf& s, std::span<const std::uint8_t> bytes) {
  co_return co_await s.write_all(bytes);
}

asio::awaitable<Result<SendHalf>> open_uni_stream(const ConnectionBackend& c) { co_return co_await c.open_uni(); }

asio::awaitable<Result<tervin::v1::ControlEnvelope>> read_control_frame(RecvHalf& s) {
  std::array<std::uint8_t, wire::kFramePrefixLen> prefix{};
  if (auto r = co_await read_stream_chunk(s, prefix); !r) co_return std::move(r).error();
  auto len = wire::frame_body_length(prefix);
  if (!len) co_return std::move(len).error();
  std::vector<std::uint8_t> body(*len);
  if (*len != 0) {
    if (auto r = co_await read_stream_chunk(s, body); !r) co_return std::move(r).error();
  }
  co_return wire::decode_control_envelope(body);
}

}  // namespace tervin::transport
