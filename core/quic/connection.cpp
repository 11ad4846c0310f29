/*
 * Drives QUIC connections on ngtcp2 with GnuTLS. Received packets reach a ConnCore through its
 * inbox or process_direct and go to the engine, whose callbacks update streams, credit and
 * waiters; flush_locked then writes stream data, credit and acknowledgements out through the
 * endpoint, and a timer covers what falls due later. The connection state is guarded by mu, and
 * methods ending in _locked expect it held. A connection ends in finish_locked, directly or after
 * a Closing or Draining period. Connection is the application's handle, which waits on ConnCore's
 * waiter lists.
 */
#include "quic/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/post.hpp>

#include "quic/engine.h"

namespace tervin::quic {
namespace detail {
namespace {

std::atomic<std::uint64_t> g_next_conn_id{1};

// Expiries closer than this are handled by a job on the loop, not a timer.
constexpr ngtcp2_tstamp kShortWait = 30'000;  // ns

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// The engine calls this when it wants another connection ID to offer the peer. The ID goes into
// scids and, through register_cid, to the endpoint, since packets addressed to it must find this
// connection; the reset token is made for the same ID.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = core_of(ud);
  c->ep->new_cid(cid->data, cidlen, c->shard);
  cid->datalen = cidlen;
  c->ep->stateless_reset_token(token, cid->data, cidlen);
  c->scids.emplace_back(cid->data, cid->data + cidlen);
  c->ep->register_cid(cid->data, cidlen, c->shared_from_this());
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = core_of(ud);
  c->ep->unregister_cid(cid->data, cid->datalen);
  std::erase_if(c->scids, [&](const auto& s) {
    return s.size() == cid->datalen && std::memcmp(s.data(), cid->data, s.size()) == 0;
  });
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  if (c->state == ConnState::Handshaking) c->state = ConnState::Open;
  c->handshaking.store(false, std::memory_order_relaxed);
  if (!c->peer_cert && c->tls) {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &n);
    if (certs && n > 0) c->peer_cert.emplace(certs[0].data, certs[0].data + certs[0].size);
  }
  if (c->server && c->tls) {
    std::array<char, 256> buf{};
    std::size_t len = buf.size();
    unsigned type = 0;
    if (gnutls_server_name_get(c->tls, buf.data(), &len, &type, 0) == 0) c->server_name.assign(buf.data(), len);
  }
  if (c->server) {
    // Nothing of ours the client waits for follows (HANDSHAKE_DONE only lets
    // it drop keys): the application hears first.
    c->state_waiters.notify_all();
  } else {
    // flush_locked sends the client's last handshake packets first and then wakes the waiters, so
    // this flag only postpones the notice.
    c->handshake_notify_pending = true;
  }
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void* sud) {
  auto* c = core_of(ud);
  auto* s = static_cast<StreamCore*>(sud);
  // forget_remote_uni_locked clears the stream's user data, so a late frame for a forgotten stream
  // lands here, finds no entry and is ignored.
  if (!s) {
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    s = it->second.get();
  }
  if (s->rx_stopped) {
    // Nobody will read it: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // Delivery alone returns no flow-control credit. That goes through credit_locked and the next
  // flush, which makes a slow reader hold the peer back.
  if (len > 0) s->rx_deliver(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    c->regrant_remote_uni_locked(*s);
  }
  s->waiters.notify_all();
  return 0;
}

// Acknowledged stream data frees send budget and chunks. With acked_offset 1000, a report of
// offset 1000 and length 500 moves it to 1500 and takes 500 off unacked; a chunk ending at 1500 is
// dropped, while one ending at 1600 stays whole, because the engine may still need its bytes for
// retransmission.
int acked_cb(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* ud, void* sud) {
  auto* c = core_of(ud);
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  std::uint64_t end = offset + len;
  if (end > s->acked_offset) {
    std::uint64_t delta = end - s->acked_offset;
    s->acked_offset = end;
    c->unacked -= std::min(c->unacked, delta);
    while (!s->chunks.empty() && s->chunks.front().end() <= s->acked_offset) {
      s->chunks.pop_front();
    }
    if (c->send_room_locked()) c->budget_waiters.notify_all();
  }
  s->waiters.notify_all();
  return 0;
}

// Registers a stream the peer has opened: the StreamCore becomes the engine's user data, so later
// callbacks reach it without a lookup, and it is queued for accept_bi or accept_uni.
int stream_open_cb(ngtcp2_conn* conn, std::int64_t sid, void* ud) {
  auto* c = core_of(ud);
  auto s = c->new_stream_locked(sid, false);
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  // A stream the peer opens after admission starts with the unadmitted window; raise it.
  if (c->server && c->admitted && c->profile->unadmitted_stream_window != 0)
    ngtcp2_conn_extend_max_stream_offset(
        conn, sid, c->profile->stream_receive_window - c->profile->unadmitted_stream_window);
  (s->bidi ? c->incoming_bidi : c->incoming_uni).push_back(s);
  c->accept_waiters.notify_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  // This copy keeps the stream alive after the map entry is erased below; the lines that follow
  // the erase still use it.
  auto s = it->second;
  c->lost_closed_streams += ngtcp2_conn_get_stream_loss_count(conn, sid);
  s->closed = true;
  bool has_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  // Our side counts as done only when the end was sent and all bytes written have been
  // acknowledged. With write_offset 5000 and acked_offset 4200 at close, the stream is marked
  // peer_stopped even if fin_sent is set.
  if (s->has_send && !s->send_reset && !(s->fin_sent && s->acked_offset == s->write_offset)) {
    // Our side was not done, so the peer stopped it.
    s->peer_stopped = true;
    if (has_code) s->stop_code = code;
  } else if (s->peer_stopped && has_code && !s->stop_code) {
    s->stop_code = code;
  }
  if (s->has_recv && !s->fin_received && has_code && !s->reset_code && !s->rx_stopped) s->reset_code = code;
  c->release_send_budget_locked(*s);
  // ready holds raw pointers, so the entry must be removed before the map lets go of the stream.
  if (s->in_ready) {
    std::erase(c->ready, s.get());
    s->in_ready = false;
  }
  if (!ngtcp2_conn_is_local_stream(conn, sid)) {
    // The engine does not re-grant stream credit by itself.
    if (s->bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      c->regrant_remote_uni_locked(*s);
    }
  }
  c->streams.erase(it);
  s->waiters.notify_all();
  c->budget_waiters.notify_all();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  if (!s->reset_code) s->reset_code = code;
  core_of(ud)->regrant_remote_uni_locked(*s);
  s->waiters.notify_all();
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  core_of(ud)->got_stateless_reset = true;
  return 0;
}

int extend_max_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  core_of(ud)->open_waiters.notify_all();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (s) {
    s->blocked = false;
    core_of(ud)->mark_ready_locked(*s);
  }
  return 0;
}

// Called by GnuTLS during the handshake; a non-zero return aborts it. The cause is left in
// tls_failure, where handle_read_error_locked picks it up for the close reason. Only the first
// certificate, the peer's own, is examined. A configured peer_check decides alone, and the
// fingerprint verifier is asked only on a client without one.
int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    c->tls_failure = "TLS peer presented no certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer_cert.emplace(certs[0].data, certs[0].data + certs[0].size);
  const PeerCertCheck* check = nullptr;
  if (c->server_cfg && c->server_cfg->peer_check) check = &c->server_cfg->peer_check;
  if (c->client_cfg && c->client_cfg->peer_check) check = &c->client_cfg->peer_check;
  if (check) {
    auto r = (*check)(*c->peer_cert);
    if (!r) {
      c->tls_failure = r.error().cause();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }
  if (!c->client_cfg || !c->client_cfg->verifier) return 0;
  auto r = c->client_cfg->verifier->check_cert_fingerprint(*c->peer_cert);
  if (!r) {
    c->tls_failure = r.error().cause();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  cb.extend_max_local_streams_uni = extend_max_local_streams_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const TransportProfile& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(p.initial_rtt).count());
  // With path-MTU discovery off the engine never exceeds 1200 bytes; the
  // profile's MTU is exactly that. The congestion controller counts in this
  // size too, so it is never inflated to buy a larger initial window: that
  // would scale the floor after a loss and the growth per step alike.
  s.max_tx_udp_payload_size = p.initial_mtu;
  s.no_pmtud = p.mtu_discovery ? 0 : 1;
  // Windows at their profile values from the start, without auto-tuning beyond.
  s.max_window = p.receive_window;
  s.max_stream_window = p.stream_receive_window;
  s.handshake_timeout = UINT64_MAX;  // callers bound the handshake
}

// These are the limits we announce for what the peer may send us. bidi_local covers streams we
// open and bidi_remote those the peer opens; init_server lowers the remote ones when the profile
// has an unadmitted window.
void fill_params(ngtcp2_transport_params& t, const TransportProfile& p) {
  ngtcp2_transport_params_default(&t);
  t.initial_max_stream_data_bidi_local = p.stream_receive_window;
  t.initial_max_stream_data_bidi_remote = p.stream_receive_window;
  t.initial_max_stream_data_uni = p.stream_receive_window;
  t.initial_max_data = p.receive_window;
  t.initial_max_streams_bidi = p.max_concurrent_bidi_streams;
  t.initial_max_streams_uni = p.max_concurrent_uni_streams;
  t.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(p.idle_timeout).count());
  t.max_ack_delay = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(p.max_ack_delay).count());
  t.active_connection_id_limit = 4;
}

Result<void> setup_alpn(gnutls_session_t tls, const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> protos;
  for (auto& a : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  int rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return CoreError::tls(gnutls_strerror(rv));
  return ok();
}

std::string hex_code(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Choosing the loop also fills in shard, which is passed along later when IDs are made and packets
// sent. conn_ref is how GnuTLS callbacks find this object; it holds a raw pointer to it, so the
// object must stay at one address.
ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool srv)
    : ep(std::move(e)),
      server(srv),
      id(g_next_conn_id.fetch_add(1)),
      loop(ep->place_connection(shard)),
      timer(loop) {
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  local = ep->local;
}

ConnCore::~ConnCore() {
  wind_down();
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Reached from the closing paths and again from the destructor; the exchange lets only the first
// call through, so a connection is not reported gone twice.
void ConnCore::wind_down() {
  if (!winding_down.exchange(true, std::memory_order_relaxed)) loop_connection_gone(loop);
}

// The last handle is gone, so the connection is closed with code 0. If it was closed before,
// close_app returns early and the earlier reason stands.
ConnToken::~ConnToken() { core->close_app(0, "", CloseReason::Kind::LocallyClosed); }

// Builds the client side: engine connection first, then the TLS session, then the link between the
// two. The entries in by_cid and conns come last, so a failure on the way returns before they are
// made. A client is admitted from the start, because the reduced windows apply to servers only.
Result<void> ConnCore::init_client(const SockAddr& r, ClientConfigPtr cfg, std::string_view name) {
  client_cfg = std::move(cfg);
  profile = client_cfg->profile;
  admitted = true;
  remote = first_remote = r;
  server_name = std::string(name);
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
  ep->new_cid(scid.data, kCidLen, shard);
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len}, nullptr};
  auto cb = make_callbacks(false);
  ngtcp2_settings settings;
  fill_settings(settings, *profile);
  ngtcp2_transport_params params;
  fill_params(params, *profile);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return CoreError::quic_connect(ngtcp2_strerror(rv));
  // One key share, for the first group (X25519): a second one (P-256) costs
  // a key generation per connection for servers that never pick it; one
  // that supports only the others answers with a HelloRetryRequest.
  rv = gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP);
  if (rv < 0) return CoreError::tls(gnutls_strerror(rv));
  if ((rv = gnutls_priority_set(tls, client_cfg->priority)) < 0 ||
      (rv = ngtcp2_crypto_gnutls_configure_client_session(tls)) != 0 ||
      (rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, client_cfg->cred)) < 0 ||
      (rv = gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0) {
    return CoreError::tls(rv < 0 ? gnutls_strerror(rv) : "QUIC TLS setup failed");
  }
  if (auto a = setup_alpn(tls, client_cfg->alpn); !a) return std::move(a).error();
  gnutls_session_set_ptr(tls, &conn_ref);
  gnutls_session_set_verify_function(tls, verify_cb);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(profile->keep_alive_interval).count()));
  scids.emplace_back(scid.data, scid.data + scid.datalen);
  {
    std::lock_guard lk(ep->mu);
    ep->by_cid[cid_key(scid.data, scid.datalen)] = shared_from_this();
    ep->conns.insert(this);
  }
  return ok();
}

Result<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const SockAddr& r, ServerConfigPtr cfg,
                                   const std::optional<ngtcp2_cid>& original_dcid) {
  server_cfg = std::move(cfg);
  profile = server_cfg->profile;
  remote = first_remote = r;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  ep->new_cid(scid.data, kCidLen, shard);
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len}, nullptr};
  auto cb = make_callbacks(true);
  ngtcp2_settings settings;
  fill_settings(settings, *profile);
  settings.token = hd.token;
  ngtcp2_transport_params params;
  fill_params(params, *profile);
  if (profile->unadmitted_stream_window != 0) {
    // Until admit(): what the peer may send and open before it has identified itself.
    params.initial_max_stream_data_bidi_remote = profile->unadmitted_stream_window;
    params.initial_max_stream_data_uni = profile->unadmitted_stream_window;
    params.initial_max_data = profile->unadmitted_window;
    params.initial_max_streams_bidi = profile->unadmitted_bidi_streams;
    params.initial_max_streams_uni = profile->unadmitted_uni_streams;
  } else {
    admitted = true;
  }
  params.original_dcid = hd.dcid;
  // After a Retry, hd.dcid is the ID our Retry packet chose, not the one the client began with.
  // QUIC has the server report both, and a client drops the connection when they do not match what
  // it saw.
  if (original_dcid) {
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  ep->stateless_reset_token(params.stateless_reset_token, scid.data, scid.datalen);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return CoreError::quic_connection(ngtcp2_strerror(rv));
  rv = gnutls_init(&tls, GNUTLS_SERVER);
  if (rv < 0) return CoreError::tls(gnutls_strerror(rv));
  if ((rv = gnutls_priority_set(tls, server_cfg->priority)) < 0 ||
      (rv = ngtcp2_crypto_gnutls_configure_server_session(tls)) != 0 ||
      (rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, server_cfg->cred)) < 0) {
    return CoreError::tls(rv < 0 ? gnutls_strerror(rv) : "QUIC TLS setup failed");
  }
  if (auto a = setup_alpn(tls, server_cfg->alpn); !a) return std::move(a).error();
  gnutls_session_set_ptr(tls, &conn_ref);
  if (server_cfg->peer_check) {
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(tls, verify_cb);
  }
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(profile->keep_alive_interval).count()));
  scids.emplace_back(scid.data, scid.data + scid.datalen);
  // The client keeps addressing packets to the ID in hd.dcid until it has learned ours, so both
  // must lead here.
  scids.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  {
    std::lock_guard lk(ep->mu);
    for (auto& s : scids) ep->by_cid[cid_key(s)] = shared_from_this();
    ep->conns.insert(this);
  }
  return ok();
}

void ConnCore::enqueue(const std::uint8_t* data, std::size_t len, const SockAddr& from,
                       const std::optional<asio::ip::address>& lip) {
  std::lock_guard lk(inbox_mu);
  // The packet is recorded as an offset, since bytes may reallocate as it grows and a pointer
  // would go stale. Packets of 1200 and 300 bytes get offsets 0 and 1200.
  inbox.pkts.push_back({inbox.bytes.size(), len, from, lip});
  inbox.bytes.insert(inbox.bytes.end(), data, data + len);
}

void ConnCore::schedule_rx() {
  if (rx_scheduled.exchange(true)) return;
  asio::post(loop, [self = shared_from_this()] { self->process_rx(); });
}

void ConnCore::process_rx() {
  // Cleared before the inbox is taken: a packet that arrives after the swap must be able to
  // schedule another run.
  rx_scheduled.store(false);
  // mu first: inbox_work belongs to whoever holds it.
  std::lock_guard lk(mu);
  {
    std::lock_guard ilk(inbox_mu);
    std::swap(inbox, inbox_work);
  }
  process_inbox_locked(inbox_work);
  inbox_work.clear();
  flush_locked();
}

void ConnCore::schedule_flush() {
  if (flush_scheduled.exchange(true)) return;
  asio::post(loop, [self = shared_from_this()] {
    self->flush_scheduled.store(false);
    std::lock_guard lk(self->mu);
    self->flush_locked();
  });
}

// A batch of packets is read with one clock reading per kPacketsPerClockRead:
// the whole batch takes microseconds, and the clock was a few per cent of a
// bulk receiver's time.
constexpr std::size_t kPacketsPerClockRead = 16;

// Reads the batch in arrival order and stops at the first refusal, which means the connection has
// closed or is draining and the rest is of no use. For 40 packets the clock is read at indexes 0,
// 16 and 32.
void ConnCore::process_inbox_locked(Inbox& in) {
  ngtcp2_tstamp ts = 0;
  for (std::size_t i = 0; i < in.pkts.size(); ++i) {
    if (i % kPacketsPerClockRead == 0) ts = now_ts();
    auto& p = in.pkts[i];
    if (!read_one_locked(in.bytes.data() + p.off, p.len, p.remote, p.local_ip, ts)) return;
  }
}

void ConnCore::process_direct(std::span<const DirectPkt> pkts) {
  rx_scheduled.store(false);
  std::lock_guard lk(mu);
  {
    // Anything queued earlier goes first.
    std::lock_guard ilk(inbox_mu);
    std::swap(inbox, inbox_work);
  }
  process_inbox_locked(inbox_work);
  inbox_work.clear();
  ngtcp2_tstamp ts = 0;
  std::size_t n = 0;
  for (auto& p : pkts) {
    // The span may mix packets of several connections. Those of others are skipped and do not
    // advance n, so the first of ours still gets a clock reading.
    if (p.conn != this) continue;
    if (n++ % kPacketsPerClockRead == 0) ts = now_ts();
    if (!read_one_locked(p.data, p.len, *p.remote, *p.local_ip, ts)) break;
  }
  if (handshaking.load(std::memory_order_relaxed) || handshake_notify_pending) {
    // Handshake flights are latency-bound and no reply of ours can join
    // them: they go out now.
    flush_locked();
    return;
  }
  schedule_flush_after_wakeups();
}

void ConnCore::schedule_flush_after_wakeups() {
  // A reader woken by these packets runs in the next turn of the loop and
  // the task it hands the data to in the one after: flushing behind both
  // lets a quick reply carry the acknowledgement, instead of an ACK-only
  // packet going first and waking the peer for nothing.
  if (flush_scheduled.exchange(true)) return;
  asio::post(loop, [self = shared_from_this()] {
    asio::post(self->loop, [self] {
      self->flush_scheduled.store(false);
      std::lock_guard lk(self->mu);
      self->flush_locked();
    });
  });
}

// Feeds one packet to the engine, or answers it when we are closing. False tells the caller to
// stop its batch. A packet that causes an error still returns true; the changed state or the
// cleared conn then decides what the next call does.
bool ConnCore::read_one_locked(const std::uint8_t* data, std::size_t len, const SockAddr& from,
                               const std::optional<asio::ip::address>& lip, ngtcp2_tstamp ts) {
  if (!conn || state == ConnState::Closed || state == ConnState::Draining) return false;
  pkts_recv++;
  bytes_recv += len;
  if (state == ConnState::Closing) {
    // Answer late packets with our close, backing off exponentially.
    if (++close_pkts_seen >= close_next_resend && !close_pkt.empty()) {
      // Each reply doubles the threshold: from 4, close_pkt goes out on packets 4, 8 and 16, so
      // two closing ends do not keep each other busy.
      close_next_resend *= 2;
      ep->send_one(remote, close_pkt.data(), close_pkt.size(), local_ip, shard);
    }
    return true;
  }
  if (lip) local_ip = lip;
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                   {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv != 0) handle_read_error_locked(rv);
  return true;
}

CloseReason ConnCore::peer_close_reason_locked() {
  // Draining is reported for a stateless reset as well, and that carries no close frame, so the
  // flag is looked at before the engine's record.
  if (got_stateless_reset) return {CloseReason::Kind::Reset, 0, ""};
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return {CloseReason::Kind::ApplicationClosed, cc.error_code, reason};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return {CloseReason::Kind::VersionMismatch, 0, reason};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return {CloseReason::Kind::TimedOut, 0, ""};
    default:
      return {CloseReason::Kind::ConnectionClosed, cc.error_code, reason};
  }
}

// Decides how a failed read ends the connection. After a peer's close we only drain; after version
// negotiation or a dropped connection nothing is sent and the state is freed at once; the other
// errors are announced to the peer through fail_locked.
void ConnCore::handle_read_error_locked(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining_locked(peer_close_reason_locked());
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      if (!close_reason) close_reason = CloseReason{CloseReason::Kind::VersionMismatch, 0, ""};
      finish_locked();
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      if (!close_reason) close_reason = CloseReason{CloseReason::Kind::TransportError, 0, "connection dropped"};
      finish_locked();
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error cc;
      std::string text = tls_failure.empty() ? "TLS handshake failed: alert " + std::to_string(alert) : tls_failure;
      // The peer gets a short reason; the detail stays with our caller.
      static constexpr std::string_view kPeerText = "TLS handshake failed";
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, alert, reinterpret_cast<const std::uint8_t*>(kPeerText.data()), kPeerText.size());
      // QUIC maps TLS alerts to the codes 0x100 to 0x1ff. Alert 42 becomes 0x12a, and
      // CloseReason::display subtracts 0x100 again when a peer sends such a code.
      fail_locked({CloseReason::Kind::TransportError, 0x100u + alert, text}, &cc);
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      fail_locked({CloseReason::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)}, &cc);
      return;
    }
  }
}

// Ends the connection with a close packet built from cc. The packet is kept in close_pkt so that
// read_one_locked can repeat it. If none can be written, finish_locked runs at once and conn is
// null afterwards, so callers must not touch the engine after this returns.
void ConnCore::fail_locked(CloseReason reason, const ngtcp2_connection_close_error* cc) {
  // The first reason wins; later errors are often just consequences of it.
  if (!close_reason) close_reason = std::move(reason);
  if (!conn || state == ConnState::Closing || state == ConnState::Draining || state == ConnState::Closed) return;
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
    state = ConnState::Draining;
    wind_down();
  } else {
    close_pkt.resize(kMaxUdpPayload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(), close_pkt.size(), cc, now_ts());
    if (n > 0) {
      close_pkt.resize(static_cast<std::size_t>(n));
      ep->send_one(remote, close_pkt.data(), close_pkt.size(), local_ip, shard);
      pkts_sent++;
      bytes_sent += close_pkt.size();
      state = ConnState::Closing;
      wind_down();
    } else {
      close_pkt.clear();
      finish_locked();
      return;
    }
  }
  // Three probe timeouts give late packets time to arrive and the close time to be repeated: at
  // 100 ms each, the state is kept for 300 ms.
  drain_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  notify_all_locked();
  arm_timer_locked();
}

void ConnCore::enter_draining_locked(CloseReason reason) {
  if (!close_reason) close_reason = std::move(reason);
  state = ConnState::Draining;
  wind_down();
  drain_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  notify_all_locked();
  arm_timer_locked();
}

// Wakes whoever could be waiting on this connection. Accepted streams are reached through the map;
// those still queued are notified as well, even if the map has dropped them.
void ConnCore::notify_all_locked() {
  state_waiters.notify_all();
  accept_waiters.notify_all();
  open_waiters.notify_all();
  budget_waiters.notify_all();
  for (auto& [sid, s] : streams) s->waiters.notify_all();
  for (auto& s : incoming_bidi) s->waiters.notify_all();
  for (auto& s : incoming_uni) s->waiters.notify_all();
}

// Final step, which frees the engine and TLS objects; the first line turns a second call into a
// no-op. Application handles may still hold StreamCore pointers, so the streams in the map are
// marked closed and their waiters woken before the map lets go. Other methods take a null conn as
// the sign that all this has happened.
void ConnCore::finish_locked() {
  if (state == ConnState::Closed && !conn) return;
  if (!close_reason) close_reason = CloseReason{CloseReason::Kind::LocallyClosed, 0, ""};
  state = ConnState::Closed;
  wind_down();
  for (auto& [sid, s] : streams) {
    s->closed = true;
    s->waiters.notify_all();
  }
  notify_all_locked();
  timer.cancel();
  armed_expiry = UINT64_MAX;
  ep->remove_connection(this);
  streams.clear();
  ready.clear();
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  if (tls) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason, CloseReason::Kind kind) {
  std::lock_guard lk(mu);
  if (!conn || state == ConnState::Closing || state == ConnState::Draining || state == ConnState::Closed) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  fail_locked({kind, code, std::string(reason)}, &cc);
}

// Makes sure on_timer runs no later than the next deadline: drain_deadline while ending, the
// engine's expiry otherwise. Each arming takes a new timer_gen, and a handler that was queued
// before it sees the mismatch and does nothing. The handlers reset armed_expiry first, otherwise
// the early return here would refuse to arm the next deadline.
void ConnCore::arm_timer_locked() {
  if (state == ConnState::Closed) return;
  ngtcp2_tstamp exp;
  if (state == ConnState::Closing || state == ConnState::Draining) {
    exp = drain_deadline;
  } else {
    exp = conn ? ngtcp2_conn_get_expiry(conn) : UINT64_MAX;
  }
  // A timer already due no later than `exp` stays: firing early is harmless
  // (the engine handles only what has expired and we re-arm), and re-arming
  // on every flush costs a reactor wake-up each time.
  if (armed_expiry <= exp) return;
  armed_expiry = exp;
  std::uint64_t gen = ++timer_gen;
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  ngtcp2_tstamp now = now_ts();
  // With now at 1,000,000 ns, an expiry at 1,020,000 is 20,000 away and is posted; one at
  // 1,030,000 gets the timer.
  if (exp < now + kShortWait) {
    // Due now or nearly (pacing, a short acknowledgement delay): a job on
    // the loop is far cheaper than a timer, which costs a re-arm of the
    // reactor's timerfd each way and a wake-up of its own.
    asio::post(loop, [self = shared_from_this(), gen] {
      std::lock_guard lk(self->mu);
      if (gen != self->timer_gen) return;
      self->armed_expiry = UINT64_MAX;
      self->on_timer();
      self->arm_timer_locked();
    });
    return;
  }
  timer.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  timer.async_wait([self = shared_from_this(), gen](std::error_code ec) {
    if (ec) return;
    std::lock_guard lk(self->mu);
    if (gen != self->timer_gen) return;
    self->armed_expiry = UINT64_MAX;
    self->on_timer();
    self->arm_timer_locked();
  });
}

void ConnCore::on_timer() {
  if (!conn || state == ConnState::Closed) return;
  ngtcp2_tstamp now = now_ts();
  if (state == ConnState::Closing || state == ConnState::Draining) {
    // A timer armed for an earlier deadline may fire while the drain period is still running; then
    // it is armed again.
    if (now >= drain_deadline) {
      finish_locked();
    } else {
      arm_timer_locked();
    }
    return;
  }
  if (ngtcp2_conn_get_expiry(conn) > now) {
    flush_locked();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Silent close: the peer is presumed gone.
    if (!close_reason) close_reason = CloseReason{CloseReason::Kind::TimedOut, 0, ""};
    finish_locked();
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    fail_locked({CloseReason::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)}, &cc);
    return;
  }
  flush_locked();
}

// Creates the record for a stream and fixes its directions: a bidirectional one has both, a
// unidirectional one sends if we opened it and receives if the peer did. open_local_stream fills
// in its own record instead, because the engine wants the pointer before the stream has an ID.
std::shared_ptr<StreamCore> ConnCore::new_stream_locked(std::int64_t sid, bool is_local) {
  auto s = std::make_shared<StreamCore>();
  s->id = sid;
  s->bidi = ngtcp2_is_bidi_stream(sid);
  s->local = is_local;
  s->conn = this;
  s->has_send = s->bidi || is_local;
  s->has_recv = s->bidi || !is_local;
  streams[sid] = s;
  return s;
}

// The engine (0.12) never closes a peer's unidirectional stream: once its
// end or reset has arrived we give the stream credit back ourselves, and
// forget the stream when the application is done with it.
void ConnCore::regrant_remote_uni_locked(StreamCore& s) {
  // The end flag and a reset can both lead here for one stream; regranted makes sure the peer gets
  // one slot back, not two.
  if (s.bidi || s.local || s.regranted || !conn) return;
  s.regranted = true;
  ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

void ConnCore::forget_remote_uni_locked(StreamCore& s) {
  // Not before regranted: the user data is cleared below, so a later end or reset would no longer
  // find the stream and its slot would be lost.
  if (s.bidi || s.local || !s.regranted || s.closed) return;
  s.closed = true;
  if (conn) ngtcp2_conn_set_stream_user_data(conn, s.id, nullptr);
  streams.erase(s.id);
}

// Queues a stream for the next flush. in_ready limits it to one place in the queue, and requiring
// a map entry ensures the raw pointer refers to a stream the map keeps alive.
void ConnCore::mark_ready_locked(StreamCore& s) {
  if (s.in_ready || !s.has_pending_send() || s.closed) return;
  auto it = streams.find(s.id);
  if (it == streams.end()) return;
  s.in_ready = true;
  ready.push_back(it->second.get());
}

// Gives up on data not yet acknowledged. With write_offset 10,000 and acked_offset 4,000, unacked
// drops by 6,000; setting the offsets equal makes a repeated call release nothing.
void ConnCore::release_send_budget_locked(StreamCore& s) {
  std::uint64_t outstanding = s.write_offset - s.acked_offset;
  unacked -= std::min(unacked, outstanding);
  s.acked_offset = s.write_offset;
  s.chunks.clear();
  budget_waiters.notify_all();
}

// Counts n bytes towards the stream and connection windows, and asks for a flush once either total
// reaches the threshold. A 1 MiB window gives max(min(64 KiB, 256 KiB), 128 KiB) = 128 KiB, and a
// 128 KiB window gives max(min(64 KiB, 32 KiB), 16 KiB) = 32 KiB.
void ConnCore::credit_locked(StreamCore& s, std::uint64_t n) {
  s.uncredited += n;
  conn_uncredited += n;
  // Returning credit in window/8 steps keeps the peer well ahead without a
  // flush per read.
  std::uint64_t threshold = std::max<std::uint64_t>(std::min<std::uint64_t>(64 * 1024, profile->stream_receive_window / 4),
                                                    profile->stream_receive_window / 8);
  if (s.uncredited >= threshold || conn_uncredited >= threshold) {
    // A stream can be listed twice before the flush; the flush zeroes uncredited at the first
    // entry, so the second adds nothing.
    auto it = streams.find(s.id);
    if (it != streams.end() && s.uncredited > 0) credit_pending.push_back(it->second);
    schedule_flush();
  }
}

void ConnCore::send_packets_locked(const std::uint8_t* buf, const std::vector<std::size_t>& sizes) {
  ep->send_packets(remote, buf, sizes, local_ip, shard);
}

void ConnCore::flush_locked() {
  flush_packets_locked();
  if (handshake_notify_pending) {
    handshake_notify_pending = false;
    state_waiters.notify_all();
  }
}

// Passes on waiting credit, then fills txbuf packet by packet and hands the batch to the endpoint.
// It returns early once the connection is ending, since then only close_pkt may be sent. On a
// fatal engine error the packets already written are sent before the connection is failed.
void ConnCore::flush_packets_locked() {
  if (!conn) return;
  if (state == ConnState::Closing || state == ConnState::Draining || state == ConnState::Closed) return;
  ngtcp2_tstamp ts = now_ts();
  for (auto& s : credit_pending) {
    if (!s->closed && s->uncredited > 0) ngtcp2_conn_extend_max_stream_offset(conn, s->id, s->uncredited);
    s->uncredited = 0;
  }
  credit_pending.clear();
  if (conn_uncredited > 0) {
    ngtcp2_conn_extend_max_offset(conn, conn_uncredited);
    conn_uncredited = 0;
  }

  std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / kMaxUdpPayload, 1, kMaxGsoSegments);
  txbuf.resize(max_pkts * kMaxUdpPayload);
  // Kept across flushes: a fresh vector per flush, freed next to the
  // engine's churn of per-packet records, made the allocator trim and
  // refault its heap (a madvise per flush).
  auto& sizes = txsizes;
  sizes.clear();
  sizes.reserve(max_pkts);
  std::size_t off = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (auto* s : ready) s->blocked = false;

  // Finds the next stream that can send. Finished ones leave the queue and blocked ones move to
  // the back; tries bounds the walk, so a queue of blocked streams gives null instead of looping.
  auto pick = [&]() -> StreamCore* {
    std::size_t tries = ready.size();
    while (tries-- > 0 && !ready.empty()) {
      StreamCore* s = ready.front();
      if (s->closed || !s->has_pending_send()) {
        s->in_ready = false;
        ready.pop_front();
        continue;
      }
      if (s->blocked) {
        ready.pop_front();
        ready.push_back(s);
        continue;
      }
      return s;
    }
    return nullptr;
  };

  // After a quiet spell the profile's burst goes out batch after batch
  // without the pacer in between; the pacer charges it as a whole below.
  std::uint64_t burst_left = 0;
  if (profile->pacing_burst > 0) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    // Quiet means no stream data for at least one smoothed round trip; at 50 ms, a pause of 40 ms
    // earns no burst.
    if (ts - last_stream_tx >= st.smoothed_rtt) burst_left = profile->pacing_burst;
  }
  bool wrote_stream = false;
  bool fatal = false;
  while (sizes.size() < max_pkts) {
    // With no stream to pick, the call below runs with sid -1 and no flags. That is still needed:
    // it completes a packet left open by the MORE flag and writes acknowledgements, credit and
    // handshake data.
    StreamCore* s = pick();
    ngtcp2_vec vec[16];
    std::size_t nv = 0;
    std::uint64_t vec_total = 0;
    bool fin = false;
    std::uint32_t flags = 0;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::uint64_t pos = s->sent_offset;
      // Sent chunks wait for their acknowledgement in front: skip them by offset.
      auto it = std::partition_point(s->chunks.begin(), s->chunks.end(),
                                     [pos](const StreamCore::Chunk& ch) { return ch.end() <= pos; });
      // One datagram's worth is all the engine takes per call.
      for (; it != s->chunks.end() && nv < 16 && vec_total < kMaxUdpPayload; ++it) {
        // With chunks [0, 1000) and [1000, 3000) and 1500 bytes sent, the search stops at the
        // second chunk; start is 500 and its last 1500 bytes are offered.
        std::size_t start = static_cast<std::size_t>(pos - it->offset);
        vec[nv].base = const_cast<std::uint8_t*>(it->data()) + start;
        vec[nv].len = it->size() - start;
        vec_total += vec[nv].len;
        ++nv;
        pos = it->end();
      }
      // The end flag goes out only with the last queued byte, or the engine
      // would end the stream early.
      fin = s->fin_requested && s->sent_offset + vec_total == s->write_offset;
      // MORE lets the engine keep the packet open for frames of other streams. It then returns
      // NGTCP2_ERR_WRITE_MORE, and the loop comes back with the same off, because the packet is
      // still being built there.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf.data() + off, kMaxUdpPayload, &ndatalen, flags,
                                            sid, vec, nv, ts);
    // Books what the engine took. ndatalen is -1 when no stream frame was written, and 0 is
    // possible for a bare end flag. If 3000 bytes were offered with the end and 1200 accepted,
    // fin_sent stays false and the end is offered again later.
    auto account = [&] {
      if (!s || ndatalen < 0) return;
      if (ndatalen > 0) wrote_stream = true;
      s->sent_offset += static_cast<std::uint64_t>(ndatalen);
      if (fin && static_cast<std::uint64_t>(ndatalen) == vec_total) s->fin_sent = true;
      if (s->has_pending_send() && ready.size() > 1 && ready.front() == s) {
        // Fair scheduling: the next packet goes to the next stream.
        ready.pop_front();
        ready.push_back(s);
      }
    };
    if (nwrite < 0) {
      if (s && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Only this stream's window is full; the others may still fill the packet. The mark lasts
        // until the next flush or until the peer raises the limit.
        s->blocked = true;
        continue;
      }
      if (s && nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        s->peer_stopped = true;
        release_send_budget_locked(*s);
        s->waiters.notify_all();
        continue;
      }
      if (s && nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->closed = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      fatal = true;
      if (!sizes.empty()) send_packets_locked(txbuf.data(), sizes);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
      fail_locked({CloseReason::Kind::TransportError, cc.error_code, ngtcp2_strerror(static_cast<int>(nwrite))}, &cc);
      return;
    }
    account();
    // Zero means nothing to send, or that congestion control or pacing holds it back; the timer or
    // the next received packet resumes.
    if (nwrite == 0) break;
    // The engine names the path of every packet; the common case, the path
    // we have, is checked on the raw bytes before building an address.
    if (ps.path.remote.addrlen > 0 && !(state == ConnState::Handshaking && server) &&
        (ps.path.remote.addrlen != remote.len || std::memcmp(ps.path.remote.addr, &remote.ss, remote.len) != 0)) {
      SockAddr r;
      std::memcpy(&r.ss, ps.path.remote.addr, ps.path.remote.addrlen);
      r.len = ps.path.remote.addrlen;
      if (!(r == remote)) remote = r;
    }
    auto sz = static_cast<std::size_t>(nwrite);
    sizes.push_back(sz);
    off += sz;
    pkts_sent++;
    bytes_sent += sz;
    // A full batch with burst left: send it and write the next.
    if (sizes.size() == max_pkts && burst_left > off) {
      // With 60,000 bytes of burst and batches of 12,000, four batches are sent from here; the
      // fifth finds 12,000 left, which is not more than off, so the loop ends and the send below
      // takes it.
      burst_left -= off;
      send_packets_locked(txbuf.data(), sizes);
      sizes.clear();
      off = 0;
    }
  }
  if (wrote_stream) last_stream_tx = ts;
  (void)fatal;
  if (!sizes.empty()) send_packets_locked(txbuf.data(), sizes);
  // Must follow the last write, since the pacer works out the next send time from what was
  // written; arm_timer_locked then reads that time in the expiry.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer_locked();
}

}  // namespace detail

using detail::ConnCore;
using detail::ConnState;

std::string CloseReason::display() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      if (reason.empty()) return "closed by peer: " + std::to_string(code);
      return "closed by peer: " + reason + " (code " + std::to_string(code) + ")";
    case Kind::ConnectionClosed: {
      std::string t = "aborted by peer: ";
      if (code >= 0x100 && code < 0x200) {
        t += "the cryptographic handshake failed: error " + std::to_string(code - 0x100);
      } else {
        t += "transport error " + detail::hex_code(code);
      }
      if (!reason.empty()) t += ": " + reason;
      return t;
    }
    case Kind::LocallyClosed:
      return "closed";
    case Kind::TimedOut:
      return "timed out";
    case Kind::Reset:
      return "reset by peer";
    case Kind::TransportError:
      return reason.empty() ? "transport error " + detail::hex_code(code) : reason;
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
  }
  return "closed";
}

// core_ is a plain pointer taken from the token, valid as long as this handle or a copied token
// exists.
Connection::Connection(std::shared_ptr<detail::ConnToken> token) : token_(std::move(token)), core_(token_->core.get()) {}

void Connection::close(std::uint64_t code, std::string_view reason) {
  core_->close_app(code, reason, CloseReason::Kind::LocallyClosed);
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lk(core_->mu);
  if (core_->state == ConnState::Open || core_->state == ConnState::Handshaking) return std::nullopt;
  return core_->close_reason;
}

asio::awaitable<CloseReason> Connection::closed() const {
  // The coroutine's own token keeps the core alive while it waits, and holds off the last-handle
  // close, even if this Connection object is destroyed meanwhile.
  auto keep = token_;
  auto* c = core_;
  co_await c->state_waiters.wait(c->mu, [&] { return c->close_reason.has_value(); });
  std::lock_guard lk(c->mu);
  co_return *c->close_reason;
}

asio::ip::udp::endpoint Connection::remote_address() const {
  std::lock_guard lk(core_->mu);
  return core_->remote.endpoint();
}

std::optional<asio::ip::address> Connection::local_ip() const {
  std::lock_guard lk(core_->mu);
  return core_->local_ip;
}

std::chrono::microseconds Connection::rtt() const {
  std::lock_guard lk(core_->mu);
  if (!core_->conn) return std::chrono::microseconds(0);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(core_->conn, &st);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(st.smoothed_rtt));
}

ConnectionStats Connection::stats() const {
  std::lock_guard lk(core_->mu);
  ConnectionStats s;
  s.packets_sent = core_->pkts_sent;
  s.bytes_sent = core_->bytes_sent;
  s.packets_received = core_->pkts_recv;
  s.bytes_received = core_->bytes_recv;
  std::uint64_t lost = core_->lost_closed_streams;
  if (core_->conn) {
    for (auto& [sid, st] : core_->streams) lost += ngtcp2_conn_get_stream_loss_count(core_->conn, sid);
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(core_->conn, &cs);
    s.smoothed_rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(cs.smoothed_rtt));
    if (cs.min_rtt != UINT64_MAX) {
      s.min_rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(cs.min_rtt));
    }
    s.congestion_window = cs.cwnd;
  }
  s.packets_lost = lost;
  s.bytes_lost_estimate = lost * detail::kMaxUdpPayload;
  return s;
}

// Lifts a server connection from the reduced limits to the full ones. The calls take increments,
// so with a 1 MiB window and 64 KiB unadmitted the peer gets 960 KiB more; the unadmitted values
// must not exceed the full ones for the difference to make sense. Streams open now are raised here
// and later ones in stream_open_cb, so none is raised twice.
void Connection::admit() {
  std::lock_guard lk(core_->mu);
  ConnCore& c = *core_;
  if (c.admitted || !c.conn) return;
  c.admitted = true;
  const TransportProfile& p = *c.profile;
  ngtcp2_conn_extend_max_offset(c.conn, p.receive_window - p.unadmitted_window);
  for (const auto& [id, s] : c.streams) {
    if (!s->local && !s->closed) ngtcp2_conn_extend_max_stream_offset(c.conn, id, p.stream_receive_window - p.unadmitted_stream_window);
  }
  ngtcp2_conn_extend_max_streams_bidi(c.conn, p.max_concurrent_bidi_streams - p.unadmitted_bidi_streams);
  ngtcp2_conn_extend_max_streams_uni(c.conn, p.max_concurrent_uni_streams - p.unadmitted_uni_streams);
  // The new limits reach the peer only with a packet, so a flush is requested even if there is no
  // data.
  c.schedule_flush();
}

std::uint64_t Connection::stable_id() const { return core_->id; }
async::LoopExecutor Connection::executor() const { return core_->loop; }
bool Connection::is_server() const { return core_->server; }

std::optional<std::vector<std::uint8_t>> Connection::peer_certificate() const {
  std::lock_guard lk(core_->mu);
  return core_->peer_cert;
}

std::optional<std::string> Connection::peer_fingerprint() const {
  auto der = peer_certificate();
  if (!der || der->empty()) return std::nullopt;
  return cert_fingerprint_hex(*der);
}

std::string Connection::alpn() const {
  std::lock_guard lk(core_->mu);
  if (!core_->tls) return "";
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(core_->tls, &p) != 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

std::string Connection::server_name() const {
  std::lock_guard lk(core_->mu);
  return core_->server_name;
}

// Derives bytes from the TLS session's secrets with the RFC 5705 exporter; both ends get the same
// ones for the same label and length. It needs a finished handshake, and after finish_locked the
// session is gone, so the same error text then also appears for a closed connection.
Result<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label, std::size_t length) const {
  std::lock_guard lk(core_->mu);
  if (!core_->tls || core_->state == ConnState::Handshaking) return CoreError::tls("handshake not complete");
  std::vector<std::uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(core_->tls, label.size(), label.data(), 0, nullptr, length, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return CoreError::tls(gnutls_strerror(rv));
  return out;
}

namespace {

// Reads close_reason without locking, so the caller must hold mu.
template <typename T>
Result<T> conn_closed_error(const ConnCore& c) {
  return CoreError::quic_connection(c.close_reason ? c.close_reason->display() : "closed");
}

}  // namespace

namespace {

// A local stream, once the peer's stream limit allows one.
asio::awaitable<Result<std::shared_ptr<detail::StreamCore>>> open_local_stream(detail::ConnCore* c, bool bidi) {
  // wait releases mu before this coroutine locks it again, and another task may take the last slot
  // in between. The engine then answers NGTCP2_ERR_STREAM_ID_BLOCKED and the loop waits once more.
  for (;;) {
    co_await c->open_waiters.wait(c->mu, [&] {
      return !c->conn || c->close_reason.has_value() ||
             (bidi ? ngtcp2_conn_get_streams_bidi_left(c->conn) : ngtcp2_conn_get_streams_uni_left(c->conn)) > 0;
    });
    std::lock_guard lk(c->mu);
    if (!c->conn || c->close_reason) co_return conn_closed_error<std::shared_ptr<detail::StreamCore>>(*c);
    auto s = std::make_shared<detail::StreamCore>();
    std::int64_t sid;
    // The engine stores the raw pointer as user data, and the map entry that keeps the stream
    // alive is made further down; both happen under one hold of mu, so no stream callback runs in
    // between.
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &sid, s.get())
                        : ngtcp2_conn_open_uni_stream(c->conn, &sid, s.get());
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) continue;
    if (rv != 0) co_return CoreError::quic_connection(ngtcp2_strerror(rv));
    s->id = sid;
    s->bidi = bidi;
    s->local = true;
    if (!bidi) s->has_recv = false;
    s->conn = c;
    c->streams[sid] = s;
    co_return s;
  }
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto keep = token_;
  auto opened = open_local_stream(core_, true);
  auto s = co_await std::move(opened);
  if (!s) co_return std::move(s).error();
  // Both halves share one StreamCore and the token, so either half keeps the connection alive
  // without the Connection object.
  co_return BiStream{SendStream(*s, keep), RecvStream(*s, keep)};
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  auto keep = token_;
  auto opened = open_local_stream(core_, false);
  auto s = co_await std::move(opened);
  if (!s) co_return std::move(s).error();
  co_return SendStream(*s, keep);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto keep = token_;
  auto* c = core_;
  co_await c->accept_waiters.wait(c->mu, [&] { return !c->incoming_bidi.empty() || c->close_reason.has_value(); });
  std::lock_guard lk(c->mu);
  // Streams that arrived before the close are still handed out; the error comes once the queue is
  // empty.
  if (c->incoming_bidi.empty()) co_return conn_closed_error<BiStream>(*c);
  auto s = c->incoming_bidi.front();
  c->incoming_bidi.pop_front();
  co_return BiStream{SendStream(s, keep), RecvStream(s, keep)};
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  auto keep = token_;
  auto* c = core_;
  co_await c->accept_waiters.wait(c->mu, [&] { return !c->incoming_uni.empty() || c->close_reason.has_value(); });
  std::lock_guard lk(c->mu);
  if (c->incoming_uni.empty()) co_return conn_closed_error<RecvStream>(*c);
  auto s = c->incoming_uni.front();
  c->incoming_uni.pop_front();
  co_return RecvStream(s, keep);
}

}  // namespace tervin::quic
