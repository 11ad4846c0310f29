#include "transport/backend.h"

#include <cassert>
#include <cstdlib>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "wire/codec.h"

namespace tervin::transport {

asio::awaitable<Result<quic::BiStream>> ConnectionBackend::open_bi() const {
  co_return co_await std::get<quic::Connection>(conn_).open_bi();
}

asio::awaitable<Result<quic::BiStream>> ConnectionBackend::accept_bi() const {
  co_return co_await std::get<quic::Connection>(conn_).accept_bi();
}

asio::awaitable<Result<SendHalf>> ConnectionBackend::open_uni() const {
  co_return co_await std::get<quic::Connection>(conn_).open_uni();
}

asio::awaitable<Result<RecvHalf>> ConnectionBackend::accept_uni() const {
  co_return co_await std::get<quic::Connection>(conn_).accept_uni();
}

void ConnectionBackend::admit() const { std::get<quic::Connection>(conn_).admit(); }

void ConnectionBackend::close(std::uint64_t code, std::string_view reason) const {
  std::get<quic::Connection>(conn_).close(code, reason);
}

std::optional<quic::CloseReason> ConnectionBackend::close_reason() const {
  return std::get<quic::Connection>(conn_).close_reason();
}

asio::awaitable<quic::CloseReason> ConnectionBackend::closed() const {
  co_return co_await std::get<quic::Connection>(conn_).closed();
}

asio::ip::udp::endpoint ConnectionBackend::remote_address() const {
  return std::get<quic::Connection>(conn_).remote_address();
}

std::chrono::nanoseconds ConnectionBackend::rtt() const { return std::get<quic::Connection>(conn_).rtt(); }

BackendStats ConnectionBackend::stats() const {
  const auto s = std::get<quic::Connection>(conn_).stats();
  return BackendStats{s.packets_sent, s.packets_lost, s.bytes_sent, s.bytes_lost_estimate};
}

std::uint64_t ConnectionBackend::connection_id() const { return std::get<quic::Connection>(conn_).stable_id(); }
async::LoopExecutor ConnectionBackend::executor() const { return std::get<quic::Connection>(conn_).executor(); }

std::optional<ExportedKey> ConnectionBackend::export_key(std::string_view label) const {
  auto r = std::get<quic::Connection>(conn_).export_keying_material(label, kAuthExporterLen);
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

namespace {

// Reads the rest of a frame whose prefix has been read, in pieces, so the
// buffer grows only with bytes that have arrived.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame_body(RecvHalf& s, std::uint32_t len) {
  std::vector<std::uint8_t> body;
  while (body.size() < len) {
    const std::size_t have = body.size();
    body.resize(have + std::min<std::size_t>(wire::kFrameReadChunk, len - have));
    auto piece = std::span<std::uint8_t>(body).subspan(have);
    if (auto r = co_await read_stream_chunk(s, piece); !r) co_return std::move(r).error();
  }
  co_return body;
}

}  // namespace

asio::awaitable<Result<tervin::v1::ControlEnvelope>> read_control_frame(RecvHalf& s) {
  std::array<std::uint8_t, wire::kFramePrefixLen> prefix{};
  if (auto r = co_await read_stream_chunk(s, prefix); !r) co_return std::move(r).error();
  auto len = wire::frame_body_length(prefix);
  if (!len) co_return std::move(len).error();
  auto body = co_await read_frame_body(s, *len);
  if (!body) co_return std::move(body).error();
  co_return wire::decode_control_envelope(*body);
}

asio::awaitable<Result<tervin::v1::ControlEnvelope>> read_first_control_frame(
    RecvHalf& s, tervin::v1::ControlEnvelope::PayloadCase expected, std::string_view unexpected_text,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::array<std::uint8_t, wire::kFramePrefixLen> prefix{};
  if (deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, *deadline);
    std::error_code ec;
    auto first = co_await (read_stream_chunk(s, std::span<std::uint8_t>(prefix).first(1)) ||
                           t.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (first.index() == 1) co_return CoreError::peer_closed("no first control frame in time");
    if (auto& r = std::get<0>(first); !r) co_return std::move(r).error();
    if (auto r = co_await read_stream_chunk(s, std::span<std::uint8_t>(prefix).subspan(1)); !r)
      co_return std::move(r).error();
  } else if (auto r = co_await read_stream_chunk(s, prefix); !r) {
    co_return std::move(r).error();
  }
  auto len = wire::frame_body_length(prefix, wire::kFirstFrameLimit);
  if (!len) co_return std::move(len).error();
  auto body = co_await read_frame_body(s, *len);
  if (!body) co_return std::move(body).error();
  const auto payload = wire::peek_payload_case(*body);
  if (payload && *payload != expected) co_return CoreError::protocol(std::string(unexpected_text));
  co_return wire::decode_control_envelope(*body);
}

}  // namespace tervin::transport
