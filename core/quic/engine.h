// Internals of the QUIC layer: the endpoint core (socket, routing), the
// connection core (one ngtcp2_conn and its TLS session) and the stream core
// (send and receive buffers). Only core/quic sources include this.
//
// Locking: ConnCore::mu guards the ngtcp2 connection, its TLS session and
// every stream buffer of the connection; every ngtcp2 call is made with it
// held. Received datagrams, timer expiries and sends run on the endpoint's
// event loop (one thread, see async::next_loop), which every connection of
// the endpoint shares; a latency-bound send (SendStream::try_write, the
// first client flight, a server's first answer) may instead run on the
// calling thread under that mutex. EndpointCore::mu guards routing tables
// only. Order:
// a connection's mu may be held while taking the endpoint's mu, never the
// other way round. Waiters are always resumed by posting, never inline, so
// no ngtcp2 call is re-entered from a callback.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/retry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "async/runtime.h"
#include "async/wait_queue.h"
#include "quic/connection.h"
#include "quic/datagram_transport.h"
#include "quic/endpoint.h"
#include "quic/udp_transport.h"
#include "quic/udp_writer.h"
#include "quic/tls_internal.h"
#include "wire/shared_bytes.h"

namespace tervin::quic::detail {

inline constexpr std::size_t kCidLen = 18;
inline constexpr std::size_t kMaxUdpPayload = 1200;
inline constexpr std::size_t kMaxGsoSegments = kGsoSegments;
inline constexpr std::size_t kMaxShards = 16;  // as many as the runtime has loops

// How many sockets a sharded endpoint may have: connection ids carry their
// shard as the first byte modulo this.
unsigned shard_modulus();

using Loop = async::LoopExecutor;

ngtcp2_tstamp now_ts();

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  bool operator==(const SockAddr& o) const;
  asio::ip::udp::endpoint endpoint() const;  // IPv4-mapped shown as IPv4
  asio::ip::udp::endpoint raw_endpoint() const;  // as stored
  static SockAddr from(const asio::ip::udp::endpoint& ep);
};

// Received datagrams waiting for their connection, in one buffer.
struct Inbox {
  struct Pkt {
    std::size_t off, len;
    SockAddr remote;
    std::optional<asio::ip::address> local_ip;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Pkt> pkts;
  void clear() {
    bytes.clear();
    pkts.clear();
  }
};

struct ConnCore;
struct EndpointCore;
struct Shard;

// A connection id as a routing key, held inline: every received packet
// looks one up, so building the key must not allocate.
struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  CidKey() = default;
  CidKey(const std::uint8_t* p, std::size_t n) : len(static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN))) {
    std::copy_n(p, len, bytes.data());
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), len}; }
  bool operator==(const CidKey& o) const { return view() == o.view(); }
};
struct CidKeyHash {
  std::size_t operator()(const CidKey& k) const { return std::hash<std::string_view>{}(k.view()); }
};
inline CidKey cid_key(const std::uint8_t* p, std::size_t n) { return {p, n}; }
inline CidKey cid_key(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }
template <typename T>
using CidMap = std::unordered_map<CidKey, T, CidKeyHash>;

// A received datagram read in place from the transport's buffer, for a
// connection on the loop that received it.
struct DirectPkt {
  ConnCore* conn;
  const std::uint8_t* data;
  std::size_t len;
  const SockAddr* remote;
  const std::optional<asio::ip::address>* local_ip;
};

struct StreamCore {
  std::int64_t id = -1;
  bool bidi = false;
  bool local = false;  // opened by this side
  ConnCore* conn = nullptr;  // outlived: handles hold a ConnToken

  // Send side.
  // Queued bytes, kept until acknowledged (the engine sends and resends
  // from them in place): copied in, or a caller's shared buffer held.
  struct Chunk {
    std::vector<std::uint8_t> own;
    wire::SharedBytes shared;
    std::size_t shared_off = 0, shared_len = 0;
    std::uint64_t offset = 0;
    bool is_shared() const { return shared_len != 0; }
    const std::uint8_t* data() const { return is_shared() ? shared.data() + shared_off : own.data(); }
    std::size_t size() const { return is_shared() ? shared_len : own.size(); }
    std::uint64_t end() const { return offset + size(); }
  };
  std::deque<Chunk> chunks;  // in stream order
  std::uint64_t write_offset = 0, sent_offset = 0, acked_offset = 0;
  bool fin_requested = false, fin_sent = false;
  bool send_reset = false;    // this side reset the stream
  bool peer_stopped = false;  // the peer sent STOP_SENDING
  std::optional<std::uint64_t> stop_code;
  bool in_ready = false;
  bool blocked = false;  // flow-control blocked in this flush

  // Receive side. Arriving bytes go straight into a parked reader's buffer
  // (rx_target); whatever does not fit waits in blocks of rx, in order
  // behind them.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front_off = 0;
  std::uint64_t rx_buffered = 0;  // in rx
  std::span<std::uint8_t> rx_target;
  std::size_t rx_target_n = 0;  // bytes placed in rx_target
  void rx_append(const std::uint8_t* p, std::size_t n);
  void rx_deliver(const std::uint8_t* p, std::size_t n);
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool rx_stopped = false;
  std::uint64_t uncredited = 0;

  bool closed = false;  // the engine has forgotten the stream
  bool regranted = false;
  bool has_send = true, has_recv = true;
  async::WaitQueue waiters;

  bool has_pending_send() const {
    return !send_reset && !peer_stopped && (sent_offset < write_offset || (fin_requested && !fin_sent));
  }
  bool send_complete() const { return fin_sent && acked_offset == write_offset && closed; }
};

// One reference of the application to a connection; the last one closes it.
struct ConnToken {
  explicit ConnToken(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnToken();
  std::shared_ptr<ConnCore> core;
};

enum class ConnState { Handshaking, Open, Closing, Draining, Closed };

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(std::shared_ptr<EndpointCore> ep, bool server);
  ~ConnCore();

  // Set-up (caller holds no lock; the core is not yet shared).
  Result<void> init_client(const SockAddr& remote, ClientConfigPtr cfg, std::string_view server_name);
  // `original_dcid`: set when the client came back with a Retry token.
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const SockAddr& remote, ServerConfigPtr cfg,
                           const std::optional<ngtcp2_cid>& original_dcid = std::nullopt);

  // Entry points.
  void enqueue(const std::uint8_t* data, std::size_t len, const SockAddr& remote,
               const std::optional<asio::ip::address>& local_ip);
  void schedule_rx();
  void process_rx();  // takes the inbox and runs it (any thread)
  // On the connection's loop: the inbox, then `pkts` meant for this connection.
  void process_direct(std::span<const DirectPkt> pkts);
  void schedule_flush();
  void schedule_flush_after_wakeups();
  void close_app(std::uint64_t code, std::string_view reason, CloseReason::Kind kind);

  // Under mu.
  void process_inbox_locked(Inbox& in);
  bool read_one_locked(const std::uint8_t* data, std::size_t len, const SockAddr& from,
                       const std::optional<asio::ip::address>& local_ip, ngtcp2_tstamp ts);
  void flush_locked();          // sends what is due, then wakes handshake waiters
  void flush_packets_locked();
  void arm_timer_locked();
  void on_timer();
  void handle_read_error_locked(int rv);
  void fail_locked(CloseReason reason, const ngtcp2_connection_close_error* ccerr);
  void enter_draining_locked(CloseReason reason);
  void finish_locked();  // everything done: leave the endpoint
  void notify_all_locked();
  void credit_locked(StreamCore& s, std::uint64_t n);
  void release_send_budget_locked(StreamCore& s);
  void mark_ready_locked(StreamCore& s);
  // Enough send-window room to be worth waking a writer (hysteresis).
  bool send_room_locked() const {
    std::uint64_t w = profile->send_window, low = std::min<std::uint64_t>(w / 4, 1u << 20);
    return unacked + low <= w;
  }
  void regrant_remote_uni_locked(StreamCore& s);
  void forget_remote_uni_locked(StreamCore& s);
  std::shared_ptr<StreamCore> new_stream_locked(std::int64_t id, bool local);
  void send_packets_locked(const std::uint8_t* buf, const std::vector<std::size_t>& sizes);
  CloseReason peer_close_reason_locked();
  std::optional<CoreError> stream_conn_error_locked(ErrorKind kind) const;

  std::shared_ptr<EndpointCore> ep;
  bool server;
  std::uint64_t id;
  Shard* shard = nullptr;  // the path it sends on
  Loop loop;  // pinned for life
  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  std::uint64_t timer_gen = 0;
  ngtcp2_tstamp last_stream_tx = 0;  // the last flush that sent stream data

  mutable std::mutex mu;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  TransportProfilePtr profile;
  ServerConfigPtr server_cfg;
  ClientConfigPtr client_cfg;
  SockAddr local, remote;
  SockAddr first_remote;  // immutable after set-up; read by the endpoint without mu
  std::optional<asio::ip::address> local_ip;
  std::string server_name;

  ConnState state = ConnState::Handshaking;
  std::optional<CloseReason> close_reason;
  std::string tls_failure;  // the verifier's text for the caller
  bool got_stateless_reset = false;
  std::vector<std::uint8_t> close_pkt;
  std::uint64_t close_pkts_seen = 0, close_next_resend = 1;
  ngtcp2_tstamp drain_deadline = 0;
  async::WaitQueue state_waiters;
  // A client's handshake completed during a read: its waiters are woken
  // once the flush behind that read has sent our Finished (the wake-up of
  // another thread costs tens of microseconds the server would wait).
  bool handshake_notify_pending = false;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_bidi, incoming_uni;
  async::WaitQueue accept_waiters;
  async::WaitQueue open_waiters;
  std::deque<StreamCore*> ready;  // streams with data or an end to send
  std::uint64_t unacked = 0;      // bytes written and not yet acknowledged
  async::WaitQueue budget_waiters;
  std::uint64_t conn_uncredited = 0;
  bool admitted = false;  // client connections, and servers without an admission step, start admitted
  std::vector<std::shared_ptr<StreamCore>> credit_pending;

  std::vector<std::vector<std::uint8_t>> scids;  // routed to this connection

  std::optional<std::vector<std::uint8_t>> peer_cert;

  // Counters.
  std::uint64_t pkts_sent = 0, bytes_sent = 0, pkts_recv = 0, bytes_recv = 0;
  std::uint64_t lost_closed_streams = 0;

  std::vector<std::uint8_t> txbuf;
  std::vector<std::size_t> txsizes;  // flush_locked's datagram sizes

  std::mutex inbox_mu;
  Inbox inbox, inbox_work;
  std::atomic<bool> rx_scheduled{false};
  std::atomic<bool> handshaking{true};
  std::atomic<bool> winding_down{false};  // closing, draining or closed
  // Sets winding_down, once, and stops counting the connection on its loop.
  void wind_down();
  std::atomic<bool> flush_scheduled{false};
};

// Live connections per runtime loop, over every endpoint of the process.
void loop_connection_added(const Loop& l);
void loop_connection_gone(const Loop& l);

// A pending attempt: its first Initial datagrams, held until decided.
struct IncomingCore {
  std::shared_ptr<EndpointCore> ep;
  std::vector<std::uint8_t> dcid;  // the client's chosen destination id
  SockAddr remote;
  std::optional<asio::ip::address> local_ip;
  std::vector<std::vector<std::uint8_t>> packets;
  std::optional<ngtcp2_cid> original_dcid;  // the client's first id, after a Retry
  bool decided = false;
};

// Datagrams a transport could not take yet.
struct HeldDatagram {
  asio::ip::udp::endpoint to;
  std::vector<std::uint8_t> bytes;
  std::size_t segment_size;
  std::optional<asio::ip::address> local_ip;
};

// One datagram path of an endpoint and the loop that drives it. An endpoint
// bound here gets one UDP socket per busy loop, all on the same port
// (SO_REUSEPORT); the kernel steers each datagram to the socket whose index
// its destination connection id carries (cid_shard_byte), so a connection's
// packets arrive on its own loop. Any other endpoint has exactly one.
struct Shard final : DatagramSink {
  Shard(EndpointCore* e, unsigned i, Loop l, std::shared_ptr<DatagramTransport> t);
  void deliver(std::span<const InDatagram> batch) override;
  void writable() override;

  EndpointCore* ep;
  unsigned index;
  Loop loop;
  std::shared_ptr<DatagramTransport> transport;
  UdpTransport* udp = nullptr;  // when the transport is a UDP socket
  std::mutex tx_mu;  // transport sends and the backlog (a leaf lock)
  std::deque<HeldDatagram> backlog;
  std::size_t backlog_bytes = 0;
  // Loop only: the current delivery's packets for connections on the loop,
  // with the addresses they point at.
  std::vector<DirectPkt> rx_direct;
  std::deque<SockAddr> rx_from;
  // Loop only, during a delivery: the last short-header id routed and its
  // connection.
  CidKey rx_last_key;
  std::shared_ptr<ConnCore> rx_last_conn;
};

struct EndpointToken {
  explicit EndpointToken(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointToken();
  std::shared_ptr<EndpointCore> core;
};

struct EndpointCore final : std::enable_shared_from_this<EndpointCore> {
  // `shardable`: the transport is a UDP socket in a reuseport group with
  // the steering program attached, so more sockets may join it.
  EndpointCore(std::shared_ptr<DatagramTransport> transport, EndpointOptions opts, bool shardable = false);
  ~EndpointCore();

  void start();
  void deliver(Shard& shard, std::span<const InDatagram> batch);
  void handle_datagram(Shard& shard, const std::uint8_t* data, std::size_t len, const SockAddr& from,
                       const std::optional<asio::ip::address>& local_ip,
                       std::vector<std::shared_ptr<ConnCore>>& touched);
  // `source`: the local address to send from, when known (the address the
  // peer's datagrams arrived at). Any thread; off the loop the datagrams are
  // copied and sent from the loop.
  // `via`: the path to send on (a connection's shard); the first when null.
  void send_one(const SockAddr& to, const std::uint8_t* buf, std::size_t len,
                const std::optional<asio::ip::address>& source = std::nullopt, Shard* via = nullptr);
  void send_packets(const SockAddr& to, const std::uint8_t* buf, const std::vector<std::size_t>& sizes,
                    const std::optional<asio::ip::address>& source = std::nullopt, Shard* via = nullptr);
  // Hands datagrams to the shard's transport, keeping what it cannot take
  // yet for writable(). On the shard's loop, or on any thread for a UDP
  // socket (which takes sends from any thread, so connections may live on
  // other loops).
  void transmit(Shard& shard, std::span<const OutDatagram> batch);
  void flush_backlog(Shard& shard);
  void flush_backlog_locked(Shard& shard);
  // The loop a new connection is pinned to for life, and the shard it sends
  // on. A sharded endpoint gives each connection the shard whose loop runs
  // the fewest live connections of the process (then of the endpoint),
  // opening a socket on a quieter free loop when there is one. Otherwise:
  // the endpoint's own loop while no other live connection holds it (its
  // packets then never change threads), else spread over every loop when
  // the transport takes sends from any thread. The connection counts on
  // its loop until it winds down (ConnCore::wind_down).
  Loop place_connection(Shard*& shard);
  Loop pick_loop_locked(Shard*& shard);
  // A socket on the quietest free loop quieter than `than` (live
  // connections of the process, then whether it was placed on last), or as
  // busy with `or_as_busy`; null when there is none.
  Shard* add_shard_locked(std::pair<int, bool> than, bool or_as_busy);
  // A fresh connection id whose first byte steers it to `shard`.
  void new_cid(std::uint8_t* cid, std::size_t len, const Shard* shard) const;

  void register_cid(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<ConnCore>& c);
  void unregister_cid(const std::uint8_t* cid, std::size_t len);
  void remove_connection(ConnCore* c);
  void maybe_shutdown_locked();
  void shutdown_socket();
  void decide_incoming(IncomingCore& inc);
  void refuse_incoming(IncomingCore& inc, std::string_view reason = {});
  void stateless_reset_token(std::uint8_t* out, const std::uint8_t* cid, std::size_t len) const;
  // Attempts waiting for a decision or in their handshake; with mu held.
  std::size_t handshakes_locked() const;

  Loop loop;  // the first shard's: its transport, routing and timers run here
  std::shared_ptr<DatagramTransport> transport;  // the first shard's
  UdpTransport* udp = nullptr;  // when the transport is the plain socket
  SockAddr local;
  bool v6 = false;
  bool shardable = false;
  EndpointOptions opts;
  // Never shrinks or moves (reserved up front); grows under mu. Connections
  // hold pointers to their shard.
  std::vector<std::unique_ptr<Shard>> shards;
  std::uint8_t reset_secret[32];
  RetryGate retry;

  mutable std::mutex mu;
  CidMap<std::shared_ptr<ConnCore>> by_cid;
  std::unordered_set<ConnCore*> conns;
  CidMap<std::shared_ptr<IncomingCore>> pending;  // by client dcid
  std::deque<std::shared_ptr<IncomingCore>> accept_queue;
  CidMap<std::uint64_t> refused;  // dcid -> time, to answer repeats
  async::WaitQueue accept_waiters;
  async::WaitQueue idle_waiters;
  bool closed = false;
  bool handle_gone = false;
  bool socket_closed = false;
  ServerConfigPtr server_cfg;
  ClientConfigPtr default_client;
};

}  // namespace tervin::quic::detail
