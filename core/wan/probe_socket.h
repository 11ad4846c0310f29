// Small POSIX helpers of the local-network probes (not part of the module's
// interface): an owning file descriptor, so probe sockets close on every path,
// and the conversion of a sockaddr to an address.
#pragma once

#include <asio/ip/address.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace tervin::wan {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// IPv4 or IPv6 address of sa (IPv6 with scope id 0); nothing for other families.
std::optional<asio::ip::address> ip_from_sockaddr(const sockaddr* sa);

}  // namespace tervin::wan
