// QUIC layer on loopback, each figure beside its floor measured in the same
// run: a 100-byte round trip beside a plain UDP echo, single-stream bulk
// throughput and CPU per GB with the LAN profile beside plain TCP moving the
// same bytes and beside the floor of the work QUIC cannot avoid (packet
// protection plus plain UDP datagrams of the same count), handshake time, 32 concurrent connections beside one, and the
// WebRTC data channel's stack (chunks over SCTP over DTLS, in memory) beside a
// QUIC transfer of the same bytes.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "quic/endpoint.h"
#include "quic/udp_cmsg.h"
#include "support/loopback.h"
#include "support/runtime.h"
#include "webrtc_p2p/chunk.h"
#include "webrtc_p2p/dcep.h"
#include "webrtc_p2p/dtls.h"
#include "webrtc_p2p/sctp.h"

namespace {

using namespace tervin;
using namespace tervin::quic;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

double cpu_seconds(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Long transfers on a loaded machine: a generous outer limit.
template <typename T>
T block_on(asio::awaitable<T> a) {
  return tervin::testing::run(std::move(a), std::chrono::minutes(10));
}

// A server and a client endpoint on loopback.
using Setup = tervin::testing::QuicLoopback;

asio::awaitable<Result<Connection>> accept_one(Endpoint s) {
  auto inc = co_await s.accept();
  if (!inc) co_return CoreError::quic_connection("closed");
  co_return co_await inc->accept();
}

// Both ends of a fresh connection; the client side first.
asio::awaitable<bool> connect_pair(Setup& s, Connection& c, Connection& srv) {
  auto acc = async::spawn(accept_one(s.server));
  auto cc = co_await s.client.connect(s.server.local_endpoint());
  auto sc = co_await acc.join();
  if (!cc || !sc) co_return false;
  c = *cc;
  srv = *sc;
  co_return true;
}

asio::awaitable<std::size_t> drain_uni(Connection c) {
  auto r = co_await c.accept_uni();
  if (!r) co_return 0;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await r->read(buf);
    if (!n || !*n) break;
    got += **n;
  }
  co_return got;
}

asio::awaitable<bool> send_uni(Connection c, std::size_t total) {
  auto s = co_await c.open_uni();
  if (!s) co_return false;
  // One shared buffer queued again and again, as a session sends its frames:
  // the stream holds it until acknowledged instead of copying it.
  const std::vector<std::uint8_t> bytes(1 << 20, 0x5a);
  const auto chunk = wire::SharedBytes::copy_of(bytes);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!co_await s->write_shared(chunk)) co_return false;
  }
  if (!s->finish()) co_return false;
  co_return (co_await s->finished()).has_value();
}

// Packets each end sent during a transfer.
struct PacketCounts {
  std::uint64_t sender = 0, receiver = 0;
  double srtt_us = 0, cwnd_kb = 0;  // the sender's at the end
};

// One QUIC transfer of `total` bytes on a fresh connection; seconds taken.
double quic_transfer(Setup& s, std::size_t total, PacketCounts* counts = nullptr) {
  return block_on([](Setup& s, std::size_t total, PacketCounts* counts) -> asio::awaitable<double> {
    Connection c, srv;
    if (!co_await connect_pair(s, c, srv)) co_return -1;
    const auto c0 = c.stats().packets_sent, s0 = srv.stats().packets_sent;
    auto start = Clock::now();
    // Each end's task runs on its connection's loop.
    auto rx = async::spawn_on(srv.executor(), drain_uni(srv));
    bool ok = co_await async::spawn_on(c.executor(), send_uni(c, total)).join();
    auto got = co_await rx.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (counts) {
      counts->sender += c.stats().packets_sent - c0;
      counts->receiver += srv.stats().packets_sent - s0;
      const auto st = c.stats();
      counts->srtt_us = static_cast<double>(st.smoothed_rtt.count());
      counts->cwnd_kb = static_cast<double>(st.congestion_window) / 1024;
    }
    c.close(0, "done");
    co_return (ok && got == total) ? secs : -1;
  }(s, total, counts));
}

// The floor under a QUIC transfer of `total` stream bytes: the datagrams it
// needs at the least, full 1200-byte packets each carrying one stream frame.
constexpr std::size_t kDatagram = 1200;
constexpr std::size_t kShortHeader = 1 + 18 + 2;  // flags, our connection id, a 2-byte packet number
constexpr std::size_t kAeadTag = 16;
constexpr std::size_t kStreamFrameHeader = 1 + 1 + 4 + 2;  // type, stream id, offset, length
constexpr std::size_t kStreamBytesPerPacket = kDatagram - kShortHeader - kAeadTag - kStreamFrameHeader;

std::size_t floor_packets(std::size_t total) { return (total + kStreamBytesPerPacket - 1) / kStreamBytesPerPacket; }

// Packet protection of those datagrams with the primitives the engine's
// crypto backend calls for the suite the connection negotiates
// (TLS_AES_128_GCM_SHA256): per packet an AES-128-GCM seal in place and a
// header-protection mask (one AES block, CBC with a zero IV) at the sender,
// the mask and an open into another buffer at the receiver. CPU seconds of
// this thread, or -1 when an open fails.
double protection_floor_cpu(std::size_t total) {
  std::array<std::uint8_t, 16> key{}, hp_key{}, zero_iv{};
  std::array<std::uint8_t, 12> iv{};
  gnutls_rnd(GNUTLS_RND_NONCE, key.data(), key.size());
  gnutls_rnd(GNUTLS_RND_NONCE, hp_key.data(), hp_key.size());
  gnutls_rnd(GNUTLS_RND_NONCE, iv.data(), iv.size());
  gnutls_datum_t k{key.data(), static_cast<unsigned>(key.size())};
  gnutls_datum_t hk{hp_key.data(), static_cast<unsigned>(hp_key.size())};
  gnutls_datum_t zi{zero_iv.data(), static_cast<unsigned>(zero_iv.size())};
  gnutls_aead_cipher_hd_t seal = nullptr, open = nullptr;
  gnutls_cipher_hd_t hp_tx = nullptr, hp_rx = nullptr;
  if (gnutls_aead_cipher_init(&seal, GNUTLS_CIPHER_AES_128_GCM, &k) < 0 ||
      gnutls_aead_cipher_init(&open, GNUTLS_CIPHER_AES_128_GCM, &k) < 0 ||
      gnutls_cipher_init(&hp_tx, GNUTLS_CIPHER_AES_128_CBC, &hk, &zi) < 0 ||
      gnutls_cipher_init(&hp_rx, GNUTLS_CIPHER_AES_128_CBC, &hk, &zi) < 0) {
    return -1;
  }
  constexpr std::size_t kPlain = kDatagram - kShortHeader - kAeadTag;
  std::array<std::uint8_t, kDatagram> wire{}, plain{};
  std::array<std::uint8_t, 16> mask{};
  const std::size_t packets = floor_packets(total);
  bool ok = true;
  const double c0 = cpu_seconds(RUSAGE_THREAD);
  for (std::uint64_t pn = 0; pn < packets && ok; ++pn) {
    std::array<std::uint8_t, 12> nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
    wire[kShortHeader - 2] = static_cast<std::uint8_t>(pn >> 8);
    wire[kShortHeader - 1] = static_cast<std::uint8_t>(pn);
    std::size_t clen = kPlain + kAeadTag;
    ok = gnutls_aead_cipher_encrypt(seal, nonce.data(), nonce.size(), wire.data(), kShortHeader, kAeadTag,
                                    wire.data() + kShortHeader, kPlain, wire.data() + kShortHeader, &clen) == 0;
    const std::uint8_t* sample = wire.data() + kShortHeader + 2;  // 4 bytes past the packet number's start
    gnutls_cipher_set_iv(hp_tx, zero_iv.data(), zero_iv.size());
    ok = ok && gnutls_cipher_encrypt2(hp_tx, sample, 16, mask.data(), mask.size()) == 0;
    wire[0] ^= mask[0] & 0x1f;
    wire[kShortHeader - 2] ^= mask[1];
    wire[kShortHeader - 1] ^= mask[2];
    // The receiver.
    gnutls_cipher_set_iv(hp_rx, zero_iv.data(), zero_iv.size());
    ok = ok && gnutls_cipher_encrypt2(hp_rx, sample, 16, mask.data(), mask.size()) == 0;
    wire[0] ^= mask[0] & 0x1f;
    wire[kShortHeader - 2] ^= mask[1];
    wire[kShortHeader - 1] ^= mask[2];
    std::size_t plen = plain.size();
    ok = ok && gnutls_aead_cipher_decrypt(open, nonce.data(), nonce.size(), wire.data(), kShortHeader, kAeadTag,
                                          wire.data() + kShortHeader, clen, plain.data(), &plen) == 0;
  }
  const double cpu = cpu_seconds(RUSAGE_THREAD) - c0;
  gnutls_aead_cipher_deinit(seal);
  gnutls_aead_cipher_deinit(open);
  gnutls_cipher_deinit(hp_tx);
  gnutls_cipher_deinit(hp_rx);
  return ok ? cpu : -1;
}

// The same datagrams as plain UDP over loopback, batched as the endpoint
// batches them: runs of equal datagrams up to 65000 bytes per sendmsg with
// segmentation offload, recvmmsg into 16 buffers of 64 KiB with receive
// offload, sender and receiver on their own threads. The receiver returns a
// cumulative count every 256 KiB and the sender keeps at most 2 MiB beyond
// it, so nothing overflows the receive buffer. CPU seconds of both threads,
// or -1 when datagrams went missing.
double datagram_floor_cpu(std::size_t total) {
  const std::uint64_t bytes = floor_packets(total) * kDatagram;
  auto udp_socket = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int buf = 4 << 20, on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    timeval tv{0, 500'000};  // a lost datagram ends the run instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  int tx = udp_socket(), rx = udp_socket();
  auto connect_to = [](int from, int to) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(to, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(from, reinterpret_cast<sockaddr*>(&a), len);
  };
  connect_to(tx, rx);
  connect_to(rx, tx);
  auto receiver = std::async(std::launch::async, [rx, bytes] {
    const double c0 = cpu_seconds(RUSAGE_THREAD);
    constexpr std::size_t kBatch = 16, kBuf = 65536;
    std::vector<std::uint8_t> bufs(kBatch * kBuf);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    alignas(cmsghdr) std::array<std::array<char, 64>, kBatch> ctrl{};
    std::uint64_t got = 0, credited = 0;
    while (got < bytes) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs.data() + i * kBuf, kBuf};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
      }
      int n = ::recvmmsg(rx, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) got += msgs[i].msg_len;
      if (got - credited >= (256u << 10) || got >= bytes) {
        credited = got;
        ::send(rx, &credited, sizeof credited, 0);
      }
    }
    return std::make_pair(got, cpu_seconds(RUSAGE_THREAD) - c0);
  });
  const double c0 = cpu_seconds(RUSAGE_THREAD);
  const std::vector<std::uint8_t> run(65000, 0x5a);
  constexpr std::size_t kRun = 65000 / kDatagram * kDatagram;
  std::uint64_t sent = 0, acked = 0;
  bool ok = true;
  while (ok && acked < bytes) {
    if (sent < bytes && sent - acked < (2u << 20)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, bytes - sent));
      iovec iov{const_cast<std::uint8_t*>(run.data()), n};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      alignas(cmsghdr) char c[quic::kUdpSegmentSpace]{};
      if (n > kDatagram) {
        m.msg_control = c;
        m.msg_controllen = sizeof c;
        quic::put_udp_segment(m, CMSG_FIRSTHDR(&m), static_cast<std::uint16_t>(kDatagram));
      }
      if (::sendmsg(tx, &m, 0) < 0) {
        if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) continue;
        ok = false;
        break;
      }
      sent += n;
      continue;
    }
    std::uint64_t a = 0;
    if (::recv(tx, &a, sizeof a, 0) != sizeof a) ok = false;
    acked = std::max(acked, a);
  }
  const double tx_cpu = cpu_seconds(RUSAGE_THREAD) - c0;
  auto [got, rx_cpu] = receiver.get();
  ::close(tx);
  ::close(rx);
  return ok && got == bytes ? tx_cpu + rx_cpu : -1;
}

double tcp_transfer(std::size_t total) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  auto reader = std::async(std::launch::async, [ls] {
    int s = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(s);
    return got;
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> chunk(1 << 20, 0x5a);
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < total;) {
    ssize_t n = ::write(c, chunk.data(), std::min(chunk.size(), total - sent));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  auto got = reader.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(c);
  ::close(ls);
  return got == total ? secs : -1;
}

std::pair<double, double> p50_p99(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Blocking 100-byte UDP echo on loopback between two threads: the floor of
// any round trip over this machine's UDP stack.
std::vector<double> udp_echo_us(int rounds) {
  int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&sa), &len);
  ::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::thread echo([b, rounds] {
    std::array<char, 256> buf{};
    for (int i = 0; i < rounds; ++i) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      auto n = ::recvfrom(b, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;
      ::sendto(b, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::vector<double> us;
  std::array<char, 100> msg{};
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    ::send(a, msg.data(), msg.size(), 0);
    ::recv(a, msg.data(), msg.size(), 0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  ::close(a);
  ::close(b);
  return us;
}

// 100-byte messages echoed on one bidirectional stream.
void BM_RoundTrip100BytesVsUdpEcho(benchmark::State& state) {
  Setup s;
  auto udp = p50_p99(udp_echo_us(5000));
  std::vector<double> us;
  bool ok = block_on([](Setup& s, benchmark::State& state, std::vector<double>& us) -> asio::awaitable<bool> {
    Connection c, srv;
    if (!co_await connect_pair(s, c, srv)) co_return false;
    auto echo = async::spawn_on(srv.executor(), [](Connection srv) -> asio::awaitable<void> {
      auto st = co_await srv.accept_bi();
      if (!st) co_return;
      std::array<std::uint8_t, 100> b{};
      for (;;) {
        if (!co_await st->recv.read_exact(b)) co_return;
        if (!co_await st->send.write_all(b)) co_return;
      }
    }(srv));
    bool ok = co_await async::spawn_on(c.executor(), [](Connection c, benchmark::State& state,
                                                          std::vector<double>& us) -> asio::awaitable<bool> {
      auto st = co_await c.open_bi();
      if (!st) co_return false;
      std::array<std::uint8_t, 100> b{};
      for (int i = 0; i < 200; ++i) {  // warm-up
        if (!co_await st->send.write_all(b) || !co_await st->recv.read_exact(b)) co_return false;
      }
      for (auto _ : state) {
        auto t0 = Clock::now();
        if (!co_await st->send.write_all(b) || !co_await st->recv.read_exact(b)) co_return false;
        double d = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(d);
        us.push_back(d * 1e6);
      }
      (void)st->send.finish();
      co_return true;
    }(c, state, us)).join();
    c.close(0, "");
    co_return ok;
  }(s, state, us));
  if (!ok) state.SkipWithError("round trip failed");
  auto q = p50_p99(us);
  state.counters["udp_echo_p50_us"] = udp.first;
  state.counters["udp_echo_p99_us"] = udp.second;
  state.counters["quic_p50_us"] = q.first;
  state.counters["quic_p99_us"] = q.second;
  state.counters["p50_over_udp"] = udp.first > 0 ? q.first / udp.first : 0;
}
BENCHMARK(BM_RoundTrip100BytesVsUdpEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10000);

// The server's side of one handshake and the instant its accept returned.
asio::awaitable<std::pair<Result<Connection>, Clock::time_point>> accept_one_timed(Endpoint s) {
  auto c = co_await accept_one(std::move(s));
  co_return std::make_pair(std::move(c), Clock::now());
}

// Each end is timed when its own call returns (connect, Incoming::accept);
// `joined_p50_ms` adds the benchmark's hand-off of the server's result to
// the client's task, which neither end waits for.
void BM_Handshake(benchmark::State& state) {
  Setup s;
  double client_total = 0;
  std::vector<double> ms, joined_ms;
  for (auto _ : state) {
    auto [both, client, joined] = block_on([](Setup& s) -> asio::awaitable<std::array<double, 3>> {
      auto start = Clock::now();
      auto acc = async::spawn(accept_one_timed(s.server));
      auto cc = co_await s.client.connect(s.server.local_endpoint());
      auto client_end = Clock::now();
      auto sc = co_await acc.join();
      auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
      double joined = secs(Clock::now());
      if (cc) cc->close(0, "");
      if (!cc || !sc.first) co_return std::array<double, 3>{-1, -1, -1};
      co_return std::array<double, 3>{secs(std::max(client_end, sc.second)), secs(client_end), joined};
    }(s));
    if (both < 0) {
      state.SkipWithError("handshake failed");
      break;
    }
    client_total += client;
    ms.push_back(both * 1e3);
    joined_ms.push_back(joined * 1e3);
    state.SetIterationTime(both);  // until both ends have completed
  }
  state.counters["client_side_ms"] = client_total * 1e3 / static_cast<double>(state.iterations());
  auto [p50, p99] = p50_p99(ms);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["joined_p50_ms"] = p50_p99(joined_ms).first;
}
BENCHMARK(BM_Handshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BulkLanProfileVsTcp(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  Setup s;
  double quic_secs = 0, tcp_secs = 0, quic_cpu = 0, tcp_cpu = 0, protect_cpu = 0, datagram_cpu = 0;
  PacketCounts pkts;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    double q = quic_transfer(s, total, &pkts);
    double c1 = cpu_seconds();
    double t = tcp_transfer(total);
    double c2 = cpu_seconds();
    double p = protection_floor_cpu(total);
    double d = datagram_floor_cpu(total);
    if (q < 0 || t < 0 || p < 0 || d < 0) {
      state.SkipWithError(q < 0 || t < 0 ? "transfer failed" : "floor failed");
      break;
    }
    protect_cpu += p;
    datagram_cpu += d;
    state.SetIterationTime(q);
    quic_secs += q;
    tcp_secs += t;
    quic_cpu += c1 - c0;
    tcp_cpu += c2 - c1;
  }
  double gb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e9;
  state.counters["quic_Gbit_s"] = gb * 8 / quic_secs;
  state.counters["tcp_Gbit_s"] = gb * 8 / tcp_secs;
  state.counters["quic_over_tcp"] = tcp_secs / quic_secs;
  state.counters["quic_cpu_s_per_GB"] = quic_cpu / gb;
  state.counters["tcp_cpu_s_per_GB"] = tcp_cpu / gb;
  state.counters["cpu_over_tcp"] = quic_cpu / tcp_cpu;
  // The floor: packet protection plus the plain datagrams.
  const double floor_cpu = protect_cpu + datagram_cpu;
  state.counters["protect_cpu_s_per_GB"] = protect_cpu / gb;
  state.counters["datagram_cpu_s_per_GB"] = datagram_cpu / gb;
  state.counters["floor_cpu_s_per_GB"] = floor_cpu / gb;
  state.counters["floor_over_tcp"] = floor_cpu / tcp_cpu;
  state.counters["quic_over_floor"] = quic_cpu / floor_cpu;
  // Packets per MB each end sent, beside the floor's: the sender's are
  // mostly data, the receiver's acknowledgements and credit.
  const double mb = gb * 1e3;
  state.counters["floor_pkts_per_MB"] = static_cast<double>(floor_packets(total)) * state.iterations() / mb;
  state.counters["sender_pkts_per_MB"] = static_cast<double>(pkts.sender) / mb;
  state.counters["receiver_pkts_per_MB"] = static_cast<double>(pkts.receiver) / mb;
  state.counters["sender_srtt_us"] = pkts.srtt_us;
  state.counters["sender_cwnd_KiB"] = pkts.cwnd_kb;
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}
BENCHMARK(BM_BulkLanProfileVsTcp)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 32 connections moving `per_conn` bytes each at once, beside one connection
// moving the same bytes alone, measured in turn before every round so both
// see the same load. Every connection has its own endpoints' shards; the
// ratio is taken per round and over all rounds.
void BM_Concurrent32Connections(benchmark::State& state) {
  constexpr int kConns = 32;
  const std::size_t per_conn = static_cast<std::size_t>(state.range(0)) << 20;
  Setup s;
  double min_conn_gbps = 1e9;
  double one_secs = 0, all_secs = 0;
  double min_ratio = 1e9, max_ratio = 0;
  for (auto _ : state) {
    double one = quic_transfer(s, per_conn);
    double secs = block_on([](Setup& s, std::size_t per_conn, double& min_gbps) -> asio::awaitable<double> {
      std::vector<Connection> cs(kConns), ss(kConns);
      for (int i = 0; i < kConns; ++i) {
        if (!co_await connect_pair(s, cs[i], ss[i])) co_return -1;
      }
      auto start = Clock::now();
      std::vector<async::Task<double>> tasks;
      for (int i = 0; i < kConns; ++i) {
        tasks.push_back(async::spawn_on(cs[i].executor(), [](Connection c, Connection srv, std::size_t n, Clock::time_point t0) -> asio::awaitable<double> {
          auto rx = async::spawn_on(srv.executor(), drain_uni(srv));
          bool ok = co_await send_uni(c, n);
          auto got = co_await rx.join();
          if (!ok || got != n) co_return -1;
          co_return std::chrono::duration<double>(Clock::now() - t0).count();
        }(cs[i], ss[i], per_conn, start)));
      }
      for (auto& t : tasks) {
        double d = co_await t.join();
        if (d < 0) co_return -1;
        min_gbps = std::min(min_gbps, static_cast<double>(per_conn) * 8 / 1e9 / d);
      }
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      for (auto& c : cs) c.close(0, "");
      co_return secs;
    }(s, per_conn, min_conn_gbps));
    if (secs < 0 || one < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(secs);
    all_secs += secs;
    one_secs += one;
    double ratio = kConns * one / secs;
    min_ratio = std::min(min_ratio, ratio);
    max_ratio = std::max(max_ratio, ratio);
  }
  double gbit = static_cast<double>(per_conn) * 8 / 1e9 * static_cast<double>(state.iterations());
  double agg = gbit * kConns / all_secs;
  double one_gbps = gbit / one_secs;
  state.counters["aggregate_Gbit_s"] = agg;
  state.counters["one_conn_Gbit_s"] = one_gbps;
  state.counters["aggregate_over_one"] = agg / one_gbps;
  state.counters["round_ratio_min"] = min_ratio;
  state.counters["round_ratio_max"] = max_ratio;
  state.counters["slowest_conn_Gbit_s"] = min_conn_gbps;
}
BENCHMARK(BM_Concurrent32Connections)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

namespace {

using namespace tervin::webrtc_p2p;

// Two data-channel stacks joined in memory: SCTP packets go through DTLS
// records both ways, as on the wire, without sockets. Seconds to move
// `total` bytes as 15009-byte chunk messages; -1 on failure.
double data_channel_transfer(std::size_t total) {
  auto ca = DtlsCertificate::generate().value();
  auto cb = DtlsCertificate::generate().value();
  auto da = DtlsTransport::create(DtlsRole::Client, ca, {"sha-256", cb->fingerprint_sha256()}).value();
  auto db = DtlsTransport::create(DtlsRole::Server, cb, {"sha-256", ca->fingerprint_sha256()}).value();
  std::vector<std::vector<std::uint8_t>> out_a, out_b;
  auto sa = SctpTransport::create(5000, [&](std::span<const std::uint8_t> p) { out_a.emplace_back(p.begin(), p.end()); }).value();
  auto sb = SctpTransport::create(5000, [&](std::span<const std::uint8_t> p) { out_b.emplace_back(p.begin(), p.end()); }).value();
  std::size_t got = 0;
  DatagramList moving;
  auto pump = [&] {
    for (int round = 0; round < 4; ++round) {
      for (auto& p : out_a) (void)da->write(p);
      out_a.clear();
      for (auto& p : out_b) (void)db->write(p);
      out_b.clear();
      moving.clear();
      da->take_transmits(moving);
      for (std::size_t i = 0; i < moving.size(); ++i) (void)db->handle_datagram(moving[i]);
      moving.clear();
      db->take_transmits(moving);
      for (std::size_t i = 0; i < moving.size(); ++i) (void)da->handle_datagram(moving[i]);
      while (auto r = da->read_view()) sa->handle_packet(*r);
      while (auto r = db->read_view()) sb->handle_packet(*r);
      while (auto m = sb->read()) got += m->data.size() - kChunkHeaderLen;
    }
    SctpTransport::handle_timers(Clock::now());
  };
  (void)da->start();
  for (int i = 0; i < 20 && !(da->connected() && db->connected()); ++i) pump();
  if (!sa->connect(5000).has_value() || !sb->connect(5000).has_value()) return -1;
  for (int i = 0; i < 50 && !(sa->connected() && sb->connected()); ++i) pump();
  if (!sa->connected()) return -1;
  std::vector<std::uint8_t> payload(total);
  const auto chunks = chunk_for_data_channel(1, 1, std::span<const std::uint8_t>(payload).first(kChunkPayloadMax));
  const auto& chunk = chunks.front();
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (got < total) {
    while (sent < total && sa->send(0, kPpidBinary, chunk, false).has_value()) sent += kChunkPayloadMax;
    pump();
    if (Clock::now() - start > std::chrono::seconds(60)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void BM_DataChannelVsQuic(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;  // whole MiB for the QUIC sender
  Setup s;
  double dc_secs = 0, quic_secs = 0;
  for (auto _ : state) {
    const double d = data_channel_transfer(total);
    const double q = quic_transfer(s, total);
    if (d < 0 || q < 0) {
      state.SkipWithError(d < 0 ? "data-channel transfer failed" : "QUIC transfer failed");
      break;
    }
    state.SetIterationTime(d);
    dc_secs += d;
    quic_secs += q;
  }
  const double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["data_channel_MB_s"] = mb / dc_secs;
  state.counters["quic_MB_s"] = mb / quic_secs;
  state.counters["data_channel_over_quic"] = quic_secs / dc_secs;
}
BENCHMARK(BM_DataChannelVsQuic)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
