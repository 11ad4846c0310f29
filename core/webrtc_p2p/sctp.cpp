/*
 * Carries SCTP associations over a packet callback with the usrsctp stack, which runs without
 * threads of its own. Packets from the remote enter through handle_packet; inside that call the
 * stack runs the callbacks, which fill the queues that read and take_closed_stream empty. Outgoing
 * packets leave through on_output to the transport's output function. The stack is one per
 * process, so all transports share its mutex and its timer clock. The order is create,
 * set_max_packet, connect, with handle_timers called regularly for retransmissions.
 */
#include "webrtc_p2p/sctp.h"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>

namespace tervin::webrtc_p2p {

namespace {

// Recursive because a failing create destroys its transport while still holding the lock, and the
// destructor locks again. Never freed, so transports destroyed during program exit can still lock
// it.
std::recursive_mutex& stack_mutex() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

// The time up to which the stack's timers have run, shared by all transports and guarded by the
// stack mutex.
std::chrono::steady_clock::time_point& last_timers() {
  static std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  return t;
}

// CRC32c with the SSE4.2 instruction: usrsctp's table code was a tenth of
// each end's time at full rate.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const std::uint8_t* p, std::size_t n) {
  // CRC32c starts from all ones and is inverted at the end. 20 bytes take two 8-byte steps and
  // four single ones.
  std::uint64_t crc = 0xffffffffu;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    // The copy allows a packet at any alignment.
    std::memcpy(&v, p, 8);
    crc = __builtin_ia32_crc32di(crc, v);
  }
  // The instruction leaves the upper 32 bits zero, so the cast loses nothing.
  auto c = static_cast<std::uint32_t>(crc);
  for (; n > 0; --n, ++p) c = __builtin_ia32_crc32qi(c, *p);
  return ~c;
}

// The size passed is that of T, so the value must have exactly the type the option expects: an int
// for a flag, not a bool.
template <typename T>
bool set(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

// The stack calls these only from within a call made here, so the stack mutex is already held and
// the transport's queues need no lock of their own.
struct SctpCallbacks {
  static int on_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
  static int on_send_space(struct socket*, std::uint32_t sb_free, void* ulp);
  static int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t len, struct sctp_rcvinfo info,
                        int flags, void* ulp);
};

std::uint32_t sctp_crc32c(std::span<const std::uint8_t> bytes) noexcept {
  // The processor is asked once; both ways give the same checksum.
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return crc32c_sse42(bytes.data(), bytes.size());
  return usrsctp_crc32c(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

int SctpCallbacks::on_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto* self = static_cast<SctpTransport*>(addr);
  // The stack leaves the checksum to us (offload on); it is taken over the
  // packet with the field zero. Received packets are not checked: they come
  // out of an authenticated DTLS record.
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // The common header is 12 bytes: two ports, the verification tag, then the checksum at offset 8.
  if (length >= 12) {
    std::memset(bytes + 8, 0, 4);
    const std::uint32_t crc = sctp_crc32c({bytes, length});
    // Stored without a byte swap: the checksum goes out low byte first, which is how x86 holds it.
    std::memcpy(bytes + 8, &crc, 4);
  }
  if (self->output_) self->output_({static_cast<const std::uint8_t*>(buffer), length});
  return 0;
}

int SctpCallbacks::on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t len,
                              struct sctp_rcvinfo info, int flags, void* ulp) {
  auto* self = static_cast<SctpTransport*>(ulp);
  // The destructor clears this pointer before it closes the socket. The buffer belongs to the
  // callback either way and has to be freed.
  if (!self) {  // closing
    std::free(data);
    return 1;
  }
  if (data) {
    if (flags & MSG_NOTIFICATION) {
      self->on_notification(data, len);
    } else {
      const auto* p = static_cast<const std::uint8_t*>(data);
      // The PPID is in network order here, as send wrote it on the other side; callers see host
      // order.
      self->received_.push_back({info.rcv_sid, ntohl(info.rcv_ppid), std::vector<std::uint8_t>(p, p + len)});
    }
    std::free(data);
  }
  return 1;
}

int SctpCallbacks::on_send_space(struct socket*, std::uint32_t sb_free, void* ulp) {
  if (auto* self = static_cast<SctpTransport*>(ulp)) self->on_send_space(sb_free);
  return 0;
}

// Turns free buffer space into acknowledged bytes and takes them off the oldest messages first.
// With a limit of 1000 and 700 free, 300 are outstanding; if 500 were counted, 300 on stream 1 and
// then 200 on stream 2, stream 1 drops to 100. When streams are acknowledged out of order, the
// split between them is therefore an estimate, while the total holds.
void SctpTransport::on_send_space(std::uint32_t sb_free) {
  // The association's payload bytes not yet acknowledged, all streams together.
  const std::uint64_t outstanding = send_limit_ > sb_free ? send_limit_ - sb_free : 0;
  while (unacked_total_ > outstanding && !unacked_.empty()) {
    auto& front = unacked_.front();
    const std::uint64_t release = std::min(front.bytes, unacked_total_ - outstanding);
    front.bytes -= release;
    unacked_total_ -= release;
    buffered_[front.stream] -= release;
    if (front.bytes == 0) unacked_.pop_front();
  }
}

std::uint64_t SctpTransport::buffered_amount(std::uint16_t stream) const {
  std::lock_guard lk(stack_mutex());
  const auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

void SctpTransport::on_notification(const void* data, std::size_t len) {
  const auto* n = static_cast<const union sctp_notification*>(data);
  // The header has to be complete before its type is read; each branch then checks the full size
  // of its own structure.
  if (len < sizeof(n->sn_header)) return;
  if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && len >= sizeof(n->sn_assoc_change)) {
    switch (n->sn_assoc_change.sac_state) {
      case SCTP_COMM_UP:
      case SCTP_RESTART: connected_ = true; break;
      // An orderly shutdown by the remote ends in failed_ just like a lost association or one that
      // never started.
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
      case SCTP_CANT_STR_ASSOC:
        connected_ = false;
        failed_ = true;
        break;
      default: break;
    }
  } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT && len >= sizeof(n->sn_strreset_event)) {
    const auto& e = n->sn_strreset_event;
    // Only incoming resets count, those by which the remote closes its side of a stream.
    if ((e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) && !(e.strreset_flags & SCTP_STREAM_RESET_FAILED)) {
      // The stream numbers follow the fixed part as 16-bit values, so 4 bytes beyond it mean two
      // streams.
      const std::size_t count = (e.strreset_length - sizeof(e)) / sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i) closed_streams_.push_back(e.strreset_stream_list[i]);
    }
  }
}

Result<std::unique_ptr<SctpTransport>> SctpTransport::create(std::uint16_t port, Output output) {
  std::lock_guard lk(stack_mutex());
  // Set-up of the whole stack, run by the first create in the process; the settings hold for every
  // transport.
  static const bool initialised = [] {
    usrsctp_init_nothreads(0, &SctpCallbacks::on_output, nullptr);
    // From here on the stack leaves the checksum field to on_output, so the two belong together.
    usrsctp_enable_crc32c_offload();
    // ECN marks live in the IP header, which never reaches this stack.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Level 2 stops the stack from answering packets that match no association with an ABORT.
    usrsctp_sysctl_set_sctp_blackhole(2);
    // No burst limit: with the socket buffers sized for a window, the
    // limit (and the window cut it implies) only held the path back.
    usrsctp_sysctl_set_sctp_max_burst_default(0);
    // The stack refuses sends past this many queued DATA chunks (512 by
    // default: about 640 KB of full packets, short of the media
    // thresholds): room for the whole send buffer in 512-byte chunks.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(kSctpSendBuffer / 512);
    return true;
  }();
  (void)initialised;
  std::unique_ptr<SctpTransport> t(new SctpTransport());
  t->port_ = port;
  t->output_ = std::move(output);
  // The transport's own address is its network address in the stack. From here on each early
  // return is cleaned up by the destructor, which copes with a missing socket.
  usrsctp_register_address(t.get());
  t->sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpCallbacks::on_receive,
                           &SctpCallbacks::on_send_space, 0, t.get());
  if (!t->sock_) return CoreError::io("SCTP socket failed: " + std::string(std::strerror(errno)));
  usrsctp_set_non_blocking(t->sock_, 1);
  // Lingering for zero seconds makes close abort the association at once instead of waiting for
  // unsent data.
  struct linger lg{1, 0};
  // Lets streams be reset, which is how data channels are closed.
  struct sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  struct sctp_initmsg init{};
  // Asks for stream ids 0 to 1023; the association gets the smaller of this and what the remote
  // allows.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  const int on = 1;
  const int sndbuf = static_cast<int>(kSctpSendBuffer);
  // The chain stops at the first refusal, so errno still belongs to that option when the error is
  // built.
  bool ok = set(t->sock_, SOL_SOCKET, SO_LINGER, lg) && set(t->sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            set(t->sock_, IPPROTO_SCTP, SCTP_NODELAY, on) && set(t->sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            set(t->sock_, IPPROTO_SCTP, SCTP_INITMSG, init) && set(t->sock_, SOL_SOCKET, SO_SNDBUF, sndbuf) &&
            set(t->sock_, SOL_SOCKET, SO_RCVBUF, sndbuf);
  // The two events on_notification handles; without them connected_, failed_ and closed_streams_
  // would not change.
  for (const std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    struct sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && set(t->sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  struct sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(port);
  local.sconn_addr = t.get();
  ok = ok && usrsctp_bind(t->sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0;
  // Read back because the stack decides the real size, and on_send_space subtracts the free space
  // from it.
  int limit = 0;
  socklen_t limit_len = sizeof limit;
  ok = ok && usrsctp_getsockopt(t->sock_, SOL_SOCKET, SO_SNDBUF, &limit, &limit_len) == 0;
  if (!ok) return CoreError::io("SCTP socket set-up failed: " + std::string(std::strerror(errno)));
  t->send_limit_ = static_cast<std::uint64_t>(std::max(limit, 0));
  return t;
}

SctpTransport::~SctpTransport() {
  std::lock_guard lk(stack_mutex());
  // Whatever the output reaches may already be gone; the association's
  // last packets (an ABORT) are not needed by anyone.
  output_ = nullptr;
  if (sock_) {
    // Cleared before the close, so callbacks during it find no transport and only free their data.
    usrsctp_set_ulpinfo(sock_, nullptr);
    usrsctp_close(sock_);
  }
  // Comes last, as the close may still send from this address through on_output.
  usrsctp_deregister_address(this);
}

Result<void> SctpTransport::set_max_packet(std::uint32_t bytes) {
  std::lock_guard lk(stack_mutex());
  // The default of the associations to come; usrsctp counts the MTU of an
  // AF_CONN path without the 12-byte common header.
  struct sctp_paddrparams p{};
  p.spp_assoc_id = SCTP_FUTURE_ASSOC;
  // Path MTU discovery is off, so the size given here stays fixed.
  p.spp_flags = SPP_PMTUD_DISABLE;
  // A 1200-byte limit gives 1188. The condition keeps a value of 12 or less from reaching zero or
  // wrapping around.
  p.spp_pathmtu = bytes > 12 ? bytes - 12 : bytes;
  if (!set(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, p)) {
    return CoreError::io("SCTP path MTU refused: " + std::string(std::strerror(errno)));
  }
  return ok();
}

Result<void> SctpTransport::connect(std::uint16_t remote_port) {
  std::lock_guard lk(stack_mutex());
  // The remote's sconn_addr is ours too: the output callback gets the
  // address given here and must find this association's DTLS layer.
  struct sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_port);
  remote.sconn_addr = this;
  // The socket does not block, so EINPROGRESS is the normal result; the association is up only
  // when SCTP_COMM_UP arrives.
  if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return CoreError::io("SCTP connect failed: " + std::string(std::strerror(errno)));
  }
  return ok();
}

void SctpTransport::handle_packet(std::span<const std::uint8_t> packet) {
  std::lock_guard lk(stack_mutex());
  // The address selects the transport's association. Messages and resets in the packet are queued
  // before this returns, so the caller can read at once.
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
}

Result<void> SctpTransport::send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data,
                                 bool unordered) {
  std::lock_guard lk(stack_mutex());
  struct sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_ppid = htonl(ppid);
  // SCTP_EOR marks the data as a whole message rather than a piece of one.
  info.snd_flags = SCTP_EOR | (unordered ? SCTP_UNORDERED : 0);
  // An empty message cannot be sent; RFC 8831 sends one zero byte with the "empty" PPID instead.
  static const std::uint8_t zero = 0;
  const void* p = data.empty() ? &zero : data.data();
  const std::size_t n = data.empty() ? 1 : data.size();
  // With the send buffer full this fails instead of waiting; nothing has been counted then, and
  // the message is the caller's to send again.
  if (usrsctp_sendv(sock_, p, n, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) < 0) {
    return CoreError::io("SCTP send failed: " + std::string(std::strerror(errno)));
  }
  // Counted only once the stack has accepted it. The filler byte of an empty message is left out,
  // so buffered_amount shows application bytes.
  if (!data.empty()) {
    unacked_.push_back({stream, data.size()});
    unacked_total_ += data.size();
    buffered_[stream] += data.size();
  }
  return ok();
}

std::optional<SctpMessage> SctpTransport::read() {
  // Locked because another peer's handle_timers may be adding to the queues from its own thread.
  std::lock_guard lk(stack_mutex());
  if (received_.empty()) return std::nullopt;
  auto m = std::move(received_.front());
  received_.pop_front();
  return m;
}

std::optional<std::uint16_t> SctpTransport::take_closed_stream() {
  std::lock_guard lk(stack_mutex());
  if (closed_streams_.empty()) return std::nullopt;
  const auto s = closed_streams_.front();
  closed_streams_.pop_front();
  return s;
}

void SctpTransport::handle_timers(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(stack_mutex());
  auto& last = last_timers();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
  // Peers that pass the same time, or a slightly older one, do not run the timers twice.
  if (elapsed.count() <= 0) return;
  // Advances by whole milliseconds instead of to now, so fractions are not lost: for calls 1.6 ms
  // apart the first passes 1 and keeps 0.6, and the second passes 2.
  last += elapsed;
  usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
}

}  // namespace tervin::webrtc_p2p
