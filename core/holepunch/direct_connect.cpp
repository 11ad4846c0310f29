// The client's QUIC connection over its punched socket.
#include "holepunch/flows.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/plain.h"

namespace tervin::holepunch {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<transport::DirectPath>> direct_quic_connect(udp::socket socket, udp::endpoint peer,
                                                                   std::uint8_t stage,
                                                                   std::optional<std::string> pinned_fingerprint,
                                                                   transport::DirectPathSinks sinks,
                                                                   DirectConnectLimits limits) {
  // Late probes and replies waiting in the socket must not reach QUIC.
  drain_punch_socket(socket);
  auto tls = quic::direct_punch_client_tls(std::move(pinned_fingerprint), peer.address());
  if (!tls) co_return std::move(tls).error();
  // The endpoint keeps the socket, and with it the NAT mapping the punch opened.
  auto made = quic::Endpoint::from_socket(std::move(socket), {});
  if (!made) co_return CoreError::wan("handing over the punched socket failed: " + made.error().display());
  quic::Endpoint endpoint = *made;
  struct CloseUnlessKept {
    quic::Endpoint& ep;
    bool kept = false;
    ~CloseUnlessKept() {
      if (!kept) ep.close(0, "direct connect failed");
    }
  } closer{endpoint};

  asio::steady_timer timer(co_await asio::this_coro::executor, limits.handshake);
  auto hs = co_await (endpoint.connect(peer, quic::kServerName, *tls) || timer.async_wait(asio::use_awaitable));
  if (hs.index() == 1) co_return CoreError::wan("direct connect timed out");
  auto& conn = std::get<0>(hs);
  if (!conn) co_return std::move(conn).error();

  timer.expires_after(limits.stream);
  auto bi = co_await (conn->open_bi() || timer.async_wait(asio::use_awaitable));
  if (bi.index() == 1) co_return CoreError::wan("opening the direct stream timed out");
  auto& stream = std::get<0>(bi);
  if (!stream) co_return std::move(stream).error();

  // The host accepts the stream only once it carries a byte.
  const std::array<std::uint8_t, 1> hello{0x01};
  if (auto w = co_await transport::write_stream_chunk(stream->send, hello); !w) co_return std::move(w).error();
  closer.kept = true;
  co_return transport::start_direct_session_tasks(endpoint, std::move(*conn), std::move(stream->send),
                                                  std::move(stream->recv), stage, std::move(sinks));
}

}  // namespace tervin::holepunch
