// The host's QUIC race over its punched paths.
#include "holepunch/flows.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/task.h"
#include "quic/plain.h"
#include "wan/address_rules.h"

namespace tervin::holepunch {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A leg that got a connection but no stream keeps it until the race ends,
// so that the client hears why its endpoint closed.
struct Failed {
  quic::Connection connection;
};

struct Accepted {
  quic::Connection connection;
  quic::SendStream send;
  quic::RecvStream recv;
  std::uint8_t stage = 1;
};

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool same_peer(const udp::endpoint& a, const udp::endpoint& b) {
  return a.port() == b.port() && unmapped(a.address()) == unmapped(b.address());
}

asio::awaitable<std::optional<Accepted>> punched_path_quic(quic::Endpoint endpoint, udp::endpoint partner,
                                                           std::uint8_t stage, RaceLimits limits,
                                                           std::optional<Failed>& failed) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Only the verified partner may become the session's direct path: its
  // probe's tag authenticated that address, and the client connects from
  // the very socket it punched with. Anyone else reaching the port inside
  // the window is refused while the wait goes on.
  timer.expires_after(limits.accept);
  std::optional<quic::Incoming> incoming;
  for (;;) {
    auto got = co_await (endpoint.accept() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return std::nullopt;
    auto& in = std::get<0>(got);
    if (!in) co_return std::nullopt;
    if (same_peer(in->remote_address(), partner)) {
      incoming.emplace(std::move(*in));
      break;
    }
    in->refuse("not the punched partner");
  }

  timer.expires_after(limits.handshake);
  auto hs = co_await (incoming->accept() || timer.async_wait(asio::use_awaitable));
  if (hs.index() == 1) co_return std::nullopt;
  auto& conn = std::get<0>(hs);
  if (!conn) co_return std::nullopt;
  failed = Failed{*conn};

  timer.expires_after(limits.stream);
  auto bi = co_await (conn->accept_bi() || timer.async_wait(asio::use_awaitable));
  if (bi.index() == 1) co_return std::nullopt;
  auto& stream = std::get<0>(bi);
  if (!stream) co_return std::nullopt;

  // The byte only proves the client's half of the stream works.
  std::array<std::uint8_t, 1> byte{};
  timer.expires_after(limits.first_byte);
  auto rd = co_await (transport::read_stream_chunk(stream->recv, byte) || timer.async_wait(asio::use_awaitable));
  if (rd.index() == 1 || !std::get<0>(rd)) co_return std::nullopt;
  failed.reset();
  co_return Accepted{*conn, std::move(stream->send), std::move(stream->recv), stage};
}

struct RaceReport {
  std::size_t index = 0;
  std::optional<Accepted> won;
  std::optional<Failed> failed;
};

asio::awaitable<void> race_leg(quic::Endpoint endpoint, udp::endpoint partner, std::uint8_t stage, RaceLimits limits,
                               std::size_t index, async::Sender<RaceReport> report) {
  std::optional<Accepted> got;
  std::optional<Failed> failed;
  try {
    got = co_await punched_path_quic(std::move(endpoint), partner, stage, limits, failed);
  } catch (...) {
    got.reset();  // a failed leg counts as one that found nothing
  }
  (void)report.try_send(RaceReport{index, std::move(got), std::move(failed)});
}

void close_all(std::vector<quic::Endpoint>& endpoints, std::string_view reason, std::optional<std::size_t> except) {
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (except && *except == i) continue;
    endpoints[i].close(0, reason);
  }
}

}  // namespace

asio::awaitable<Result<transport::DirectPath>> race_punched_paths(std::vector<PunchedPath> paths,
                                                                  transport::PunchServerIdentity identity,
                                                                  transport::DirectPathSinks sinks,
                                                                  RaceLimits limits) {
  std::vector<quic::Endpoint> endpoints;
  std::vector<async::Task<void>> legs;
  auto channel = async::make_channel<RaceReport>(paths.size() + 1);
  std::optional<async::Sender<RaceReport>> report_tx(std::move(channel.first));
  async::Receiver<RaceReport> report_rx = std::move(channel.second);
  for (auto& p : paths) {
    // Probes and late STUN answers waiting in the socket must not reach QUIC.
    drain_punch_socket(p.socket);
    auto tls = quic::direct_punch_server_tls(identity.tls, p.partner.address());
    if (!tls) {
      std::error_code ec;
      p.socket.close(ec);
      continue;
    }
    quic::EndpointOptions opts;
    opts.server = *tls;
    auto ep = quic::Endpoint::from_socket(std::move(p.socket), std::move(opts));
    if (!ep) continue;
    endpoints.push_back(*ep);
    legs.push_back(async::spawn(race_leg(*ep, p.partner, p.stage, limits, endpoints.size() - 1, *report_tx)));
  }
  report_tx.reset();  // only the legs hold senders now

  std::vector<Failed> failed;
  std::size_t left = legs.size();
  while (left > 0) {
    auto r = co_await report_rx.recv();
    if (!r) break;
    --left;
    if (r->failed) failed.push_back(std::move(*r->failed));
    if (!r->won) continue;
    for (std::size_t i = 0; i < legs.size(); ++i)
      if (i != r->index) legs[i].abort();
    close_all(endpoints, "another punched path won", r->index);
    Accepted& won = *r->won;
    co_return transport::start_direct_session_tasks(endpoints[r->index], std::move(won.connection),
                                                    std::move(won.send), std::move(won.recv), won.stage,
                                                    std::move(sinks));
  }
  close_all(endpoints, "punch accept timed out", std::nullopt);
  co_return CoreError::message(kRaceTimedOut);
}

}  // namespace tervin::holepunch
