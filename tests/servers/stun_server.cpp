/*
 * Builds STUN Binding responses and sends them from one background thread over an IPv4 UDP socket.
 * The constructor binds the socket and opens a pipe before it starts the thread; run() polls both,
 * copies the reply script under the mutex and has response() turn it into bytes. set_reply() swaps
 * the script while the thread runs. The destructor writes to the pipe, joins, and only then closes
 * the descriptors.
 */
#include "servers/stun_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tervin::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// An address attribute, XOR-encoded with the cookie and transaction id when `xored`.
void put_address(Bytes& b, unsigned type, const asio::ip::udp::endpoint& ep, bool xored, const std::uint8_t* txid) {
  std::uint8_t key[16];
  std::memcpy(key, kCookie, 4);
  std::memcpy(key + 4, txid, 12);
  const bool v6 = ep.address().is_v6();
  put16(b, type);
  put16(b, v6 ? 20 : 8);
  b.push_back(0);
  b.push_back(v6 ? 2 : 1);
  // The port is XORed in host order with the cookie's top 16 bits, and put16 then writes it high
  // byte first: 40000 is 0x9C40, which goes out as 0xBD52.
  put16(b, xored ? ep.port() ^ 0x2112 : ep.port());
  if (v6) {
    auto a = ep.address().to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(a[i] ^ (xored ? key[i] : 0)));
  } else {
    auto a = ep.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(a[i] ^ (xored ? key[i] : 0)));
  }
}

Bytes response(const StunReply& r, const asio::ip::udp::endpoint& mapped, const std::uint8_t* req) {
  using K = StunReply::Kind;
  std::uint8_t txid[12];
  // Reads bytes 8 to 19, so the request must hold at least 20 bytes; run() drops shorter ones.
  std::memcpy(txid, req + 8, 12);
  Bytes attrs;
  switch (r.kind) {
    case K::Xor:
    case K::Error:
    case K::WrongCookie:
    case K::WrongTransaction:
    case K::LengthBeyondDatagram:
      put_address(attrs, 0x0020, mapped, true, txid);
      break;
    case K::XorOld: put_address(attrs, 0x8020, mapped, true, txid); break;
    case K::Plain: put_address(attrs, 0x0001, mapped, false, txid); break;
    case K::PlainThenXor:
      put_address(attrs, 0x0001, r.decoy, false, txid);
      put_address(attrs, 0x0020, mapped, true, txid);
      break;
    case K::XorThenPlain:
      put_address(attrs, 0x0020, mapped, true, txid);
      put_address(attrs, 0x0001, r.decoy, false, txid);
      break;
    case K::TwoXor:
      put_address(attrs, 0x0020, r.decoy, true, txid);
      put_address(attrs, 0x0020, mapped, true, txid);
      break;
    case K::Silent: break;
  }
  Bytes out;
  put16(out, r.kind == K::Error ? 0x0111 : 0x0101);
  // An IPv4 mapping gives 12 attribute bytes, so LengthBeyondDatagram declares 16 in a 32-byte
  // datagram.
  put16(out, static_cast<unsigned>(attrs.size() + (r.kind == K::LengthBeyondDatagram ? 4 : 0)));
  // Byte by byte: g++ 12 misjudges range inserts into a fresh vector here.
  for (std::uint8_t c : kCookie) out.push_back(c);
  // The cookie is spoiled after the address was encoded, so the mapping stays correct and the
  // header alone is wrong.
  if (r.kind == K::WrongCookie) out[4] ^= 0xFF;
  for (std::uint8_t c : txid) out.push_back(c);
  if (r.kind == K::WrongTransaction) out[19] ^= 0xFF;
  for (std::uint8_t c : attrs) out.push_back(c);
  return out;
}

}  // namespace

StunTestServer::StunTestServer(const std::string& ip, StunReply reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (fd_ < 0 || ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("stun test server: cannot bind " + ip + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  local_ = {asio::ip::make_address(ip), ntohs(sa.sin_port)};
  // Started last, because run() uses the socket, the pipe and the script at once.
  thread_ = std::thread([this] { run(); });
}

StunTestServer::~StunTestServer() {
  // run() does not read this byte, so the pipe stays readable and ends whichever poll the thread
  // reaches next, the one for the delay included.
  const char x = 0;
  (void)!::write(wake_[1], &x, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string StunTestServer::host_port() const {
  return local_.address().to_string() + ":" + std::to_string(local_.port());
}

void StunTestServer::set_reply(StunReply reply) {
  std::lock_guard lk(mu_);
  reply_ = std::move(reply);
}

void StunTestServer::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    std::uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The size test also drops a failed recvfrom, which returns -1.
    if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;  // Binding Requests only
    // Counted before the Silent test and the delay, so a request left unanswered shows up as well.
    ++requests_;
    StunReply r;
    {
      std::lock_guard lk(mu_);
      r = reply_;
    }
    if (r.kind == StunReply::Kind::Silent) continue;
    const asio::ip::udp::endpoint source(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    Bytes out = response(r, r.report_source ? source : r.mapped, buf);
    if (r.delay.count() > 0) {
      // Sleep in the poll so the destructor is not held up by a long delay.
      pollfd w{wake_[0], POLLIN, 0};
      // Zero means the delay ran out and the reply goes out. Requests that arrive meanwhile wait
      // in the socket's queue, as this is the sole thread.
      if (::poll(&w, 1, static_cast<int>(r.delay.count())) > 0) return;
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace tervin::testing
