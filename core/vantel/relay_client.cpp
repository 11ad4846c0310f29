/*
 * Runs one relay connection as a coroutine on a strand: run() repeats session() with a growing
 * pause until stop(), and session() connects, proves the key and then reads frames until something
 * fails, returning the reason as text. Other threads reach the connection's state in two ways:
 * they append frames to `pending` under the owner's mutex, or they post work to the strand. The
 * stream, the timers and flags such as `live` belong to the strand and need no lock. Received
 * packets are gathered in session() and passed on in batches by hand_over().
 */
#include "vantel/relay_client.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <random>

#include "async/runtime.h"
#include "log/log.h"
#include "vantel/relay_proto.h"
#include "wan/https_url.h"

namespace tervin::vantel {
namespace {

namespace rp = relay;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kSendQueueLimit = 1024 * 1024;
constexpr std::size_t kRxBatchBytes = 256 * 1024;

}  // namespace

// Holds a plain reference to its owner, which in turn holds it by shared_ptr. Posted work and
// write handlers therefore capture the owner's shared_ptr, which keeps both alive.
struct RelayClient::Impl {
  Impl(RelayClient& o, async::Strand s) : owner(o), strand(std::move(s)), wake(strand), keep(strand), deadline(strand) {}
  RelayClient& owner;
  async::Strand strand;
  asio::steady_timer wake;
  asio::steady_timer keep;
  asio::steady_timer deadline;
  std::unique_ptr<asio::ssl::context> ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
  bool stopped = false;
  bool reconnect_now = false;
  // Send side: frames gather in `pending` under the owner's mutex.
  std::vector<std::uint8_t> pending;
  // Bytes of the write in flight. async_write does not copy them, so they must stay untouched
  // until its handler runs.
  std::vector<std::uint8_t> wbuf;
  // Under the owner's mutex, like `pending`: set while a do_write() is still due. Of three sends
  // made before that do_write() runs, the first posts and the other two find the flag set, so all
  // three leave in one write.
  bool write_posted = false;
  bool writing = false;
  bool live = false;  // the stream is connected and authenticated
  // Time of the last complete frame of whatever type; keep_alive_loop() judges the relay by it.
  Clock::time_point last_rx;
  // Packets gathered over reads while more bytes are at hand, for one
  // hand-over to the engine.
  struct RxPkt {
    EndpointId src;
    // An offset, not a pointer: `rx_bytes` may move its storage as it grows. hand_over() makes the
    // spans once the bytes are complete.
    std::size_t off, len;
  };
  std::vector<std::uint8_t> rx_bytes;
  std::vector<RxPkt> rx_pkts;
  std::vector<RelayPacket> rx_batch;
  void hand_over() {
    if (rx_pkts.empty()) return;
    rx_batch.clear();
    for (auto& p : rx_pkts) rx_batch.push_back({p.src, {rx_bytes.data() + p.off, p.len}});
    // Runs without the owner's mutex held, so the callback may call send(). The spans point into
    // `rx_bytes`, which is cleared right after, hence the rule that data is valid during the
    // callback only.
    if (owner.cb_.on_packets) owner.cb_.on_packets(rx_batch);
    rx_pkts.clear();
    rx_bytes.clear();
  }

  asio::awaitable<void> run(std::shared_ptr<RelayClient> self);
  asio::awaitable<std::string> session();
  asio::awaitable<void> keep_alive_loop(std::shared_ptr<RelayClient> self);
  // A write in flight still uses the stream: it must not be replaced or
  // destroyed before that write completes (soon, once the socket is closed).
  asio::awaitable<void> wait_write_done() {
    asio::steady_timer t(strand);
    while (writing) {
      t.expires_after(std::chrono::milliseconds(2));
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // Closes the TCP socket without a TLS shutdown. Pending reads and writes then complete with an
  // error, which is how stop(), reconnect() and the timers end a session. The stream object itself
  // stays, because those operations still refer to it.
  void close_stream() {
    if (!stream) return;
    std::error_code ec;
    stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream->lowest_layer().close(ec);
  }
  void do_write() {
    // One write at a time, as the TLS stream requires. Until `live` is set, session() writes the
    // request and the proof itself, and queued frames must not get between them.
    if (writing || !stream || !live) return;
    {
      std::lock_guard lk(owner.mu_);
      write_posted = false;
      if (pending.empty()) return;
      wbuf.clear();
      // Senders go on appending to `pending` while `wbuf` is being written; the swap also hands
      // the old buffer's capacity back for reuse.
      std::swap(wbuf, pending);
    }
    writing = true;
    asio::async_write(*stream, asio::buffer(wbuf),
                      asio::bind_executor(strand, [this, self = owner.shared_from_this()](std::error_code ec, std::size_t) {
                        writing = false;
                        if (ec) {
                          close_stream();
                          return;
                        }
                        // A do_write() that ran during the write returned early and left
                        // `write_posted` set, so no later frame would post another. This call
                        // picks up what gathered meanwhile.
                        do_write();
                      }));
  }
  // For control frames, from the strand. Unlike send() it applies no queue limit, so a ping or
  // pong is queued even behind a full load of packets.
  void queue_frame(rp::FrameType t, std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> data) {
    bool post = false;
    {
      std::lock_guard lk(owner.mu_);
      rp::append_frame(pending, t, prefix, data);
      post = !std::exchange(write_posted, true);
    }
    if (post) asio::post(strand, [this, self = owner.shared_from_this()] { do_write(); });
  }
};

RelayClient::RelayClient(wan::RelayEntry entry, RelayTls tls, identity::EndpointKey key, RelayCallbacks cb,
                         RelayTiming timing)
    : entry_(std::move(entry)), tls_(std::move(tls)), key_(std::move(key)), cb_(std::move(cb)), timing_(timing) {
  // Read from the member, since the parameter `entry` has been moved from.
  status_.url = entry_.relay_url;
}

RelayClient::~RelayClient() = default;

// Works once: a second call, or a call after stop(), does nothing. The client must be owned by a
// shared_ptr. The coroutine holds a reference to it until its loop ends, so dropping the last
// outside reference does not end the connection; stop() does.
void RelayClient::start(std::optional<async::LoopExecutor> loop) {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(mu_);
    if (impl_ || stopped_) return;
    impl_ = std::make_shared<Impl>(*this, asio::make_strand(loop ? *loop : async::runtime().get_executor()));
    impl = impl_;
  }
  asio::co_spawn(impl->strand, impl->run(shared_from_this()), asio::detached);
}

// Final, and returns before the connection is closed: the rest happens on the strand. Called
// before start(), it just makes that start() do nothing. Cancelling `wake` ends a back-off wait,
// and closing the stream fails the read that session() waits on.
void RelayClient::stop() {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    impl = impl_;
  }
  if (!impl) return;
  asio::post(impl->strand, [self = shared_from_this(), impl] {
    auto& i = *impl;
    i.stopped = true;
    i.wake.cancel();
    i.keep.cancel();
    i.deadline.cancel();
    i.close_stream();
  });
}

void RelayClient::reconnect() {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(mu_);
    impl = impl_;
  }
  if (!impl) return;
  asio::post(impl->strand, [self = shared_from_this(), impl] {
    auto& i = *impl;
    i.reconnect_now = true;
    // Covers both situations: the cancel ends a back-off wait in progress, the close below ends a
    // running session.
    i.wake.cancel();
    i.close_stream();
  });
}

wan::RelayStatus RelayClient::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool RelayClient::send(const EndpointId& dst, std::span<const std::uint8_t> data) {
  // A cheap way out without the lock; a connection lost just after this test is noticed by the
  // write instead.
  if (!connected_.load(std::memory_order_relaxed)) {
    packets_dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool post = false;
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(mu_);
    if (!impl_) return false;
    // Tested before appending, so the queue can pass 1 MiB by at most one packet's frame.
    if (impl_->pending.size() > kSendQueueLimit) {
      packets_dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    rp::append_frame(impl_->pending, rp::FrameType::SendPacket, dst, data);
    post = !std::exchange(impl_->write_posted, true);
    if (post) impl = impl_;
  }
  // Counted when queued, payload only: a 100-byte packet adds 100, without the frame header and
  // destination, and stays counted if the write later fails.
  bytes_sent_.fetch_add(data.size(), std::memory_order_relaxed);
  packets_sent_.fetch_add(1, std::memory_order_relaxed);
  // On the client's own loop the post costs no wake-up, and the write runs
  // once the caller's batch of packets is queued.
  if (post) asio::post(impl->strand, [self = shared_from_this(), impl] { impl->do_write(); });
  return true;
}

asio::awaitable<void> RelayClient::Impl::run(std::shared_ptr<RelayClient> self) {
  (void)self;  // keeps the client alive while it runs
  std::mt19937 rng(std::random_device{}());
  auto backoff = owner.timing_.backoff_min;
  while (!stopped) {
    {
      std::lock_guard lk(owner.mu_);
      owner.status_.state = wan::RelayStatus::State::Connecting;
    }
    auto started = Clock::now();
    std::string failure = co_await session();
    // The order matters: `live` off stops new writes, `connected_` off turns senders away, and
    // closing the socket makes a write in flight fail so that the wait below ends soon. Only then
    // may the next session() replace the stream.
    live = false;
    owner.connected_.store(false);
    keep.cancel();
    close_stream();
    co_await wait_write_done();
    {
      std::lock_guard lk(owner.mu_);
      owner.status_.state = wan::RelayStatus::State::Disconnected;
      owner.status_.last_failure = failure;
      // Frames meant for the lost connection are dropped, not carried over to the next one.
      pending.clear();
    }
    if (stopped) break;
    log::get("vantel")->info("relay {}: {}", owner.entry_.relay_url, failure);
    // A session that lasted over five seconds starts the back-off afresh. With the default timing,
    // quick failures in a row wait 250, 500, 1000, 2000, 4000 and then 8000 ms each time, plus
    // jitter.
    if (Clock::now() - started > std::chrono::seconds(5) || std::exchange(reconnect_now, false)) {
      backoff = owner.timing_.backoff_min;
    }
    // Up to a quarter is added, so that many clients of one relay do not return in step: 250 ms
    // becomes 250 to 312 ms.
    auto jitter = std::uniform_int_distribution<long>(0, backoff.count() / 4)(rng);
    wake.expires_after(backoff + std::chrono::milliseconds(jitter));
    std::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff = std::min(backoff * 2, owner.timing_.backoff_max);
  }
  // Drop the stream while still on the strand: no handler may touch it later.
  co_await wait_write_done();
  stream.reset();
  ctx.reset();
}

asio::awaitable<void> RelayClient::Impl::keep_alive_loop(std::shared_ptr<RelayClient> self) {
  (void)self;
  std::uint64_t n = 0;
  while (live && !stopped) {
    keep.expires_after(owner.timing_.keep_alive);
    std::error_code ec;
    co_await keep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelling `keep` at the end of a session arrives here as an error and ends the loop; the
    // next accepted session starts its own.
    if (ec || !live) co_return;
    // With the default 10 s, a silence of more than 30 s counts as a dead connection. Closing the
    // stream makes the read in session() fail, and run() takes over from there.
    if (Clock::now() - last_rx > owner.timing_.keep_alive * 3) {
      close_stream();  // the relay stopped answering
      co_return;
    }
    std::array<std::uint8_t, 8> p{};
    ++n;
    // The counter goes out lowest byte first, to fill the 8 bytes a ping must have. Pongs are not
    // matched against it; their arrival alone refreshes `last_rx`.
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
    queue_frame(rp::FrameType::Ping, {}, p);
  }
}

asio::awaitable<std::string> RelayClient::Impl::session() {
  auto url = wan::parse_https_url(owner.entry_.relay_url);
  if (!url) co_return "invalid relay URL";
  std::string host = url->host;
  // Takes the brackets off an IPv6 literal for resolving and certificate checks: of 5 characters
  // the middle 3 remain. `host_header` below keeps them.
  if (url->host_kind == wan::UrlHostKind::Ipv6 && host.size() >= 2) host = host.substr(1, host.size() - 2);
  std::uint16_t port = url->port.value_or(443);
  // Carries the port only when the URL names one. The same text goes into the Host header and the
  // signed proof, so both must be built from this one string.
  std::string host_header = url->host + (url->port ? ":" + std::to_string(*url->port) : "");
  std::error_code ec;

  ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  switch (owner.tls_.mode) {
    case RelayTls::Mode::System:
      ctx->set_default_verify_paths(ec);
      ctx->set_verify_mode(asio::ssl::verify_peer);
      break;
    case RelayTls::Mode::CustomRoots: {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
      // Only these roots count, since the system's paths are not loaded in this mode. An entry
      // that does not parse is passed over. The store takes its own reference, so ours is released
      // after adding.
      for (auto& der : owner.tls_.roots) {
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x) {
          X509_STORE_add_cert(store, x);
          X509_free(x);
        }
      }
      ctx->set_verify_mode(asio::ssl::verify_peer);
      break;
    }
    case RelayTls::Mode::InsecureAny:
      ctx->set_verify_mode(asio::ssl::verify_peer);
      ctx->set_verify_callback(wan::InsecureRelayTlsVerifier{});
      break;
  }
  stream = std::make_unique<asio::ssl::stream<tcp::socket>>(strand, *ctx);
  SSL* ssl = stream->native_handle();
  if (owner.tls_.mode != RelayTls::Mode::InsecureAny) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Chain verification alone would accept a valid certificate of some other host. This ties it
    // to the URL's host, by name or by IP address.
    if (url->host_kind == wan::UrlHostKind::Domain) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
  }
  // Server name indication is defined for DNS names, not for address literals.
  if (url->host_kind == wan::UrlHostKind::Domain) SSL_set_tlsext_host_name(ssl, host.c_str());

  // Connect, TLS and the proof share one limit.
  deadline.expires_after(std::chrono::seconds(10));
  // Setting a new expiry cancels a wait left from an earlier attempt; that handler then gets an
  // error and does nothing.
  deadline.async_wait([this](std::error_code e) {
    if (!e && !live) close_stream();
  });
  std::vector<tcp::endpoint> targets;
  // A literal address needs no DNS. A name makes this fail, and that error only selects the
  // resolver branch.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    targets.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(strand);
    auto res = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "relay DNS resolve failed: " + ec.message();
    for (auto& r : res) targets.push_back(r.endpoint());
  }
  co_await asio::async_connect(stream->lowest_layer(), targets, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "relay connect failed: " + ec.message();
  stream->lowest_layer().set_option(tcp::no_delay(true), ec);
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::string text = ec.message();
    // The handshake error by itself is vague; the verify result names the certificate problem,
    // such as an expired one.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(vr)) + ")";
    co_return "relay TLS handshake failed: " + text;
  }
  std::string req = rp::upgrade_request(host_header, owner.entry_.access_token.value_or(""));
  co_await asio::async_write(*stream, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "relay connection lost: " + ec.message();

  std::string head;
  std::array<std::uint8_t, 16 * 1024> buf;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > rp::kMaxRequestHead) co_return "relay sent a malformed reply";
    std::size_t n = co_await stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "relay connection lost: " + ec.message();
    head.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  // The last read may bring bytes beyond the blank line. With 205 bytes read and a 200-byte head,
  // the other 5 already belong to the frames, or to the body of a refusal, and must not be lost.
  std::string rest = head.substr(end + 4);
  auto reply = rp::parse_response_head(std::string_view(head).substr(0, end + 4));
  if (!reply) co_return "relay sent a malformed reply";
  if (reply->status != 101) {
    // The body serves as the failure text, so at most 1024 bytes are read: a length of 5000 gives
    // 1024. If the connection ends early, what has arrived is used; an empty body falls back to
    // the status number.
    std::size_t want = std::min<std::size_t>(reply->content_length, 1024);
    while (rest.size() < want) {
      std::size_t n = co_await stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      rest.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    rest.resize(std::min(rest.size(), want));
    co_return "relay refused: " + (rest.empty() ? "HTTP " + std::to_string(reply->status) : rest);
  }
  rp::FrameReader reader;
  reader.feed({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
  bool authed = false;
  std::vector<std::uint8_t> rbuf(64 * 1024);
  for (;;) {
    while (auto f = reader.next_view()) {
      last_rx = Clock::now();
      std::string_view text(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
      switch (f->type) {
        case rp::FrameType::Challenge: {
          if (authed) co_return "relay sent an unexpected frame";
          // The signature covers the challenge and the host, so it fits neither another challenge
          // nor another relay host. `f->payload` stays valid across the write below because the
          // reader is not fed meanwhile.
          auto sig = owner.key_.sign(rp::proof_message(f->payload, host_header));
          if (!sig) co_return "cannot sign the relay challenge: " + sig.error().cause();
          rp::Proof proof{owner.key_.public_key(), *sig};
          auto bytes = rp::encode_frame(rp::FrameType::Proof, rp::encode_proof(proof));
          co_await asio::async_write(*stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return "relay connection lost: " + ec.message();
          break;
        }
        case rp::FrameType::Accepted:
          if (authed) co_return "relay sent an unexpected frame";
          authed = true;
          live = true;
          deadline.cancel();
          {
            std::lock_guard lk(owner.mu_);
            owner.status_.state = wan::RelayStatus::State::Connected;
            owner.status_.last_failure.clear();
          }
          owner.connected_.store(true);
          asio::co_spawn(strand, keep_alive_loop(owner.shared_from_this()), asio::detached);
          // Frames queued before this point, such as a pong, found `live` unset and left
          // `write_posted` set. Without this call no later send would post a write.
          do_write();
          break;
        case rp::FrameType::Refused:
          co_return "relay refused: " + std::string(text);
        case rp::FrameType::Closing:
          co_return "relay closed the connection: " + std::string(text);
        case rp::FrameType::RecvPacket:
          if (authed) {
            auto p = rp::decode_packet(f->payload);
            // Used without a test: next_view() lets a RecvPacket through only with 32 bytes or
            // more, which is all decode_packet() asks for.
            rx_pkts.push_back({p->peer, rx_bytes.size(), p->data.size()});
            rx_bytes.insert(rx_bytes.end(), p->data.begin(), p->data.end());
          }
          break;
        case rp::FrameType::PeerGone:
          if (authed && owner.cb_.on_peer_gone) {
            EndpointId id;
            // Exactly 32 bytes, as check_frame() has ensured, so the copy fills the id and no
            // more.
            std::copy(f->payload.begin(), f->payload.end(), id.begin());
            owner.cb_.on_peer_gone(id);
          }
          break;
        case rp::FrameType::Ping:
          queue_frame(rp::FrameType::Pong, {}, f->payload);
          break;
        case rp::FrameType::Pong:
          break;
        default:
          // Also covers types that only a client sends, such as Proof and SendPacket.
          co_return "relay sent an unexpected frame";
      }
    }
    // Bigger batches make the engine's turns fewer, and its acknowledgements.
    std::error_code aec;
    // Looks at bytes already decrypted and at those still waiting in the socket.
    const bool more = SSL_pending(ssl) > 0 || stream->lowest_layer().available(aec) > 0;
    // The cap keeps a steady stream from holding packets back: at 256 KiB they are handed over
    // although more is at hand.
    if (!more || rx_bytes.size() >= kRxBatchBytes) hand_over();
    // next_view() returns nothing both for an incomplete frame and for a bad one; only the error
    // text tells them apart.
    if (!reader.error().empty()) co_return "relay sent a " + std::string(reader.error());
    std::size_t n = co_await stream->async_read_some(asio::buffer(rbuf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "relay connection lost: " + ec.message();
    reader.feed({rbuf.data(), n});
  }
}

}  // namespace tervin::vantel
