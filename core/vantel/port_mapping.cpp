#include "vantel/port_mapping.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "log/log.h"
#include "wan/address_rules.h"

namespace tervin::vantel {

namespace detail {

std::optional<asio::ip::address_v4> default_gateway_v4(int fd) {
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  static std::atomic<std::uint32_t> seq{1};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = seq.fetch_add(1);
  req.rt.rtm_family = AF_INET;
  if (::send(fd, &req, req.nh.nlmsg_len, 0) < 0) return std::nullopt;
  std::optional<asio::ip::address_v4> best;
  std::uint32_t best_metric = 0;
  std::vector<char> buf(32768);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return best;  // the receive time-out bounds a kernel that stays silent
    auto len = static_cast<std::uint32_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != req.nh.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return best;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
      std::uint32_t table = rt->rtm_table, metric = 0;
      std::optional<asio::ip::address_v4> gw;
      auto alen = RTM_PAYLOAD(h);
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
        if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4) std::memcpy(&metric, RTA_DATA(a), 4);
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
          asio::ip::address_v4::bytes_type bytes;
          std::memcpy(bytes.data(), RTA_DATA(a), 4);
          gw = asio::ip::address_v4(bytes);
        }
      }
      if (table != RT_TABLE_MAIN || !gw) continue;
      if (!best || metric < best_metric) {
        best = gw;
        best_metric = metric;
      }
    }
  }
}

}  // namespace detail

// --- PortMapper ---

struct PortMapper::Impl : std::enable_shared_from_this<PortMapper::Impl> {
  using Clock = std::chrono::steady_clock;

  async::Strand strand = async::new_strand();
  asio::ip::udp::socket sock{strand};
  asio::steady_timer timer{strand};
  int nl_fd = -1;
  std::uint16_t internal_port = 0;
  PortMapOptions opt;

  // On the strand.
  std::uint64_t gen = 0;  // bumped by a network change or stop: every wait ends
  bool started = false, stopping = false, running = false;
  std::optional<asio::ip::udp::endpoint> gateway;
  std::optional<std::uint32_t> epoch;
  Clock::time_point epoch_at{};
  std::uint16_t mapped_port = 0;  // what the router holds for us, 0: nothing
  std::array<std::uint8_t, 64> buf{};
  asio::ip::udp::endpoint from;

  mutable std::mutex mu;
  std::optional<asio::ip::udp::endpoint> published;
  std::string error;

  ~Impl() {
    if (nl_fd >= 0) ::close(nl_fd);
  }

  void set_error(std::string e) {
    std::lock_guard lk(mu);
    if (e != error && !e.empty()) log::get("tervin_core::vantel")->info("port mapping: {}", e);
    error = std::move(e);
  }
  void publish(std::optional<asio::ip::udp::endpoint> e) {
    std::lock_guard lk(mu);
    if (e != published && e) log::get("tervin_core::vantel")->info("port mapping: {} -> port {}", wan::socket_addr_text(*e), internal_port);
    published = e;
    if (e) error.clear();
  }
  void drop() {
    mapped_port = 0;
    publish(std::nullopt);
  }

  void wake() {
    ++gen;
    timer.cancel();
    std::error_code ec;
    sock.cancel(ec);
  }

  // False when woken (network change, stop) before `d` passed.
  asio::awaitable<bool> sleep(std::chrono::milliseconds d, std::uint64_t g) {
    if (g != gen) co_return false;
    timer.expires_after(d);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return g == gen;
  }

  // One datagram before `deadline`; nullopt at the deadline or when woken.
  asio::awaitable<std::optional<std::size_t>> receive(Clock::time_point deadline, std::uint64_t g) {
    using namespace asio::experimental::awaitable_operators;
    while (g == gen && Clock::now() < deadline) {
      timer.expires_at(deadline);
      std::error_code rec, tec;
      auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, rec)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
      if (r.index() == 1) co_return std::nullopt;
      if (!rec) co_return std::get<0>(r);
      if (rec == asio::error::operation_aborted) co_return std::nullopt;
      // An ICMP error surfaced on the socket: keep waiting for the deadline.
    }
    co_return std::nullopt;
  }

  // Sends `req`, resending after `first`, doubling, `attempts` sends in all,
  // until an answer of the gateway matches it.
  asio::awaitable<std::optional<natpmp::Answer>> transact(std::span<const std::uint8_t> req, int attempts,
                                                          std::chrono::milliseconds first, std::uint64_t g) {
    const bool map = req[1] == natpmp::kOpMapUdp;
    auto wait = first;
    for (int i = 0; i < attempts && g == gen; ++i, wait *= 2) {
      std::error_code ec;
      sock.send_to(asio::buffer(req.data(), req.size()), *gateway, 0, ec);
      if (ec) set_error("send to " + wan::socket_addr_text(*gateway) + " failed: " + ec.message());
      const auto deadline = Clock::now() + wait;
      while (auto n = co_await receive(deadline, g)) {
        // Only the gateway's own port speaks for the router.
        if (from != *gateway) continue;
        auto a = natpmp::parse_answer(std::span(buf.data(), *n));
        if (!a) continue;
        if (map != std::holds_alternative<natpmp::MapAnswer>(*a)) continue;
        if (map) {
          auto& m = std::get<natpmp::MapAnswer>(*a);
          const std::uint16_t asked = static_cast<std::uint16_t>(req[4] << 8 | req[5]);
          if (m.result == 0 && m.internal_port != asked) continue;
        }
        co_return std::move(*a);
      }
    }
    co_return std::nullopt;
  }

  // False when the server's epoch says it restarted since the last answer.
  bool epoch_ok(std::uint32_t e) {
    const auto now = Clock::now();
    bool ok = true;
    if (epoch) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - epoch_at).count();
      const std::int64_t expected = std::int64_t{*epoch} + elapsed * 7 / 8 - 2;
      ok = std::int64_t{e} >= expected;
    }
    epoch = e;
    epoch_at = now;
    return ok;
  }

  std::optional<asio::ip::udp::endpoint> find_gateway() {
    if (opt.gateway) return opt.gateway;
    if (auto gw = detail::default_gateway_v4(nl_fd)) return asio::ip::udp::endpoint(*gw, natpmp::kServerPort);
    return std::nullopt;
  }

  asio::awaitable<void> run() {
    running = true;
    while (!stopping) {
      const auto g = gen;
      auto gw = find_gateway();
      if (gw != gateway) {
        drop();
        epoch.reset();
        gateway = gw;
      }
      if (!gateway) {
        set_error("no IPv4 default gateway");
        co_await sleep(opt.idle_retry, g);
        continue;
      }
      const auto gw_text = wan::socket_addr_text(*gateway);
      auto ext = co_await transact(natpmp::external_address_request(), opt.attempts, opt.first_retry, g);
      if (g != gen) continue;
      if (!ext) {
        drop();
        set_error("no answer from " + gw_text);
        co_await sleep(opt.idle_retry, g);
        continue;
      }
      auto& ea = std::get<natpmp::ExternalAddressAnswer>(*ext);
      if (!epoch_ok(ea.epoch)) {
        drop();
        set_error(gw_text + " restarted");
        continue;
      }
      if (ea.result != 0 || ea.external.is_unspecified()) {
        drop();
        set_error(gw_text + " has no external address: " +
                  (ea.result != 0 ? natpmp::result_text(ea.result) : std::string("none yet")));
        co_await sleep(opt.error_retry, g);
        continue;
      }
      const std::uint16_t suggested = mapped_port ? mapped_port : internal_port;
      auto m = co_await transact(natpmp::map_udp_request(internal_port, suggested, opt.lifetime_s), opt.attempts,
                                 opt.first_retry, g);
      if (g != gen) continue;
      if (!m) {
        drop();
        set_error("no answer from " + gw_text);
        co_await sleep(opt.idle_retry, g);
        continue;
      }
      auto& ma = std::get<natpmp::MapAnswer>(*m);
      if (!epoch_ok(ma.epoch)) {
        drop();
        set_error(gw_text + " restarted");
        continue;
      }
      if (ma.result != 0 || ma.external_port == 0 || ma.lifetime_s == 0) {
        drop();
        set_error(gw_text + " refused the mapping: " +
                  (ma.result != 0 ? natpmp::result_text(ma.result) : std::string("no port granted")));
        co_await sleep(opt.error_retry, g);
        continue;
      }
      mapped_port = ma.external_port;
      publish(asio::ip::udp::endpoint(ea.external, ma.external_port));
      // Renewed at half the granted lifetime (the external address is asked again with it).
      const auto half = std::chrono::milliseconds(std::uint64_t{ma.lifetime_s} * 500);
      co_await sleep(std::max(half, std::chrono::milliseconds(500)), g);
    }
    running = false;
  }

  asio::awaitable<void> shutdown(bool tell_router) {
    if (stopping) co_return;
    stopping = true;
    wake();
    while (running) {
      asio::steady_timer t(strand, std::chrono::milliseconds(2));
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (tell_router && mapped_port != 0 && gateway) {
      const auto g = gen;
      co_await transact(natpmp::map_udp_request(internal_port, 0, 0), 2, opt.delete_wait / 3, g);
    }
    drop();
    std::error_code ec;
    sock.close(ec);
  }
};

namespace {
// Coroutines own their mapper through a parameter (lambda captures would
// live outside the coroutine frame).
asio::awaitable<void> run_task(std::shared_ptr<PortMapper::Impl> impl) { co_await impl->run(); }
asio::awaitable<void> shutdown_task(std::shared_ptr<PortMapper::Impl> impl, bool tell_router) {
  co_await impl->shutdown(tell_router);
}
}  // namespace

Result<std::shared_ptr<PortMapper>> PortMapper::create(asio::ip::address_v4 local, std::uint16_t internal_port,
                                                       PortMapOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->internal_port = internal_port;
  impl->opt = std::move(options);
  std::error_code ec;
  impl->sock.open(asio::ip::udp::v4(), ec);
  if (!ec) impl->sock.bind(asio::ip::udp::endpoint(local, 0), ec);
  if (ec) return CoreError::wan("port mapping socket failed: " + ec.message());
  if (!impl->opt.gateway) {
    impl->nl_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (impl->nl_fd < 0) return CoreError::wan(std::string("route lookup failed: ") + std::strerror(errno));
    timeval tv{1, 0};
    ::setsockopt(impl->nl_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(impl)));
}

PortMapper::~PortMapper() { cancel(); }

void PortMapper::start() {
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->started || impl->stopping) return;
    impl->started = true;
    asio::co_spawn(impl->strand, run_task(impl), asio::detached);
  });
}

std::optional<asio::ip::udp::endpoint> PortMapper::mapped() const {
  std::lock_guard lk(impl_->mu);
  return impl_->published;
}

std::string PortMapper::last_error() const {
  std::lock_guard lk(impl_->mu);
  return impl_->error;
}

void PortMapper::network_change() {
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->stopping) return;
    impl->drop();
    impl->epoch.reset();
    impl->wake();
  });
}

asio::awaitable<void> PortMapper::stop() {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand, shutdown_task(impl, true), asio::use_awaitable);
}

void PortMapper::cancel() {
  auto impl = impl_;
  asio::co_spawn(impl->strand, shutdown_task(impl, false), asio::detached);
}

}  // namespace tervin::vantel
