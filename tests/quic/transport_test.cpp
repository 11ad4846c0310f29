// Endpoints over a caller's datagram transport: a fixed virtual path whose
// datagrams travel in memory, as a routed path under QUIC does.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "async/task.h"
#include "quic/endpoint.h"
#include "quic/pair.h"
#include "quic/test_support.h"

namespace tervin::quic {
namespace {

using asio::ip::udp;
using testing::run;

// One end of an in-memory wire. It takes at most `max_take` entries per
// send(), none at all now and then, and announces room later, so the
// endpoint's retry path runs too.
class MemoryEnd final : public DatagramTransport, public std::enable_shared_from_this<MemoryEnd> {
 public:
  explicit MemoryEnd(udp::endpoint local) : local_(std::move(local)) {}

  // Must be called on both ends before either is started, because peer_ is read in send() without
  // a lock.
  void connect(const std::shared_ptr<MemoryEnd>& peer) { peer_ = peer; }
  udp::endpoint local_endpoint() const override { return local_; }

  // Stores the loop and sink under mu_, since arrive() reads them from the other end's thread.
  // Datagrams that come in earlier are dropped.
  void start(asio::any_io_executor loop, DatagramSink* sink) override {
    Guard g(*this);
    std::lock_guard lk(mu_);
    loop_ = std::move(loop);
    sink_ = sink;
  }

  // Returns how many entries from the front of the batch were taken. The caller keeps the rest and
  // offers them again after writable().
  std::size_t send(std::span<const OutDatagram> batch) override {
    Guard g(*this);
    auto peer = peer_.lock();
    // Every fourth call finds no room at all.
    std::size_t take = ++calls_ % 4 == 0 ? 0 : std::min(batch.size(), max_take);
    for (std::size_t i = 0; i < take; ++i) {
      auto& d = batch[i];
      EXPECT_EQ(d.to, peer ? peer->local_ : udp::endpoint()) << "the engine sends on its one path";
      // A nonzero segment size means that one entry holds several datagrams back to back. With
      // 3000 bytes and a segment size of 1200, the loop sends 1200, 1200 and 600.
      std::size_t seg = d.segment_size ? d.segment_size : d.data.size();
      for (std::size_t off = 0; off < d.data.size(); off += seg) {
        auto n = std::min(seg, d.data.size() - off);
        datagrams_sent.fetch_add(1);
        // Copied because the other end handles the bytes later on its own loop, when the caller's
        // buffer may have been reused.
        if (peer) peer->arrive(local_, std::vector<std::uint8_t>(d.data.begin() + off, d.data.begin() + off + n));
      }
    }
    if (take < batch.size()) {
      partial_sends.fetch_add(1);
      // Posted so that writable() comes after send() has returned its count, not from inside the
      // call. The captured pointer keeps this end alive until then.
      asio::post(loop_, [self = shared_from_this()] {
        Guard g(*self);
        // close() clears sink_, so a notice still queued at that point must not follow the
        // pointer.
        if (!self->closed) self->sink_->writable();
      });
    }
    return take;
  }

  void close() override {
    Guard g(*this);
    std::lock_guard lk(mu_);
    closed = true;
    // From here on arrive() drops datagrams, and deliveries already queued find no sink and
    // return.
    sink_ = nullptr;
  }

  std::size_t max_take = 3;
  // This and the counters below are atomic because the test thread reads them while the loops are
  // still running.
  std::atomic<bool> closed{false};
  std::atomic<int> datagrams_sent{0};
  std::atomic<int> partial_sends{0};
  std::atomic<int> overlaps{0};

 private:
  // Calls into and out of the transport never overlap across threads: they
  // all run on the endpoint's loop (a send may nest inside a delivery).
  struct Guard {
    // Counts an overlap when another thread is already inside. The lock covers only the
    // bookkeeping, not the guarded call, so an overlap is recorded and not hidden by making one
    // side wait. A send() nested in a delivery has the same thread id and does not count.
    explicit Guard(MemoryEnd& e) : end(e) {
      std::lock_guard lk(end.guard_mu_);
      if (end.depth_ > 0 && end.owner_ != std::this_thread::get_id()) end.overlaps.fetch_add(1);
      end.owner_ = std::this_thread::get_id();
      ++end.depth_;
    }
    ~Guard() {
      std::lock_guard lk(end.guard_mu_);
      --end.depth_;
    }
    MemoryEnd& end;
  };

  // Runs on the sending end's thread, so it only queues the datagram; the sink is called later on
  // this end's own loop.
  void arrive(udp::endpoint from, std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(mu_);
    if (!sink_) return;  // not started or closed: lost on the wire
    // The handler owns the bytes, which keeps the view in the InDatagram valid for the whole
    // delivery.
    asio::post(loop_, [self = shared_from_this(), from, bytes = std::move(bytes)] {
      Guard g(*self);
      DatagramSink* sink;
      {
        std::lock_guard lk(self->mu_);
        // The sink is read again because close() may have run since the datagram was queued. It is
        // copied out and the lock released before deliver(), as a close() from within the delivery
        // would otherwise block on mu_.
        sink = self->sink_;
      }
      if (!sink) return;
      InDatagram d{from, self->local_.address(), bytes};
      sink->deliver({&d, 1});
    });
  }

  udp::endpoint local_;
  std::uint64_t calls_ = 0;
  // Weak, because the two ends point at each other and strong pointers would keep both alive for
  // good.
  std::weak_ptr<MemoryEnd> peer_;
  std::mutex mu_;
  asio::any_io_executor loop_;
  DatagramSink* sink_ = nullptr;
  // Separate from mu_, because start() and close() build a Guard and then take mu_. It covers
  // owner_ and depth_.
  std::mutex guard_mu_;
  std::thread::id owner_;
  int depth_ = 0;
};

// Joins two ends to each other. Their addresses only identify them; the datagrams travel through
// arrive().
struct Wire {
  std::shared_ptr<MemoryEnd> a = std::make_shared<MemoryEnd>(udp::endpoint(asio::ip::make_address("127.0.0.2"), 4001));
  std::shared_ptr<MemoryEnd> b = std::make_shared<MemoryEnd>(udp::endpoint(asio::ip::make_address("127.0.0.3"), 4002));
  Wire() {
    a->connect(b);
    b->connect(a);
  }
};

TEST(QuicTransport, ConnectionRunsOverCallersTransport) {
  Wire wire;
  auto id = testing::make_identity();
  EndpointOptions so, co;
  so.server = *make_server_config(id, lan_transport_config());
  co.default_client =
      *make_client_config(std::make_shared<PinnedOrTofuVerifier>(cert_fingerprint_hex(id.cert_der)), lan_transport_config());
  {
    // The endpoints live in this inner block so that leaving it drops the handles, which is what
    // the wait at the end of the test depends on.
    auto server = Endpoint::from_transport(wire.b, so);
    auto client = Endpoint::from_transport(wire.a, co);
    ASSERT_TRUE(server && client);
    EXPECT_EQ(client->local_endpoint(), wire.a->local_endpoint());
    EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
      auto acc = async::spawn(testing::accept_one(*server));
      auto c = co_await client->connect(wire.b->local_endpoint());
      auto s = co_await acc.join();
      EXPECT_TRUE(c && s);
      if (!c || !s) co_return false;
      EXPECT_EQ(c->remote_address(), wire.b->local_endpoint());
      EXPECT_EQ(s->remote_address(), wire.a->local_endpoint());
      EXPECT_EQ(s->local_ip(), wire.b->local_endpoint().address());
      EXPECT_EQ(c->peer_fingerprint(), cert_fingerprint_hex(id.cert_der));
      EXPECT_EQ(*c->export_keying_material("tervin-test", 32), *s->export_keying_material("tervin-test", 32));

      // 8 MiB one way, then an echoed message, then a close with a reason.
      const std::size_t total = 8u << 20;
      // Returns the number of bytes received, or 0 if a byte was wrong or a later step failed, so
      // one comparison with total covers the whole exchange.
      auto rx = async::spawn([](Connection srv) -> asio::awaitable<std::size_t> {
        auto u = co_await srv.accept_uni();
        if (!u) co_return 0;
        std::vector<std::uint8_t> buf(64 * 1024);
        std::size_t got = 0, bad = 0;
        for (;;) {
          auto n = co_await u->read(buf);
          if (!n || !*n) break;
          // The expected value is the stream offset modulo 251. Since 251 does not divide the
          // buffer size, data shifted by one buffer shows: offset 65536 expects 25, not 0.
          for (std::size_t i = 0; i < **n; ++i) bad += buf[i] != static_cast<std::uint8_t>((got + i) % 251);
          got += **n;
        }
        auto bi = co_await srv.accept_bi();
        if (!bi) co_return 0;
        auto m = co_await bi->recv.read_message(1024);
        if (!m || !*m) co_return 0;
        if (!co_await bi->send.write_message(**m)) co_return 0;
        co_return bad == 0 ? got : 0;
      }(*s));
      auto u = co_await c->open_uni();
      EXPECT_TRUE(u.has_value());
      std::vector<std::uint8_t> chunk(256 * 1024);
      // 32 chunks of 256 KiB make up the 8 MiB exactly.
      for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
        EXPECT_TRUE((co_await u->write_all(chunk)).has_value());
      }
      EXPECT_TRUE(u->finish().has_value());
      auto bi = co_await c->open_bi();
      EXPECT_TRUE(bi.has_value());
      std::vector<std::uint8_t> hello{'h', 'i'};
      EXPECT_TRUE((co_await bi->send.write_message(hello)).has_value());
      auto back = co_await bi->recv.read_message(1024);
      EXPECT_TRUE(back && *back && **back == hello);
      // Joined before the close, so the receiver has finished its part when the connection goes
      // away.
      EXPECT_EQ(co_await rx.join(), total);
      c->close(7, "over the wire");
      auto reason = co_await s->closed();
      EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed);
      EXPECT_EQ(reason.code, 7u);
      EXPECT_EQ(reason.reason, "over the wire");
      co_return true;
    }()));
    EXPECT_GT(wire.a->partial_sends.load(), 0) << "the retry path after writable() ran";
    // 8 MiB in pieces of 1200 bytes is 6990 datagrams, so this end must have sent more than that.
    EXPECT_GT(wire.a->datagrams_sent.load(), static_cast<int>((8u << 20) / 1200));
  }
  // Every handle gone: both endpoints close their transport once their
  // connections have finished.
  for (int i = 0; i < 500 && !(wire.a->closed && wire.b->closed); ++i) {
    // Closing goes on in the loops after the block has ended; 500 waits of 10 ms allow it about
    // five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(wire.a->closed && wire.b->closed);
  EXPECT_EQ(wire.a->overlaps.load() + wire.b->overlaps.load(), 0);
}

TEST(QuicTransport, RawDatagramsAndStrayPacketsOverCallersTransport) {
  Wire wire;
  // Shared pointers let the callback, which runs on the endpoint's loop, own the counters together
  // with the test.
  auto foreign = std::make_shared<std::atomic<int>>(0);
  auto from_ok = std::make_shared<std::atomic<bool>>(false);
  EndpointOptions bo;
  bo.server = *make_server_config(testing::make_identity(), lan_transport_config());
  auto peer_addr = wire.a->local_endpoint();
  bo.on_foreign = [foreign, from_ok, peer_addr](const udp::endpoint& from, std::span<const std::uint8_t> d) {
    if (from == peer_addr && d.size() == 5) from_ok->store(true);
    foreign->fetch_add(1);
  };
  auto b = Endpoint::from_transport(wire.b, bo);
  // Given neither a server nor a client configuration; this end only sends raw datagrams.
  auto a = Endpoint::from_transport(wire.a, {});
  ASSERT_TRUE(a && b);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both started
  std::uint8_t probe[5] = {'p', 'r', 'o', 'b', 'e'};
  EXPECT_TRUE(a->send_raw(wire.b->local_endpoint(), probe).has_value());
  for (int i = 0; i < 300 && foreign->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(foreign->load(), 1);
  EXPECT_TRUE(from_ok->load());
  // A short-header packet for an unknown connection gets a stateless reset
  // back over the transport.
  int before = wire.b->datagrams_sent.load();
  // QUIC requires a stateless reset to be smaller than the packet that caused it, so the stray
  // must be long enough to leave room for one; 60 bytes is.
  std::vector<std::uint8_t> stray(60, 0x5a);
  // In the first byte of a QUIC packet the top bit is clear for a short header, and the next bit
  // is the fixed bit, which must be set. 0x40 has just that one bit.
  stray[0] = 0x40;
  EXPECT_TRUE(a->send_raw(wire.b->local_endpoint(), stray).has_value());
  for (int i = 0; i < 300 && wire.b->datagrams_sent.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(wire.b->datagrams_sent.load(), before);
  a->close(0, "");
  b->close(0, "");
  for (int i = 0; i < 300 && !(wire.a->closed && wire.b->closed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(wire.a->closed && wire.b->closed);
}

}  // namespace
}  // namespace tervin::quic
