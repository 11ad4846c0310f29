// A TCP listener on 127.0.0.1 for the proxy-port probes: on a given port or,
// with port 0, an ephemeral one. Made with listen = false it only holds the
// port, which then refuses connections and cannot be taken by anyone else.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tervin::wan {

class LoopbackListener {
 public:
  explicit LoopbackListener(std::uint16_t port = 0, bool listen = true)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (!listen || ::listen(fd_, 8) == 0);
    socklen_t len = sizeof sa;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port_ = ntohs(sa.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Loopback connects complete in the kernel, so a probe that connected has
  // left an entry in the accept queue by the time it returns.
  bool was_connected() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace tervin::wan
