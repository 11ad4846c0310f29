/*
 * Runs one TLS listener that answers a few plain HTTP paths and turns an upgrade request into a
 * framed relay session. A connection passes from accept_loop() to run(), for the handshake and
 * request head, and then to serve_relay(), which wants a signed proof before it forwards packets.
 * forward() collects packets into batches and posts them to the receiver's strand, where push(),
 * take() and start_write() carry them to the socket. A client's own state belongs to its strand,
 * while the maps and counts in Impl are shared under mu.
 */
#include "relay_server.h"

// GCC 12 misreads coroutine frame deallocation (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "identity/crypto.h"
#include "vantel/relay_proto.h"

namespace tervin::relayd {
namespace {

namespace rp = vantel::relay;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// Takes the key's leading bytes as the hash without mixing them. Keys that share those bytes meet
// in one bucket and are still told apart by the full comparison.
struct KeyHash {
  std::size_t operator()(const rp::Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// Public ids only: enough of the key to tell endpoints apart in logs.
std::string short_id(const rp::Key& k) {
  // Gives 16 hex digits for the first 8 bytes, high half first: the byte 0xA7 becomes "a7".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) {
    s.push_back(kHex[k[i] >> 4]);
    s.push_back(kHex[k[i] & 15]);
  }
  return s;
}

// Frames for one client: a batch of packets from one sender, or a frame of
// the relay's own.
struct Out {
  std::vector<std::uint8_t> bytes;
  // Shared, because a batch can still wait at a receiver after its sender is gone.
  std::shared_ptr<std::atomic<std::size_t>> budget;  // the sender's, released once written
  // What forward() added to the budget for this batch; exactly this much must be given back, once,
  // whether the batch is written or dropped.
  std::size_t charged = 0;
  std::size_t packets = 0;
  rp::Key from{};  // the sender of the packets
};

// Packets bound for one client leave in batches of about this size, and its
// writes take about this much at a time, so that one sender's backlog delays
// another's packets by little.
constexpr std::size_t kBatchBytes = 32 * 1024;
// The limit is tested before a batch is taken, so a write can overshoot it by part of a batch.
constexpr std::size_t kWriteBytes = 64 * 1024;
// Room for a full batch and one more packet, so appending never moves it.
constexpr std::size_t kBatchReserve = kBatchBytes + 2048;

}  // namespace

struct Client;

// The state shared by the clients. mu guards by_id, live, relay_clients and draining; the packet
// counters are atomic because client threads update them without the lock.
struct RelayServer::Impl {
  explicit Impl(RelayOptions o) : opt(std::move(o)) {}
  RelayOptions opt;
  // One context per thread, each client on one of them: a client's reads,
  // writes and timers stay on its thread, and threads share no run queue.
  asio::io_context io{1};
  // Filled before the accept loop starts and left unchanged while threads run, so it is read
  // without a lock.
  std::vector<std::unique_ptr<asio::io_context>> more_io;
  std::size_t next_io = 0;
  // Deals connections out in rotation: with one extra context, k runs 0, 1, 0, 1. Only
  // accept_loop() calls it, so next_io needs no lock.
  asio::io_context& pick_io() {
    std::size_t k = next_io++ % (more_io.size() + 1);
    return k == 0 ? io : *more_io[k - 1];
  }
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::mutex mu;
  std::unordered_map<rp::Key, std::shared_ptr<Client>, KeyHash> by_id;
  // Keeps a connection owned from accept until shut() removes it.
  std::unordered_set<std::shared_ptr<Client>> live;
  // Connections that hold a relay slot, taken in run() before the proof is checked; health
  // requests take none.
  std::size_t relay_clients = 0;
  bool draining = false;
  std::atomic<std::uint64_t> forwarded_bytes{0}, forwarded_packets{0}, dropped_packets{0};

  asio::awaitable<void> accept_loop();
  void drain();
};

// One connection, from TLS handshake to close. Pending handlers and coroutines hold a shared_ptr
// to it, so it outlives its removal from the relay's maps.
struct Client : std::enable_shared_from_this<Client> {
  Client(RelayServer::Impl& r, asio::io_context& ctx, tcp::socket s)
      : relay(r), strand(asio::make_strand(ctx)), stream(std::move(s), r.ssl), deadline(strand), idle(strand) {}

  RelayServer::Impl& relay;
  Strand strand;
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer deadline;
  asio::steady_timer idle;
  std::string peer;
  std::string host;
  rp::Key id{};
  bool authed = false;
  // True while this client holds a slot in relay_clients, so that shut() gives back just what was
  // taken.
  bool counted = false;
  // Set by kick(): nothing more is queued, but what already waits may still be written. closed
  // means the socket is gone as well.
  bool closing = false;
  bool closed = false;
  // The relay's own frames go first; packets leave round-robin by sender, so
  // a flooding sender waits behind its own backlog, not the others.
  std::deque<Out> control;
  std::unordered_map<rp::Key, std::deque<Out>, KeyHash> by_sender;
  std::deque<rp::Key> turn;  // senders with packets waiting, in turn order
  // Bytes in control and by_sender together. Bytes handed to a running write are no longer
  // counted.
  std::size_t queued = 0;
  // Allows one write at a time on the stream, since overlapping writes would mix their bytes.
  bool writing = false;
  // wbuf and in_flight own the memory that gather points into, so they must stay unchanged until
  // the write completes.
  std::vector<std::uint8_t> wbuf;
  std::vector<Out> in_flight;
  std::vector<asio::const_buffer> gather;
  // Bytes of this client's packets waiting at receivers. It is atomic because receivers subtract
  // from it on their own strands.
  std::shared_ptr<std::atomic<std::size_t>> budget = std::make_shared<std::atomic<std::size_t>>(0);
  Clock::time_point last_rx = Clock::now();
  std::unordered_map<rp::Key, Clock::time_point, KeyHash> gone_sent;

  asio::awaitable<void> run();
  asio::awaitable<void> serve_relay(std::string leftover);
  asio::awaitable<void> idle_loop();
  asio::awaitable<void> write_now(std::string_view bytes);

  // Everything below runs on the strand.
  void push(Out o) {
    // The batch is refused whole and its charge returned. With a limit of 4,194,304 and 4,190,000
    // bytes queued, a batch of 10,000 is dropped.
    if (closing || closed || queued + o.bytes.size() > relay.opt.queue_limit) {
      if (o.budget) o.budget->fetch_sub(o.charged);
      relay.dropped_packets.fetch_add(o.packets, std::memory_order_relaxed);
      return;
    }
    queued += o.bytes.size();
    auto& q = by_sender[o.from];
    // A sender stands in turn once, exactly while its queue has something in it. The test must
    // come before the batch is added.
    if (q.empty()) turn.push_back(o.from);
    q.push_back(std::move(o));
    start_write();
  }
  // Queues a frame of the relay's own. It has no budget and a packet count of zero, which is how
  // take() recognises it, and queue_limit does not hold it back.
  void push_frame(rp::FrameType t, std::span<const std::uint8_t> payload) {
    if (closing || closed) return;
    Out o;
    rp::append_frame(o.bytes, t, payload);
    queued += o.bytes.size();
    control.push_back(std::move(o));
    start_write();
  }
  // Packet batches go out from their own buffers (gathered, not copied a
  // second time); the relay's small frames are joined into one.
  void take(Out& o) {
    // Must come before the bytes are cleared or moved away, or queued would keep counting them.
    queued -= o.bytes.size();
    if (o.packets == 0) {
      wbuf.insert(wbuf.end(), o.bytes.begin(), o.bytes.end());
      o.bytes.clear();
    }
    in_flight.push_back(std::move(o));
  }
  // Starts the next write if none is running. The completion handler calls it again, so the queues
  // drain without further prompting.
  void start_write() {
    if (writing || closed) return;
    if (control.empty() && turn.empty()) {
      // The last frame of a kicked client has been written, so the socket can go.
      if (closing) shut();
      return;
    }
    wbuf.clear();
    in_flight.clear();
    while (!control.empty()) {
      take(control.front());
      control.pop_front();
    }
    std::size_t taken = wbuf.size();
    // Suppose A has three batches of 32 KiB and B has one, with A first in turn. This write takes
    // one from A and one from B, reaches 64 KiB and stops; A's other two go in the next.
    while (!turn.empty() && taken < kWriteBytes) {
      const rp::Key from = turn.front();
      turn.pop_front();
      auto it = by_sender.find(from);
      taken += it->second.front().bytes.size();
      take(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        by_sender.erase(it);
      } else {
        turn.push_back(from);
      }
    }
    gather.clear();
    if (!wbuf.empty()) gather.push_back(asio::buffer(wbuf));
    for (auto& o : in_flight) {
      if (!o.bytes.empty()) gather.push_back(asio::buffer(o.bytes));
    }
    writing = true;
    // The handler's self keeps the client, and with it the buffers, alive until the write ends.
    asio::async_write(stream, gather,
                      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, std::size_t) {
                        self->writing = false;
                        // The charge is returned on failure too, otherwise the sender's budget
                        // would stay used up.
                        for (auto& o : self->in_flight) {
                          if (o.budget) o.budget->fetch_sub(o.charged);
                        }
                        self->in_flight.clear();
                        if (ec) {
                          self->shut();
                          return;
                        }
                        self->start_write();
                      }));
  }
  // Sends a last frame with the reason and closes once it is written.
  void kick(rp::FrameType t, std::string_view reason) {
    if (closing || closed) return;
    spdlog::info("closing {}{}: {}", peer, authed ? " (" + short_id(id) + ")" : "", reason);
    push_frame(t, {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
    // Set after push_frame(), which would otherwise refuse the last frame.
    closing = true;
    // Whatever the peer does, the socket goes within a second.
    deadline.expires_after(std::chrono::seconds(1));
    deadline.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->shut();
    });
    start_write();
  }
  // Closes at once and undoes what the client registered. A second call does nothing. It locks mu,
  // so the caller must not hold it.
  void shut() {
    if (closed) return;
    closed = true;
    std::error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
    deadline.cancel();
    idle.cancel();
    // Returns the charges of batches still queued. Those in flight are left to the write handler,
    // so no charge is returned twice.
    for (auto& [from, q] : by_sender) {
      for (auto& o : q) {
        if (o.budget) o.budget->fetch_sub(o.charged);
      }
    }
    by_sender.clear();
    turn.clear();
    control.clear();
    queued = 0;
    // Erasing from live may drop another owner, so this one holds the client until the function
    // ends.
    auto self = shared_from_this();
    std::lock_guard lk(relay.mu);
    relay.live.erase(self);
    if (counted) relay.relay_clients--;
    counted = false;
    if (authed) {
      auto it = relay.by_id.find(id);
      // A newer connection may have taken over the same id; its entry must stay.
      if (it != relay.by_id.end() && it->second == self) relay.by_id.erase(it);
    }
  }
  // Packets of one read for one destination, handed over in one post.
  struct Batch {
    rp::Key dst{};
    // Held from the first lookup, so later packets for the same destination need no lock until the
    // next flush.
    std::shared_ptr<Client> to;
    Out out;
  };
  void forward(const rp::Key& dst, std::span<const std::uint8_t> data, std::vector<Batch>& batches);
  void flush(std::vector<Batch>& batches);
};

// A write error is not reported here. The caller shuts the client down next or meets the failure
// on its next read.
asio::awaitable<void> Client::write_now(std::string_view bytes) {
  std::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Runs on the sender's strand and touches the receiver only by posting to its strand. Finds or
// opens the batch for dst, then appends the packet if the sender's budget allows.
void Client::forward(const rp::Key& dst, std::span<const std::uint8_t> data, std::vector<Batch>& batches) {
  Batch* b = nullptr;
  for (auto& x : batches) {
    if (x.dst == dst) b = &x;
  }
  if (!b) {
    std::shared_ptr<Client> d;
    {
      std::lock_guard lk(relay.mu);
      auto it = relay.by_id.find(dst);
      if (it != relay.by_id.end()) d = it->second;
    }
    if (!d) {
      auto now = Clock::now();
      auto& last = gone_sent[dst];
      // Further packets to the same absent id within a second bring no new notice, unless the map
      // was emptied in between.
      if (now - last >= std::chrono::seconds(1)) {
        last = now;
        push_frame(rp::FrameType::PeerGone, dst);
      }
      // Bounds the map at 1024 entries. It comes last because last refers into the map.
      if (gone_sent.size() > 1024) gone_sent.clear();
      return;
    }
    b = &batches.emplace_back();
    b->dst = dst;
    b->to = std::move(d);
    b->out.budget = budget;
    b->out.from = id;
    b->out.bytes.reserve(kBatchReserve);
  } else if (b->out.bytes.size() >= kBatchBytes) {
    // A full batch goes now; the next one starts empty.
    asio::post(b->to->strand, [d = b->to, o = std::move(b->out)]() mutable { d->push(std::move(o)); });
    // Moving an Out leaves its charged and packets values behind and takes its budget pointer, so
    // the batch must start from a fresh one.
    b->out = Out{};
    b->out.budget = budget;
    b->out.from = id;
    b->out.bytes.reserve(kBatchReserve);
  }
  std::size_t cost = data.size() + rp::kHeaderLen + 32;
  // Only this strand adds to the budget, while others subtract. A stale read can therefore only be
  // too high, and the limit holds without a compare-and-swap.
  if (budget->load(std::memory_order_relaxed) + cost > relay.opt.client_budget) {
    relay.dropped_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  budget->fetch_add(cost);
  rp::append_frame(b->out.bytes, rp::FrameType::RecvPacket, id, data);
  b->out.charged += cost;
  b->out.packets++;
  // Counted on joining a batch; if push() later refuses that batch, the packet is counted as
  // dropped as well.
  relay.forwarded_packets.fetch_add(1, std::memory_order_relaxed);
  relay.forwarded_bytes.fetch_add(data.size(), std::memory_order_relaxed);
}

void Client::flush(std::vector<Batch>& batches) {
  for (auto& b : batches) {
    // A batch stays empty when the budget refused its packets.
    if (b.out.packets == 0) continue;
    // Posts from one sender to one strand run in order, so its packets keep their sequence.
    asio::post(b.to->strand, [d = b.to, o = std::move(b.out)]() mutable { d->push(std::move(o)); });
  }
  batches.clear();
}

asio::awaitable<void> Client::idle_loop() {
  auto self = shared_from_this();
  // With a timeout of 60 s it looks every 15 s, so a silent client goes after roughly 60 to 75 s.
  auto step = std::max<std::chrono::milliseconds>(relay.opt.idle_timeout / 4, std::chrono::milliseconds(50));
  while (!closed && !closing) {
    idle.expires_after(step);
    std::error_code ec;
    co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Both shut() and kick() can happen during the wait, so the state is checked again.
    if (closed || closing) break;
    if (Clock::now() - last_rx > relay.opt.idle_timeout) kick(rp::FrameType::Refused, rp::refusal::kIdle);
  }
}

asio::awaitable<void> Client::run() {
  auto self = shared_from_this();
  std::error_code ec;
  auto ep = stream.lowest_layer().remote_endpoint(ec);
  peer = ec ? "?" : (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) + ":" +
                        std::to_string(ep.port());
  stream.lowest_layer().set_option(tcp::no_delay(true), ec);
  // Unsent bytes wait in our queues, where senders take turns, not in the
  // kernel's first-come buffer.
  int lowat = static_cast<int>(kWriteBytes);
  ::setsockopt(stream.lowest_layer().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  // One deadline covers the handshake, the request head and the proof together; progress does not
  // extend it. When it fires, shut() closes the socket and the pending read or handshake ends with
  // an error.
  deadline.expires_after(relay.opt.auth_timeout);
  deadline.async_wait([self](std::error_code e) {
    if (!e && !self->authed) self->shut();
  });
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    spdlog::debug("TLS handshake with {} failed: {}", peer, ec.message());
    shut();
    co_return;
  }
  std::string head;
  std::array<char, 4096> buf;
  std::size_t end = std::string::npos;
  // Searches the whole head again after a read, so a terminator split between two reads is found.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > rp::kMaxRequestHead) break;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      shut();
      co_return;
    }
    head.append(buf.data(), n);
  }
  // The second test catches a terminator that arrived in the last read but lies past the limit.
  if (end == std::string::npos || end + 4 > rp::kMaxRequestHead) {
    co_await write_now(rp::http_response(400, "Bad Request", rp::refusal::kBadRequest));
    shut();
    co_return;
  }
  // Bytes that arrived behind the head already belong to the frame stream and are handed to the
  // frame reader.
  std::string leftover = head.substr(end + 4);
  head.resize(end + 4);
  auto req = rp::parse_request_head(head);
  if (!req) {
    co_await write_now(rp::http_response(400, "Bad Request", rp::refusal::kBadRequest));
    shut();
    co_return;
  }
  bool get = req->method == "GET" || req->method == "HEAD";
  if (get && req->path == "/healthz") {
    co_await write_now(rp::http_response(200, "OK", "ok"));
  } else if (get && req->path == "/ping") {
    co_await write_now(rp::http_response(200, "OK", "pong"));
  } else if (get && req->path == "/generate_204") {
    co_await write_now("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (req->method == "GET" && req->path == rp::kUpgradePath && req->upgrade == rp::kUpgradeProtocol) {
    // Host as the client sent it: part of what it signs.
    for (std::size_t pos = 0; pos < head.size();) {
      // The head ends in a blank line, so this search succeeds until pos reaches the end.
      auto e = head.find("\r\n", pos);
      auto line = std::string_view(head).substr(pos, e - pos);
      if (line.size() > 5 && (line.substr(0, 5) == "Host:" || line.substr(0, 5) == "host:")) {
        auto v = line.substr(5);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        host = std::string(v);
      }
      pos = e + 2;
    }
    bool token_ok = relay.opt.tokens.empty();
    auto token = rp::bearer_token(req->authorization);
    // token_equal() stands first so that it runs for each token, even after a match.
    for (auto& t : relay.opt.tokens) token_ok = rp::token_equal(token, t) || token_ok;
    if (!token_ok) {
      spdlog::info("refused {}: {}", peer, rp::refusal::kBadToken);
      co_await write_now(rp::http_response(401, "Unauthorized", rp::refusal::kBadToken));
      shut();
      co_return;
    }
    std::string_view refusal;
    {
      std::lock_guard lk(relay.mu);
      if (relay.draining) {
        refusal = rp::refusal::kShutdown;
      } else if (relay.relay_clients >= relay.opt.max_clients) {
        refusal = rp::refusal::kFull;
      } else {
        // The test and the increment share one lock, so two connections cannot both take the last
        // slot.
        relay.relay_clients++;
        counted = true;
      }
    }
    if (!refusal.empty()) {
      spdlog::info("refused {}: {}", peer, refusal);
      co_await write_now(rp::http_response(503, "Service Unavailable", refusal));
      shut();
      co_return;
    }
    co_await serve_relay(std::move(leftover));
  } else {
    co_await write_now(rp::http_response(404, "Not Found", rp::refusal::kNotFound));
  }
  // When closing is set, the last frame may still be on its way; the write handler or the
  // one-second timer closes the socket.
  if (!closing) shut();
}

// Sends the challenge, then reads frames until an error or a close. The first frame must be the
// proof; a second one is refused as unexpected.
asio::awaitable<void> Client::serve_relay(std::string leftover) {
  std::error_code ec;
  std::array<std::uint8_t, rp::kChallengeLen> challenge;
  RAND_bytes(challenge.data(), static_cast<int>(challenge.size()));
  std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(rp::kUpgradeProtocol) +
                      "\r\nConnection: Upgrade\r\n\r\n";
  auto ch = rp::encode_frame(rp::FrameType::Challenge, challenge);
  hello.append(ch.begin(), ch.end());
  co_await write_now(hello);
  rp::FrameReader reader(relay.opt.max_frame);
  reader.feed({reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size()});
  std::vector<std::uint8_t> buf(64 * 1024);
  std::vector<Batch> batches;
  // Whatever way the loop ends, packets already taken are handed on.
  struct FlushOnExit {
    Client& c;
    std::vector<Batch>& b;
    // Declared after batches, so it is destroyed first and finds them intact.
    ~FlushOnExit() { c.flush(b); }
  } flush_on_exit{*this, batches};
  std::size_t unflushed = 0;
  while (!closed && !closing) {
    while (auto f = reader.next_view()) {
      last_rx = Clock::now();
      if (!authed) {
        if (f->type != rp::FrameType::Proof) {
          kick(rp::FrameType::Refused, rp::refusal::kUnexpected);
          co_return;
        }
        auto proof = rp::decode_proof(f->payload);
        // Built from this connection's challenge and the Host value read in run(), so both must
        // match what the client signed.
        auto msg = rp::proof_message(challenge, host);
        if (!proof || !identity::verify_ed25519(proof->id, msg, proof->signature)) {
          kick(rp::FrameType::Refused, rp::refusal::kBadProof);
          co_return;
        }
        id = proof->id;
        std::shared_ptr<Client> old;
        {
          std::lock_guard lk(relay.mu);
          auto& slot = relay.by_id[id];
          // Yields the previous holder of the id, or null for a new one. The old client is kicked
          // on its own strand, and its shut() leaves the new entry alone.
          old = std::exchange(slot, shared_from_this());
        }
        authed = true;
        deadline.cancel();
        if (old) asio::post(old->strand, [old] { old->kick(rp::FrameType::Refused, rp::refusal::kReplaced); });
        spdlog::info("{} connected as {}", peer, short_id(id));
        // Nothing suspends between the entry in by_id and this call, so Accepted is queued before
        // a batch that another client posts here.
        push_frame(rp::FrameType::Accepted, {});
        asio::co_spawn(strand, idle_loop(), asio::detached);
        continue;
      }
      switch (f->type) {
        case rp::FrameType::SendPacket: {
          auto p = rp::decode_packet(f->payload);
          forward(p->peer, p->data, batches);
          unflushed += f->payload.size();
          break;
        }
        case rp::FrameType::Ping:
          push_frame(rp::FrameType::Pong, f->payload);
          break;
        case rp::FrameType::Pong:
          break;
        default:
          kick(rp::FrameType::Refused, rp::refusal::kUnexpected);
          co_return;
      }
      if (closing || closed) co_return;
    }
    // The inner loop ends both when a frame is incomplete and when the stream is bad; error()
    // tells the two apart.
    if (!reader.error().empty()) {
      kick(rp::FrameType::Refused, reader.error());
      co_return;
    }
    // Keep gathering while more bytes are at hand; hand the batches on before waiting.
    std::error_code aec;
    // The first part sees bytes OpenSSL has already decrypted, the second those still in the
    // kernel.
    const bool more = SSL_pending(stream.native_handle()) > 0 || stream.lowest_layer().available(aec) > 0;
    // The size test keeps a steady sender from holding its batches back for as long as bytes keep
    // coming.
    if (!more || unflushed >= 256 * 1024) {
      flush(batches);
      unflushed = 0;
    }
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    reader.feed({buf.data(), n});
  }
}

asio::awaitable<void> RelayServer::Impl::accept_loop() {
  for (;;) {
    std::error_code ec;
    asio::io_context& ctx = pick_io();
    // The socket is created on ctx, which ties the client's reads and writes to that context's
    // thread.
    tcp::socket s = co_await acceptor.async_accept(ctx, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // drain() closes the acceptor to end this loop; after other errors it tries again.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    auto c = std::make_shared<Client>(*this, ctx, std::move(s));
    {
      std::lock_guard lk(mu);
      // Half-open and health connections count too, within reason.
      if (live.size() >= opt.max_clients * 2 + 64) {
        std::error_code e2;
        // Closes the socket directly, because shut() would lock mu, which is held here.
        c->stream.lowest_layer().close(e2);
        continue;
      }
      live.insert(c);
    }
    // The handler also runs if run() ends by an exception, so the client still leaves live.
    asio::co_spawn(c->strand, c->run(), [c](std::exception_ptr) {
      // A kicked client closes once its last frame is written.
      if (!c->closing) c->shut();
    });
  }
}

void RelayServer::Impl::drain() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lk(mu);
    if (draining) return;
    draining = true;
    // Works from a copy, since clients remove themselves from live under the same lock while they
    // close.
    all.assign(live.begin(), live.end());
  }
  spdlog::info("draining {} connections", all.size());
  std::error_code ec;
  acceptor.close(ec);
  for (auto& c : all) {
    // authed and the close calls belong to the client's strand, so the decision is made there.
    asio::post(c->strand, [c] {
      if (c->authed) {
        c->kick(rp::FrameType::Closing, rp::refusal::kShutdown);
      } else {
        c->shut();
      }
    });
  }
}

RelayServer::RelayServer(RelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here because Impl is a complete type only in this file.
RelayServer::~RelayServer() = default;

// Returns 2 when the certificate, key or address cannot be used, and 0 after a stop.
int RelayServer::run() {
  auto& o = impl_->opt;
  auto& ssl = impl_->ssl;
  std::error_code ec;
  ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ssl.use_certificate_chain_file(o.cert_file, ec);
  if (ec) {
    spdlog::error("cannot load certificate file {}: {}", o.cert_file, ec.message());
    return 2;
  }
  ssl.use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
  if (ec) {
    spdlog::error("cannot load key file {}: {}", o.key_file, ec.message());
    return 2;
  }
  tcp::endpoint ep;
  {
    std::string_view l = o.listen;
    // The last colon splits the port off, so "[::]:8443" gives "[::]" and "8443"; the brackets are
    // then removed.
    auto colon = l.rfind(':');
    if (colon == std::string_view::npos) {
      spdlog::error("listen address must be host:port: {}", o.listen);
      return 2;
    }
    std::string host(l.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto addr = asio::ip::make_address(host, ec);
    int port = std::atoi(std::string(l.substr(colon + 1)).c_str());
    if (ec || port < 0 || port > 65535) {
      spdlog::error("bad listen address: {}", o.listen);
      return 2;
    }
    ep = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  // Lets an IPv6 wildcard listener take IPv4 connections too. Like address reuse, it must be set
  // before bind().
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(1024, ec);
  if (ec) {
    spdlog::error("cannot listen on {}: {}", o.listen, ec.message());
    return 2;
  }
  // Asks the socket for its port, since a configured port of 0 lets the system choose one.
  auto bound = acc.local_endpoint(ec);
  spdlog::info("relay listening on {}:{}", bound.address().to_string(), bound.port());
  // This thread runs io itself, so threads = 2 adds one context, and 0 or 1 adds none.
  for (unsigned i = 1; i < std::max(1u, o.threads); ++i) impl_->more_io.push_back(std::make_unique<asio::io_context>(1));
  asio::signal_set signals(impl_->io, SIGTERM, SIGINT);
  asio::steady_timer stop_timer(impl_->io);
  signals.async_wait([&](std::error_code e, int) {
    if (e) return;
    impl_->drain();
    stop_timer.expires_after(o.drain_time);
    // Ends the contexts when drain_time is over, whether or not the clients have finished closing.
    stop_timer.async_wait([&](std::error_code) {
      impl_->io.stop();
      for (auto& x : impl_->more_io) x->stop();
    });
  });
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& x : impl_->more_io) {
    // A context without work returns from run() at once, so the guard holds its thread until a
    // client arrives. io needs none, as the accept and signal waits keep it busy.
    keep.push_back(asio::make_work_guard(*x));
    pool.emplace_back([&x] { x->run(); });
  }
  impl_->io.run();
  // Guarded contexts do not run out of work, so they must be stopped before the join.
  for (auto& x : impl_->more_io) x->stop();
  for (auto& t : pool) t.join();
  spdlog::info("relay stopped: {} packets ({} bytes) forwarded, {} dropped", impl_->forwarded_packets.load(),
               impl_->forwarded_bytes.load(), impl_->dropped_packets.load());
  return 0;
}

}  // namespace tervin::relayd
