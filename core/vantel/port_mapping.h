// Port mapping on the router with NAT-PMP (RFC 6886): the endpoint asks its
// IPv4 default gateway for the external address and a UDP mapping of its
// bound port, keeps the mapping alive and deletes it on a graceful close.
//
// Datagrams go to the gateway's port 5351 and nowhere else; an answer counts
// only when it comes from that address and port and matches what was asked.
// A server whose epoch runs backwards (it restarted and lost its mappings)
// or that answers with an error loses the mapping here too, and it is asked
// again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "async/runtime.h"
#include "vantel/natpmp.h"
#include "wire/core_error.h"

namespace tervin::vantel {

struct PortMapOptions {
  // Where to ask; the default route's IPv4 gateway (port 5351) when unset.
  std::optional<asio::ip::udp::endpoint> gateway;
  std::uint32_t lifetime_s = 7200;
  // Requests are resent after first_retry, doubling each time, `attempts`
  // sends in all; then the server counts as absent until `idle_retry` has
  // passed or the network changes.
  std::chrono::milliseconds first_retry{250};
  int attempts = 9;
  std::chrono::milliseconds idle_retry{std::chrono::minutes(10)};
  // An error answer: asked again after this.
  std::chrono::milliseconds error_retry{std::chrono::minutes(2)};
  // The delete on close waits at most this long for its answer.
  std::chrono::milliseconds delete_wait{500};
};

// One UDP port mapped on the router, kept up in the background.
class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  // Opens the request socket on `local` (port 0: any) and the route lookup
  // now, in the calling thread's network namespace. Wan error when either
  // cannot be opened.
  static Result<std::shared_ptr<PortMapper>> create(asio::ip::address_v4 local, std::uint16_t internal_port,
                                                    PortMapOptions options = {});
  ~PortMapper();

  // Starts asking in the background; never waits for the router.
  void start();
  // The external address and port the router forwards to the internal port.
  std::optional<asio::ip::udp::endpoint> mapped() const;
  // The last failure ("" while all is well), for logs and diagnostics.
  std::string last_error() const;
  // Drops the mapping, looks up the gateway again and asks at once.
  void network_change();
  // Stops asking and deletes the mapping at the router (briefly waiting for
  // its answer). Idempotent.
  asio::awaitable<void> stop();
  // Stops without telling the router (the owner is going away).
  void cancel();

  struct Impl;

 private:
  explicit PortMapper(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

namespace detail {
// The IPv4 default gateway of the main routing table, lowest metric first,
// read over the netlink socket `fd`; nullopt when there is none.
std::optional<asio::ip::address_v4> default_gateway_v4(int netlink_fd);
}  // namespace detail

}  // namespace tervin::vantel
