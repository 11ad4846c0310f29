#include "ffi/overlay_addrs.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ffi/c_text.h"
#include "ffi/json_out.h"
#include "tervin_core.h"
#include "text/utf8.h"
#include "wan/address_rules.h"
#include "wan/local_network.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::ffi {

using namespace asio::experimental::awaitable_operators;

namespace {

CoreError invalid_overlay() { return CoreError::wan("invalid tailscale address"); }
CoreError overlay_unavailable() { return CoreError::wan("tailscale unavailable"); }

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool private_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool overlay_address_filter(std::uint8_t mode, const asio::ip::address& addr) {
  if (mode == 0) return true;
  const bool overlay = wan::is_tailscale_addr(addr);
  return mode == 1 ? !overlay : overlay;
}

bool overlay_entry_filter(std::uint8_t mode, const EndpointAddrEntry& entry) {
  if (const auto* ip = std::get_if<asio::ip::udp::endpoint>(&entry)) return overlay_address_filter(mode, ip->address());
  return mode == 1;
}

Result<asio::ip::udp::endpoint> resolve_overlay_target(std::string_view text, std::uint16_t default_port) {
  const std::string trimmed(text::trim_unicode(text));
  asio::ip::udp::endpoint target;
  std::error_code ec;
  const auto ip = asio::ip::make_address(trimmed, ec);
  if (!ec) {
    target = asio::ip::udp::endpoint(ip, default_port);
  } else if (!wan::parse_socket_addr(trimmed, target)) {
    return invalid_overlay();
  }
  if (target.port() == 0) return invalid_overlay();
  target.address(wan::unmapped(target.address()));
  if (!wan::is_tailscale_addr(target.address())) return invalid_overlay();

  const std::vector<asio::ip::address> own = wan::tailscale_addresses();
  if (own.empty()) return overlay_unavailable();
  asio::io_context io;
  asio::ip::udp::socket s(io);
  const bool v4 = target.address().is_v4();
  s.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0), ec);
  if (!ec) s.connect(target, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = s.local_endpoint(ec);
  if (ec) return overlay_unavailable();
  const asio::ip::address via = wan::unmapped(local.address());
  if (std::find(own.begin(), own.end(), via) == own.end()) return overlay_unavailable();
  return target;
}

std::optional<std::string> find_peer_by_addr(const ConnectionOptions& options,
                                             const identity::DeviceIdentity& identity, const asio::ip::address& addr) {
  const std::string text = wan::unmapped(addr).to_string();
  std::optional<identity::TrustedPeer> peer = identity::find_trusted_peer(identity, options.peer_hint);
  if (!peer) {
    for (const auto& [id, p] : identity.trusted_peers) {
      if (!p.last_tailscale_ip.empty() && p.last_tailscale_ip == text) {
        peer = p;
        break;
      }
    }
  }
  if (peer && !peer->cert_fingerprint.empty()) return peer->cert_fingerprint;
  std::string fp(text::trim_unicode(options.cert_fingerprint));
  if (!is_hex64(fp)) return std::nullopt;
  std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fp;
}

std::optional<LanTarget> lan_target_candidates(const ConnectionOptions& options, std::uint16_t default_port,
                                               const identity::DeviceIdentity& identity) {
  if (options.mode != text::LinkMode::Quenlor) return std::nullopt;
  std::error_code ec;
  const auto parsed = asio::ip::make_address(options.lan_address, ec);
  if (ec) return std::nullopt;
  const asio::ip::address ip = wan::unmapped(parsed);
  if (wan::is_tailscale_addr(ip)) return std::nullopt;
  const std::uint16_t port = options.lan_port != 0 ? options.lan_port : default_port;
  std::optional<std::string> fp = find_peer_by_addr(options, identity, ip);
  LanTarget target{fp, asio::ip::udp::endpoint(ip, port), ip.to_string()};
  if (options.lan_discovered) return target;
  if (ip.is_v6() || !fp) return std::nullopt;
  const auto v4 = ip.to_v4();
  if (!private_v4(v4)) return std::nullopt;
  for (const auto& local : wan::probe_local_ipv4()) {
    const auto a = local.to_bytes(), b = v4.to_bytes();
    if (private_v4(local) && a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) return target;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> overlay_addr_strings(const std::optional<identity::TervinTicket>& ticket) {
  std::pair<std::string, std::string> out;
  if (!ticket) return out;
  for (const auto& a : ticket->direct_addrs) {
    const asio::ip::address ip = wan::unmapped(a.address());
    if (wan::is_tailscale_addr(ip)) {
      if (out.second.empty()) out.second = ip.to_string();
    } else if (wan::is_local_scope_addr(ip) && out.first.empty()) {
      out.first = ip.to_string();
    }
  }
  return out;
}

bool endpoint_is_live(SharedHostCell& cell) {
  auto g = cell.endpoint_slot.lock();
  if (g.poisoned() || !g->has_value()) return false;
  return (*g)->endpoint && !(*g)->endpoint->is_closed();
}

std::optional<wan::StunObservation> endpoint_probe_result(SharedHostCell& cell) {
  auto g = cell.endpoint_slot.lock();
  if (g.poisoned() || !g->has_value()) return std::nullopt;
  return (*g)->pre_probe;
}

asio::awaitable<void> drain_received_messages(async::Receiver<transport::ControlEnvelope>& queue,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto drain = [](async::Receiver<transport::ControlEnvelope>& q) -> asio::awaitable<void> {
    while (co_await q.recv()) {
    }
  };
  if (!deadline) {
    co_await drain(queue);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, *deadline);
  auto draining = drain(queue);
  (void)co_await (std::move(draining) || t.async_wait(asio::use_awaitable));
}

std::string tailscale_addresses_json() {
  std::vector<asio::ip::address> addrs = wan::tailscale_addresses();
  std::stable_partition(addrs.begin(), addrs.end(), [](const auto& a) { return a.is_v4(); });
  JsonOut o;
  o.begin_array();
  for (const auto& a : addrs) o.str(a.to_string());
  o.end_array();
  return std::move(o).finish().value_or("[]");
}

}  // namespace tervin::ffi

extern "C" {

TERVIN_API char* tervin_get_tailscale_addresses_json(void) {
  try {
    return tervin::ffi::new_c_string(tervin::ffi::tailscale_addresses_json());
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
