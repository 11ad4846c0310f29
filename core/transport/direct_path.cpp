// The direct path of a session (a second, direct QUIC connection installed
// while the session runs) and the session-side operations on a WebRTC path.
#include "transport/session_internal.h"
#include "wire/codec.h"
#include "wan/address_rules.h"

namespace tervin::transport {

namespace {

auto holepunch_log() {
  // Never destroyed: tasks on the runtime may still log during exit.
  static const auto& l = *new std::shared_ptr<spdlog::logger>(log::get("tervin_core::holepunch"));
  return l;
}

asio::awaitable<void> direct_ctrl_writer_task(async::Receiver<wire::SharedBytes> rx, SendHalf send,
                                              quic::Connection conn, std::shared_ptr<std::atomic<bool>> alive) {
  for (;;) {
    auto f = co_await rx.recv();
    if (!f) break;
    if (!alive->load()) break;
    if (!co_await write_stream_chunk(send, f->span())) break;
  }
  alive->store(false);
  conn.close(0, "direct ctrl write closed");
}

asio::awaitable<void> direct_ctrl_reader_task(RecvHalf recv, DirectPathSinks sinks, quic::Connection conn,
                                              std::shared_ptr<std::atomic<bool>> alive) {
  for (;;) {
    auto env = co_await read_control_frame(recv);
    if (!env) {
      holepunch_log()->debug("direct quic control stream ended: {}", env.error().display());
      break;
    }
    if (answer_diag_probe(*env, *sinks.host_diag, *sinks.probe_table, sinks.outgoing_frames)) continue;
    if (!co_await sinks.incoming_control.send(std::move(*env))) break;
  }
  alive->store(false);
  conn.close(0, "direct ctrl read closed");
}

asio::awaitable<void> direct_uni_accept_task(quic::Endpoint endpoint, quic::Connection conn, DirectPathSinks sinks,
                                             std::shared_ptr<std::atomic<bool>> alive) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) {
      holepunch_log()->debug("direct quic uni accept ended: {}", s.error().display());
      break;
    }
    detail::spawn(detail::dispatch_uni_stream(std::move(*s), sinks.incoming_video, sinks.incoming_audio,
                                              sinks.incoming_control, sinks.data_dir, true),
                  "direct uni stream");
  }
  alive->store(false);
  conn.close(0, "direct uni accept ended");
  endpoint.close(0, "direct uni accept ended");
}

}  // namespace

bool direct_path_alive(const DirectPath& p) {
  return p.alive && p.alive->load() && p.connection.valid() && !p.connection.close_reason();
}

std::optional<DirectPath> live_direct_path(DirectPathSlot& slot) {
  std::shared_lock lk(slot.mu);
  if (slot.path && direct_path_alive(*slot.path)) return slot.path;
  return std::nullopt;
}

bool send_on_direct_path(const DirectPath& p, wire::SharedBytes frame) {
  if (!direct_path_alive(p)) return false;
  return p.control_out.try_send(std::move(frame)) == async::TrySend::Sent;
}

std::optional<ActivePathInfo> direct_path_addr(const DirectPath& p) {
  if (!direct_path_alive(p)) return std::nullopt;
  ActivePathInfo info;
  const auto remote = p.connection.remote_address();
  info.remote = wan::socket_addr_text(remote);
  info.kind = ip_path_kind(remote.address());
  info.rtt_ms = rtt_ms_of(p.connection.rtt());
  return info;
}

std::optional<RouteReport> direct_path_label(const DirectPath& p) {
  auto info = direct_path_addr(p);
  if (!info) return std::nullopt;
  RouteReport rep;
  rep.is_ipv6 = p.connection.remote_address().address().is_v6();
  rep.label = direct_quic_label(info->kind, rep.is_ipv6, p.stage);
  rep.route = std::move(*info);
  const auto st = p.connection.stats();
  rep.packets_sent = st.packets_sent;
  rep.packets_lost = st.packets_lost;
  rep.path_count = 1;
  return rep;
}

void close_direct_path(const DirectPath& p) {
  if (p.alive) p.alive->store(false);
  if (p.connection.valid()) {
    quic::Connection c = p.connection;
    c.close(0, "direct upgrade closed");
  }
  if (p.endpoint.valid()) {
    quic::Endpoint ep = p.endpoint;
    ep.close(0, "direct upgrade closed");
  }
}

DirectPath start_direct_session_tasks(quic::Endpoint endpoint, quic::Connection connection, SendHalf control_send,
                                      RecvHalf control_recv, std::uint8_t stage, DirectPathSinks sinks) {
  auto [tx, rx] = async::make_channel<wire::SharedBytes>(kDirectControlCapacity);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  detail::spawn(direct_ctrl_writer_task(std::move(rx), std::move(control_send), connection, alive),
                "direct ctrl writer");
  detail::spawn(direct_ctrl_reader_task(std::move(control_recv), sinks, connection, alive), "direct ctrl reader");
  detail::spawn(direct_uni_accept_task(endpoint, connection, std::move(sinks), alive), "direct uni accept");
  return DirectPath{std::move(endpoint), std::move(connection), std::move(tx), std::move(alive), stage};
}

std::optional<ActivePathInfo> webrtc_path_route(WebRtcPath& p) {
  if (!p.active.load() || !(p.control_open.load() || p.media_open.load())) return std::nullopt;
  ActivePathInfo info;
  {
    std::lock_guard lk(p.peer_addr_mu);
    if (p.peer_addr) {
      info.remote = "webrtc://" + wan::socket_addr_text(*p.peer_addr);
      info.kind = ip_path_kind(p.peer_addr->address());
    } else {
      info.remote = "webrtc://p2p";
      info.kind = kPathWanDirect;
    }
  }
  info.rtt_ms = p.rtt_ms.load();
  return info;
}

void webrtc_add_candidate(WebRtcPath& p, std::string candidate) { (void)p.try_add_remote_candidate(std::move(candidate)); }

void webrtc_path_close(WebRtcPath& p) {
  p.active.store(false);
  p.control_open.store(false);
  p.media_open.store(false);
  (void)p.try_close();
}

}  // namespace tervin::transport
