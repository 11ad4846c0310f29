// Address validation: with the handshake slots taken, a new client gets a
// Retry and connects with its token; a token brought from another address,
// bound to another id, forged or expired gets no slot.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic/engine.h"
#include "quic/pair.h"
#include "quic/retry.h"

namespace tervin::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using detail::RetryGate;

constexpr std::uint8_t kRetryType = 0xf0;  // long header, fixed bit, type Retry (v1)

bool is_retry(std::span<const std::uint8_t> d) { return !d.empty() && (d[0] & 0xf0) == kRetryType; }

Bytes id_of(std::uint8_t fill) { return Bytes(detail::kCidLen, fill); }

// A client Initial as the first header check sees it: padded to the minimum
// size, its payload not a real handshake (it is never decrypted before the
// attempt is accepted).
Bytes initial(const Bytes& dcid, const Bytes& token) {
  Bytes p(detail::kMaxUdpPayload, 0x17);
  std::size_t o = 0;
  auto put = [&](std::initializer_list<std::uint8_t> bytes) {
    for (auto b : bytes) p[o++] = b;
  };
  auto put_bytes = [&](const Bytes& b) {
    std::copy(b.begin(), b.end(), p.begin() + static_cast<std::ptrdiff_t>(o));
    o += b.size();
  };
  put({0xc0, 0, 0, 0, 1, static_cast<std::uint8_t>(dcid.size())});
  put_bytes(dcid);
  const Bytes scid(8, 0x5c);
  put({static_cast<std::uint8_t>(scid.size())});
  put_bytes(scid);
  // Token length and packet length as two-byte varints.
  put({static_cast<std::uint8_t>(0x40 | (token.size() >> 8)), static_cast<std::uint8_t>(token.size())});
  put_bytes(token);
  const std::size_t rest = p.size() - o - 2;
  put({static_cast<std::uint8_t>(0x40 | (rest >> 8)), static_cast<std::uint8_t>(rest)});
  return p;
}

// The new id and the token of a Retry packet (RFC 9000 17.2.5).
struct RetryFields {
  Bytes scid, token;
};
RetryFields fields_of(std::span<const std::uint8_t> r) {
  std::size_t o = 5;
  o += 1 + r[o];  // the client's id
  const std::size_t scid_len = r[o++];
  RetryFields f;
  f.scid.assign(r.begin() + static_cast<std::ptrdiff_t>(o), r.begin() + static_cast<std::ptrdiff_t>(o + scid_len));
  o += scid_len;
  f.token.assign(r.begin() + static_cast<std::ptrdiff_t>(o), r.end() - 16);  // the integrity tag ends it
  return f;
}

ngtcp2_pkt_hd header_of(const Bytes& p) {
  ngtcp2_pkt_hd hd;
  EXPECT_EQ(ngtcp2_accept(&hd, p.data(), p.size()), 0);
  return hd;
}

detail::SockAddr addr(const char* ip, std::uint16_t port) {
  return detail::SockAddr::from(udp::endpoint(asio::ip::make_address(ip), port));
}

TEST(QuicRetry, TokenDecisionsTable) {
  const RetryGate gate, other_gate;
  const auto a = addr("127.0.0.1", 40000);
  const std::uint64_t t0 = 1'000'000'000'000;
  const Bytes first_id = id_of(0x11);
  Bytes out(detail::kMaxUdpPayload);

  // No token: a slot while slots are free, a Retry while they are full.
  const Bytes plain = initial(first_id, {});
  EXPECT_EQ(gate.decide(header_of(plain), a, false, t0, out).verdict, RetryGate::Verdict::Admit);
  auto sent = gate.decide(header_of(plain), a, true, t0, out);
  ASSERT_EQ(sent.verdict, RetryGate::Verdict::SendRetry);
  ASSERT_LT(sent.retry_len, plain.size());  // never an amplifier
  const std::span<const std::uint8_t> retry(out.data(), sent.retry_len);
  ASSERT_TRUE(is_retry(retry));
  const auto f = fields_of(retry);
  ASSERT_EQ(f.token.front(), NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY);

  Bytes flipped = f.token;
  flipped[flipped.size() / 2] ^= 1;
  Bytes foreign(f.token.size(), 0);
  foreign[0] = 0x36;  // not a Retry token: as good as none
  const auto life = std::chrono::nanoseconds(detail::kRetryTokenLife).count();
  struct Case {
    const char* what;
    Bytes dcid, token;
    detail::SockAddr from;
    std::uint64_t now;
    bool full;
    RetryGate::Verdict want;
  };
  const Case cases[] = {
      {"same address, in time", f.scid, f.token, a, t0 + life / 2, true, RetryGate::Verdict::Admit},
      {"other port", f.scid, f.token, addr("127.0.0.1", 40001), t0, true, RetryGate::Verdict::Refuse},
      {"other host", f.scid, f.token, addr("127.0.0.2", 40000), t0, true, RetryGate::Verdict::Refuse},
      {"other id", id_of(0x22), f.token, a, t0, true, RetryGate::Verdict::Refuse},
      {"expired", f.scid, f.token, a, t0 + life + 1, true, RetryGate::Verdict::Refuse},
      {"forged", f.scid, flipped, a, t0, false, RetryGate::Verdict::Refuse},
      {"foreign kind, slots free", f.scid, foreign, a, t0, false, RetryGate::Verdict::Admit},
      {"foreign kind, slots full", f.scid, foreign, a, t0, true, RetryGate::Verdict::SendRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes p = initial(c.dcid, c.token);
    auto d = gate.decide(header_of(p), c.from, c.full, c.now, out);
    EXPECT_EQ(d.verdict, c.want);
    if (c.want == RetryGate::Verdict::Admit && c.token == f.token) {
      ASSERT_TRUE(d.original_dcid);
      EXPECT_EQ(Bytes(d.original_dcid->data, d.original_dcid->data + d.original_dcid->datalen), first_id);
    }
  }
  // Another endpoint's key does not read the token.
  EXPECT_EQ(other_gate.decide(header_of(initial(f.scid, f.token)), a, true, t0, out).verdict,
            RetryGate::Verdict::Refuse);
}

// One datagram from `s`, or 0 bytes after 5 s.
std::size_t receive(udp::socket& s, Bytes& buf) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return 0;
  udp::endpoint from;
  return s.receive_from(asio::buffer(buf), from);
}

// A server whose accept queue the test drains by hand, counting its Retries.
struct Server {
  std::shared_ptr<std::atomic<int>> retries = std::make_shared<std::atomic<int>>(0);
  Endpoint ep;
  explicit Server(std::size_t slots) {
    EndpointOptions o;
    o.server = *make_server_config(make_identity(), lan_transport_config());
    o.handshake_slots = slots;
    o.drop = [n = retries](Direction d, std::span<const std::uint8_t> bytes) {
      if (d == Direction::Send && is_retry(bytes)) n->fetch_add(1);
      return false;
    };
    ep = *Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  }
  ~Server() { ep.close(0, "done"); }
};

// The next attempt, or nullopt after `quiet`.
asio::awaitable<std::optional<Incoming>> next_attempt(Endpoint ep, std::chrono::milliseconds quiet) {
  asio::steady_timer t(co_await asio::this_coro::executor, quiet);
  auto r = co_await (ep.accept() || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

TEST(QuicRetry, FullSlotsSendARetryAndTheClientStillConnects) {
  Server server(2);
  asio::io_context io;
  udp::socket raw(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (std::uint8_t i = 1; i <= 2; ++i) raw.send_to(asio::buffer(initial(id_of(i), {})), server.ep.local_endpoint());

  EndpointOptions client_opts;
  client_opts.default_client = *make_client_config(std::make_shared<PinnedOrTofuVerifier>(), lan_transport_config());
  auto client = *Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), client_opts);
  // connect() takes the target by reference: it must outlive the task.
  const auto target = server.ep.local_endpoint();
  auto dial = async::spawn(client.connect(target));
  for (int i = 0; i < 500 && server.retries->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // A slow machine may see the client's first Initial again (its probe
  // before the Retry arrived), and each tokenless copy gets a Retry.
  ASSERT_GE(server.retries->load(), 1);

  // The two held attempts come first; the client's came back with its token.
  auto accepted = run([&]() -> asio::awaitable<Result<Connection>> {
    for (;;) {
      auto inc = co_await next_attempt(server.ep, 10s);
      if (!inc) co_return CoreError::quic_connection("the client's attempt never arrived");
      if (inc->remote_address() != client.local_endpoint()) continue;  // a held one: dropped
      co_return co_await inc->accept();
    }
  }());
  ASSERT_TRUE(accepted) << accepted.error().display();
  auto conn = run(dial.join());
  ASSERT_TRUE(conn) << conn.error().display();
  auto stream = run(conn->open_bi());
  ASSERT_TRUE(stream);
  const Bytes hello{1, 2, 3};
  ASSERT_TRUE(run(stream->send.write_all(hello)));
  auto got = run(accepted->accept_bi());
  ASSERT_TRUE(got);
  Bytes buf(3);
  auto n = run(got->recv.read(buf));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 3u);
  client.close(0, "done");
}

TEST(QuicRetry, TokenReplayedFromElsewhereGetsNoSlot) {
  Server server(0);  // every new client must prove its address
  asio::io_context io;
  const auto ip = asio::ip::make_address("127.0.0.1");
  udp::socket owner(io, udp::endpoint(ip, 0)), thief(io, udp::endpoint(ip, 0));
  owner.send_to(asio::buffer(initial(id_of(9), {})), server.ep.local_endpoint());
  Bytes reply(2048);
  auto n = receive(owner, reply);
  ASSERT_TRUE(is_retry({reply.data(), n}));
  const auto f = fields_of({reply.data(), n});

  // From another port the token is refused (the answer is a close, not a
  // Retry) and no attempt is queued.
  Bytes forged = f.token;
  forged.back() ^= 0x80;
  for (const auto& token : {f.token, forged}) {
    thief.send_to(asio::buffer(initial(f.scid, token)), server.ep.local_endpoint());
    auto m = receive(thief, reply);
    ASSERT_GT(m, 0u);
    EXPECT_FALSE(is_retry({reply.data(), m}));
  }
  EXPECT_FALSE(run(next_attempt(server.ep, 200ms)));

  // The owner's own token takes a slot.
  owner.send_to(asio::buffer(initial(f.scid, f.token)), server.ep.local_endpoint());
  auto inc = run(next_attempt(server.ep, 10s));
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->remote_address(), owner.local_endpoint());
  inc->ignore();
}

}  // namespace
}  // namespace tervin::quic::testing
