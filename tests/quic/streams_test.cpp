// Streams over real QUIC connections on loopback.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include <gnutls/crypto.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "async/task.h"
#include "quic/endpoint.h"
#include "quic/pair.h"
#include "quic/test_support.h"

namespace tervin::quic {
namespace {

using testing::run;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using testing::make_pair_conn;
using testing::Pair;

// Fills byte i with seed + 7i + (i >> 9), modulo 256, so pattern(10, 3) begins 3, 10, 17. The i *
// 7 part alone repeats each 256 bytes; the shifted part adds one per 512 bytes and stretches the
// period to 131072 bytes, so data moved by one block no longer matches. n = 0 gives an empty
// vector.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

// The client writes all seven messages before it reads one, while the echo task answers
// concurrently, so about 2 MiB of echoes has to wait along the path until the second loop starts.
// The sizes take in an empty message, the steps around 1200 bytes and two long messages.
TEST(QuicStreams, LengthPrefixedMessagesBothWays) {
  bool ok = run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    auto bi = co_await p.client_conn.open_bi();
    EXPECT_TRUE(bi.has_value());
    const std::size_t sizes[] = {0, 1, 1199, 1200, 1201, 65536, 2 << 20};
    // Server: echo every message back on the same stream.
    auto echo = [](Connection c) -> asio::awaitable<bool> {
      auto s = co_await c.accept_bi();
      if (!s) co_return false;
      for (;;) {
        // The argument caps the accepted message at 16 MiB, well above the 2 MiB of the longest
        // one here.
        auto m = co_await s->recv.read_message(16 << 20);
        if (!m) co_return false;
        // read_message has three outcomes: an error, an empty optional for a stream that ended
        // between messages, or a message. A zero-length message is still a message, so the first
        // size, 0, is echoed and does not end the loop.
        if (!*m) break;
        if (!co_await s->send.write_message(**m)) co_return false;
      }
      // Finishing only after the loop puts the end of stream behind the last echo, where the
      // client looks for it.
      co_return s->send.finish().has_value();
    };
    auto echoed = async::spawn(echo(p.server_conn));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto r = co_await bi->send.write_message(pattern(sizes[i], static_cast<std::uint8_t>(i)));
      EXPECT_TRUE(r.has_value());
    }
    // The echo loop leaves only on the end of this direction. Without the finish, the last read
    // below and the join would both keep waiting.
    EXPECT_TRUE(bi->send.finish().has_value());
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto m = co_await bi->recv.read_message(16 << 20);
      EXPECT_TRUE(m.has_value() && m->has_value());
      if (!m || !*m) co_return false;
      // The seed is the message's index, so two messages that swapped places would differ in
      // content as well as in length.
      EXPECT_EQ(**m, pattern(sizes[i], static_cast<std::uint8_t>(i))) << "message " << i;
    }
    // One read past the last echo must give a value that holds no message: a clean end, not an
    // error.
    auto end = co_await bi->recv.read_message(16 << 20);
    EXPECT_TRUE(end.has_value() && !end->has_value());
    EXPECT_TRUE(co_await echoed.join());
    co_return true;
  }());
  EXPECT_TRUE(ok);
}


// SHA-256 of the bytes fed so far, for comparing large transfers.
struct Hasher {
  // Made by the constructor and freed by the destructor. A copied Hasher would free the same
  // handle twice, so each one stays a local of the coroutine that feeds it.
  gnutls_hash_hd_t h;
  Hasher() { gnutls_hash_init(&h, GNUTLS_DIG_SHA256); }
  ~Hasher() { gnutls_hash_deinit(h, nullptr); }
  void feed(const std::uint8_t* p, std::size_t n) { gnutls_hash(h, p, n); }
  // Returns the digest as 32 raw bytes, not hex. gnutls_hash_output also resets the state, so call
  // it once, after the last feed().
  std::string done() {
    unsigned char d[32];
    gnutls_hash_output(h, d);
    // The explicit length matters because a digest may contain zero bytes, which would cut a C
    // string short.
    return std::string(reinterpret_cast<char*>(d), 32);
  }
};

// Sends `total` bytes on a unidirectional stream and compares hashes.
asio::awaitable<bool> bulk_uni(Pair& p, std::size_t total) {
  // The receiver runs as its own task so that it drains the stream while the sender below is still
  // writing. It yields the byte count and digest, or nullopt if the accept or a read failed.
  auto receiver = async::spawn([](Connection c) -> asio::awaitable<std::optional<std::pair<std::size_t, std::string>>> {
    auto s = co_await c.accept_uni();
    if (!s) co_return std::nullopt;
    Hasher h;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t got = 0;
    for (;;) {
      auto r = co_await s->read(buf);
      if (!r) {
        ADD_FAILURE() << r.error().display();
        co_return std::nullopt;
      }
      // A read that succeeds without a count marks the end of the stream; otherwise the count says
      // how much of buf is filled, and only that part is hashed.
      if (!*r) break;
      h.feed(buf.data(), **r);
      got += **r;
    }
    co_return std::make_pair(got, h.done());
  }(p.server_conn));
  auto s = co_await p.client_conn.open_uni();
  EXPECT_TRUE(s.has_value());
  Hasher h;
  std::vector<std::uint8_t> chunk(1 << 20);
  // Whole 1 MiB chunks go out, so total must be a multiple of 1 MiB. A total of 1.5 MiB would send
  // 2 MiB and fail the count check at the end.
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    // Only one byte in 64 is rewritten, which keeps the fill cheap, and its value follows the
    // offset in the stream. At the start of the second chunk it is 1048576 / 4099 = 255; 768 bytes
    // later the quotient reaches 256 and wraps to 0. Chunks that arrive in the wrong order
    // therefore change the digest.
    for (std::size_t i = 0; i < chunk.size(); i += 64) chunk[i] = static_cast<std::uint8_t>((sent + i) / 4099);
    // Hashed now because the next round overwrites the same chunk.
    h.feed(chunk.data(), chunk.size());
    auto w = co_await s->write_all(chunk);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    if (!w) co_return false;
  }
  // The receiver returns its digest only after it sees the end of the stream, so the finish has to
  // come before the join.
  EXPECT_TRUE(s->finish().has_value());
  auto fin = co_await s->finished();
  EXPECT_TRUE(fin.has_value());
  auto got = co_await receiver.join();
  EXPECT_TRUE(got.has_value());
  if (!got) co_return false;
  EXPECT_EQ(got->first, total);
  // Compared inside EXPECT_TRUE so that a failure prints a short text and not two raw binary
  // digests.
  EXPECT_TRUE(got->second == h.done()) << "hash differs";
  co_return true;
}

TEST(QuicStreams, UnidirectionalTransferOf256MiBArrivesIntact) {
  EXPECT_TRUE(run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    bool ok = co_await bulk_uni(p, 256u << 20);
    auto st = p.client_conn.stats();
    // A lower bound, not an equality: headers, handshake and resent data come on top of the 256
    // MiB of payload.
    EXPECT_GE(st.bytes_sent, 256u << 20);
    // 268435456 / 1200 is 223696 packets. The bound holds as long as packets carry no more than
    // 1200 bytes of stream data on average, so a larger datagram size would call for a lower
    // figure.
    EXPECT_GE(st.packets_sent, (256u << 20) / 1200);
    EXPECT_GT(st.packets_received, 0u);
    EXPECT_GE(p.server_conn.stats().bytes_received, 256u << 20);
    EXPECT_GT(p.client_conn.rtt().count(), 0);
    co_return ok;
  }(), std::chrono::seconds(120)));
}

TEST(QuicStreams, TransferSurvivesFivePercentLossBothWays) {
  auto drop_some = [](Direction, std::span<const std::uint8_t>) {
    // A xorshift generator, kept per thread so that the hook needs no lock when several loops call
    // it. The start value must not be zero, since shifts and xors of zero stay zero.
    thread_local std::uint64_t x = 0x9e3779b97f4a7c15ull;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Five of the hundred remainders, 0 to 4, select a datagram. The direction is ignored, so the
    // odds are the same both ways.
    return x % 100 < 5;
  };
  EndpointOptions so, co;
  so.drop = drop_some;
  co.drop = drop_some;
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn(lan_transport_config(), so, co);
    bool ok = co_await bulk_uni(p, 64u << 20);
    auto st = p.client_conn.stats();
    // Without this check the test could pass although the hook never took effect and no data had
    // to be resent.
    EXPECT_GT(st.packets_lost, 0u);
    co_return ok;
  }(), std::chrono::seconds(180)));
}

// Shared buffers (queued in several pieces, resent from in place after
// loss) and copied writes (small ones joined) keep stream order.
asio::awaitable<Bytes> read_all_uni(Connection c) {
  auto r = co_await c.accept_uni();
  if (!r) co_return Bytes{};
  // The 16 MiB cap leaves room for the roughly 6 MiB that shared_and_copied sends.
  auto all = co_await r->read_to_end(16u << 20);
  // Failure comes back as an empty buffer, which the caller notices when it compares sizes.
  co_return all ? *all : Bytes{};
}

// Fills want with the expected bytes first, then sends the same five pieces on one stream and
// stores what arrived in got. The result covers only the sending side; comparing the two buffers
// is left to the caller.
asio::awaitable<bool> shared_and_copied(Pair& p, Bytes& want, Bytes& got) {
  Bytes noise((3u << 20) + 333);  // no period, so a piece sent from the wrong place shows
  std::uint32_t x = 12345;
  // Takes the top byte of each step because the low bits of such a generator repeat quickly: the
  // lowest byte alone would have a period of 256.
  for (auto& v : noise) v = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const auto big = wire::SharedBytes::copy_of(noise);
  const auto tiny = wire::SharedBytes::copy_of(pattern(5, 2));
  const Bytes a = pattern(10, 3), b = pattern(7, 4);
  // This order must match the writes below. The big block comes first and last, so the same shared
  // buffer is queued twice at different stream offsets, with the 10, 7 and 5 byte pieces between.
  for (auto piece : {big.span(), std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b), tiny.span(), big.span()})
    want.insert(want.end(), piece.begin(), piece.end());
  auto reader = async::spawn(read_all_uni(p.server_conn));
  auto s = co_await p.client_conn.open_uni();
  if (!s) co_return false;
  bool ok = (co_await s->write_shared(big)).has_value();
  // Once a step has failed, ok stays false and the short-circuit skips the remaining writes.
  ok = ok && (co_await s->write_all(a)).has_value();
  ok = ok && (co_await s->write_all(b)).has_value();
  ok = ok && (co_await s->write_shared(tiny)).has_value();
  ok = ok && (co_await s->write_shared(big)).has_value();
  ok = ok && s->finish().has_value();
  ok = ok && (co_await s->finished()).has_value();
  got = co_await reader.join();
  co_return ok;
}

TEST(QuicStreams, SharedAndCopiedWritesArriveInOrderDespiteLoss) {
  EndpointOptions so, co;
  so.drop = co.drop = [](Direction, std::span<const std::uint8_t>) {
    // Both endpoints' hooks have the same body, so on one thread they share one counter. It
    // selects calls 17, 34, 51 and so on.
    thread_local std::uint32_t n = 0;
    return ++n % 17 == 0;
  };
  // The pair is made in a run of its own and kept here, so the connection outlives the transfer
  // and its statistics can be read afterwards.
  auto p = run(make_pair_conn(lan_transport_config(), so, co));
  Bytes want, got;
  EXPECT_TRUE(run(shared_and_copied(p, want, got)));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_GT(p.client_conn.stats().packets_lost, 0u);
}

// Many connections between two endpoints spread over one port's sockets
// and every loop: each connection's data stays its own, the port stays
// exclusive, and it is released once the endpoint has closed.
TEST(QuicStreams, ConnectionsSpreadOverOnePortStayApartAndReleaseIt) {
  // Kept outside the coroutine because the port is bound again after the coroutine, and the
  // endpoint handles in it, are gone.
  std::uint16_t port = 0;
  run([&]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    port = p.server.local_endpoint().port();
    constexpr int kConns = 12;
    // The connection from make_pair_conn takes index 0, so the loop starts at 1 and ends with
    // twelve on each side.
    std::vector<Connection> clients{p.client_conn}, servers{p.server_conn};
    for (int i = 1; i < kConns; ++i) {
      // The accept is started before the connect, and both are awaited before the next round. With
      // one handshake at a time, clients[i] and servers[i] are the two ends of the same
      // connection.
      auto accepted = async::spawn(testing::accept_one(p.server));
      auto c = co_await p.client.connect(p.server.local_endpoint());
      auto s = co_await accepted.join();
      if (!c || !s) co_return false;
      clients.push_back(*c);
      servers.push_back(*s);
    }
    // The server still holds the port here, so a second bind must be refused even though several
    // sockets share the port among themselves.
    auto again = Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_FALSE(again.has_value());
    // Placed over the runtime's loops evenly, the two ends of each pair on
    // different loops.
    std::vector<int> per_loop(async::loop_count());
    for (int i = 0; i < kConns; ++i) {
      int c = async::loop_index(clients[i].executor()), s = async::loop_index(servers[i].executor());
      // This can hold only if the runtime has at least two loops.
      EXPECT_NE(c, s) << i;
      if (c >= 0) per_loop[static_cast<std::size_t>(c)]++;
      if (s >= 0) per_loop[static_cast<std::size_t>(s)]++;
    }
    auto [fewest, most] = std::minmax_element(per_loop.begin(), per_loop.end());
    // Twelve connections have 24 ends. On five loops an even spread is four or five per loop, on
    // eight loops exactly three.
    EXPECT_LE(*most - *fewest, 1) << "connections per loop";
    std::vector<async::Task<bool>> echoes, drivers;
    for (int i = 0; i < kConns; ++i) {
      // Each task runs on the executor of its own connection, so all the loops that hold
      // connections carry traffic at the same time.
      echoes.push_back(async::spawn_on(servers[i].executor(), [](Connection c) -> asio::awaitable<bool> {
        auto st = co_await c.accept_bi();
        if (!st) co_return false;
        auto all = co_await st->recv.read_to_end(4 << 20);
        co_return all && co_await st->send.write_all(*all) && st->send.finish().has_value();
      }(servers[i])));
      drivers.push_back(async::spawn_on(clients[i].executor(), [](Connection c, int i) -> asio::awaitable<bool> {
        auto st = co_await c.open_bi();
        if (!st) co_return false;
        // The index as seed gives each connection different data, so bytes that crossed over to
        // another connection would fail the comparison.
        auto data = pattern(1 << 20, static_cast<std::uint8_t>(i));
        // The echo task reads to the end before it answers, so the finish must come before the
        // wait for the reply.
        if (!co_await st->send.write_all(data) || !st->send.finish()) co_return false;
        auto back = co_await st->recv.read_to_end(4 << 20);
        co_return back && *back == data;
      }(clients[i], i)));
    }
    for (int i = 0; i < kConns; ++i) {
      EXPECT_TRUE(co_await drivers[i].join()) << i;
      EXPECT_TRUE(co_await echoes[i].join()) << i;
    }
    p.server.close(0, "bye");
    // Waits until each client has seen the connection end; wait_idle() then lets the server finish
    // before the handles go.
    for (auto& c : clients) co_await c.closed();
    co_await p.server.wait_idle();
    co_return true;
  }());
  // Starts out as an error so that the loop condition holds on its first pass.
  Result<Endpoint> again = CoreError::io("not tried");
  // The sockets may be released a little after the coroutine returns, so the bind is tried up to
  // 200 times, 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200 && !again; ++i) {
    again = Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(again.has_value());
}

// Ten bytes and then the end of the stream, against a read of sixteen: read_exact must report an
// error, not a short count.
TEST(QuicStreams, ReadExactFailsOnEarlyEnd) {
  run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    auto s = co_await p.client_conn.open_uni();
    co_await s->write_all(pattern(10, 1));
    EXPECT_TRUE(s->finish().has_value());
    auto r = co_await p.server_conn.accept_uni();
    std::uint8_t buf[16];
    auto e = co_await r->read_exact(buf);
    EXPECT_FALSE(e.has_value());
    if (!e) {
      EXPECT_EQ(e.error().kind(), ErrorKind::QuicRead);
      EXPECT_EQ(e.error().cause(), "stream finished early");
    }
    co_return true;
  }());
}

TEST(QuicStreams, StopSendingIsSeenByTheWriter) {
  run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    auto s = co_await p.client_conn.open_uni();
    co_await s->write_all(pattern(1000, 1));
    auto r = co_await p.server_conn.accept_uni();
    std::uint8_t buf[10];
    // Reading 10 of the 1000 bytes leaves data unread, so the stop reaches a stream still in use.
    co_await r->read_exact(buf);
    r->stop(7);
    auto code = co_await s->stopped();
    EXPECT_EQ(code, 7u);
    // Further writes fail once the stop has arrived.
    Result<void> w = ok();
    // Writes already under way may succeed until the stop has been handled, so up to 100 are tried
    // and the first failure ends the loop.
    for (int i = 0; i < 100 && w; ++i) w = co_await s->write_all(pattern(100000, 2));
    EXPECT_FALSE(w.has_value());
    if (!w) {
      EXPECT_EQ(w.error().kind(), ErrorKind::QuicWrite);
      EXPECT_NE(w.error().cause().find("sending stopped by peer"), std::string::npos) << w.error().cause();
    }
    co_return true;
  }());
}

TEST(QuicStreams, CancelledReadLeavesStreamUsable) {
  run([]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await make_pair_conn();
    // A read raced against a timer loses cleanly and the stream stays usable.
    auto bi = co_await p.client_conn.open_bi();
    std::uint8_t one = 9;
    // A QUIC peer learns of a stream only from its first frame, so a byte has to be sent before
    // accept_bi can return.
    co_await bi->send.write_all({&one, 1});
    auto peer = co_await p.server_conn.accept_bi();
    std::uint8_t b = 0;
    // Takes the only byte sent so far, which leaves the next read nothing to return and makes it
    // wait.
    co_await peer->recv.read_exact({&b, 1});
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The operator finishes with whichever side is done first and cancels the other. Index 0 would
    // be the read, index 1 the timer.
    auto raced = co_await (peer->recv.read({&b, 1}) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    co_await bi->send.write_all({&one, 1});
    auto after = co_await peer->recv.read({&b, 1});
    EXPECT_TRUE(after.has_value() && after->value_or(0) == 1);
    co_return true;
  }());
}

// Arriving bytes may land straight in a parked read's buffer; when that
// read is cancelled before it resumes, they must still be read in order.
TEST(QuicStreams, CancelledReadGivesBackBytesPlacedInItsBuffer) {
  // Carries the pair out together with both stream ends, so the connection stays open between the
  // separate run() calls.
  struct Held {
    Pair p;
    BiStream mine, peer;
  };
  auto h = run([]() -> asio::awaitable<Held> {
    auto p = co_await make_pair_conn();
    auto bi = co_await p.client_conn.open_bi();
    std::uint8_t one = 1;
    co_await bi->send.write_all({&one, 1});
    auto peer = co_await p.server_conn.accept_bi();
    // Empties the stream so that the read started below has to park with its buffer waiting.
    co_await peer->recv.read_exact({&one, 1});
    co_return Held{p, std::move(*bi), std::move(*peer)};
  }());
  // The read runs on a context this thread drives, so its cancellation is
  // queued while the data arrives.
  asio::io_context io;
  asio::cancellation_signal sig;
  std::array<std::uint8_t, 8> small{};
  int outcome = 0;  // 1 cancelled, 2 completed
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Asio reports the cancellation by throwing out of the co_await, so the catch block is what
    // tells a cancelled read from a completed one.
    try {
      (void)co_await h.peer.recv.read(small);
      outcome = 2;
    } catch (const std::system_error&) {
      outcome = 1;
    }
  }, asio::bind_cancellation_slot(sig.slot(), asio::detached));
  // Runs the coroutine up to the parked read and returns. From here until the second poll()
  // nothing on this context can resume.
  io.poll();
  sig.emit(asio::cancellation_type::terminal);
  const Bytes data = pattern(5000, 3);
  EXPECT_TRUE(run([](SendStream& s, const Bytes& d) -> asio::awaitable<bool> {
    co_return (co_await s.write_all(d)).has_value();
  }(h.mine.send, data)));
  // Gives the 5000 bytes time to arrive while the cancelled read has yet to resume, which is the
  // interval under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // poll() does nothing on a stopped context, so it is restarted before the queued cancellation is
  // run.
  io.restart();
  io.poll();
  EXPECT_EQ(outcome, 1);
  // Has to return all 5000 bytes from the first one on. If eight had stayed behind in small, only
  // 4992 would remain on a stream that is never finished, and the read would wait into the 10
  // second limit.
  auto got = run([](RecvStream& r) -> asio::awaitable<Bytes> {
    Bytes b(5000);
    if (!co_await r.read_exact(b)) b.clear();
    co_return b;
  }(h.peer.recv), std::chrono::seconds(10));
  EXPECT_EQ(got, data);
}

TEST(QuicStreams, ManyConcurrentStreams) {
  run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn();
    // KS in the environment overrides the count. The variable is static so that the lambdas below
    // can use it without a capture.
    static const int kStreams = std::getenv("KS") ? std::atoi(std::getenv("KS")) : 200;  // twice the peer's concurrent limit
    auto server = async::spawn([](Connection c) -> asio::awaitable<int> {
      std::vector<async::Task<bool>> tasks;
      for (int i = 0; i < kStreams; ++i) {
        auto s = co_await c.accept_uni();
        if (!s) break;
        // Each accepted stream gets its own reader at once. With more streams than the peer allows
        // at a time, later ones can open only as earlier ones finish.
        tasks.push_back(async::spawn([](RecvStream r) -> asio::awaitable<bool> {
          auto all = co_await r.read_to_end(1 << 20);
          // Checks the length and the last byte of pattern(100000, 7): 7 + 699993 + 195 = 700195,
          // which is 35 modulo 256.
          co_return all && all->size() == 100000 && (*all)[99999] == static_cast<std::uint8_t>(7 + 99999 * 7 + (99999 >> 9));
        }(std::move(*s))));
      }
      int good = 0;
      // Counts the streams that arrived whole; the total is compared with kStreams at the end.
      for (auto& t : tasks) good += co_await t.join() ? 1 : 0;
      co_return good;
    }(p.server_conn));
    std::vector<async::Task<bool>> writers;
    for (int i = 0; i < kStreams; ++i) {
      writers.push_back(async::spawn([](Connection c) -> asio::awaitable<bool> {
        auto s = co_await c.open_uni();
        if (!s) co_return false;
        if (!co_await s->write_all(pattern(100000, 7))) co_return false;
        co_return s->finish().has_value();
      }(p.client_conn)));
    }
    for (auto& w : writers) EXPECT_TRUE(co_await w.join());
    EXPECT_EQ(co_await server.join(), kStreams);
    co_return true;
  }());
}

}  // namespace
}  // namespace tervin::quic
