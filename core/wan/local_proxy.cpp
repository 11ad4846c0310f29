#include "wan/local_proxy.h"

#include "log/log.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "wan/address_rules.h"
#include "wan/probe_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>

namespace tervin::wan {
namespace {

bool is_benchmark_block(const asio::ip::address_v4& a) { return (a.to_uint() >> 17) == (0xc612u >> 1); }

bool is_tun_marker_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xfd && b[1] == 0xfe && b[2] == 0xdc && b[3] == 0xba && b[4] == 0x98 && b[5] == 0x76;
}

// A TCP connect to 127.0.0.1:port that gives up after limit.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

constexpr LocalProxyPort kLocalProxyPorts[] = {
    {7897, "Clash Verge / Mihomo"}, {7890, "Clash / Mihomo"},       {6152, "Surge"},
    {10808, "v2rayN / Xray"},       {10809, "v2rayN HTTP"},         {2080, "Sing-box / NekoBox"},
    {1087, "V2Ray / Shadowsocks"},
};

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  };
}

std::span<const LocalProxyPort> local_proxy_ports() { return kLocalProxyPorts; }

std::string strip_proxy_userinfo(std::string_view value) {
  // Any '@' after the scheme ends the user information. Taking the last one
  // also covers scheme-less values ("user:pass@host:3128") and passwords with
  // unescaped '/' or '@', so a credential never reaches a report or log.
  std::size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  std::string out(value.substr(0, start));
  out.append(value.substr(at + 1));
  return out;
}

std::optional<std::string> proxy_detail_from_env(const EnvLookup& env) {
  static constexpr const char* kVars[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                          "all_proxy",   "HTTP_PROXY",  "http_proxy"};
  for (const char* name : kVars) {
    const auto raw = env(name);
    if (!raw || !text::is_valid_utf8(*raw)) continue;
    const auto value = text::trim_unicode(*raw);
    if (value.empty()) continue;
    return std::string(name) + "=" + strip_proxy_userinfo(value);
  }
  return std::nullopt;
}

std::optional<std::string> probe_local_proxy_ports(std::span<const LocalProxyPort> ports,
                                                   std::chrono::milliseconds connect_limit) {
  for (const auto& p : ports) {
    if (loopback_port_accepts(p.port, connect_limit)) {
      return std::string(p.label) + " (127.0.0.1:" + std::to_string(p.port) + ")";
    }
  }
  return std::nullopt;
}

bool looks_like_tunnel_name(std::string_view name) {
  const std::string n = text::ascii_lower(text::trim_unicode(name));
  static constexpr std::string_view kPrefixes[] = {"utun", "tun", "tap", "wintun", "wg"};
  static constexpr std::string_view kParts[] = {"clash", "mihomo",   "sing-box", "singtun",
                                                "surge", "wireguard"};
  for (auto p : kPrefixes) {
    if (n.starts_with(p)) return true;
  }
  for (auto p : kParts) {
    if (n.find(p) != std::string::npos) return true;
  }
  return false;
}

void scan_tun_adapters(std::span<const InterfaceAddr> interfaces, LocalNetworkEnv& env) {
  for (const auto& entry : interfaces) {
    const auto& addr = entry.addr;
    if (addr.is_v4() && (addr.to_v4().to_uint() >> 24) == 127) continue;
    if (addr.is_v6() && addr.to_v6() == asio::ip::address_v6::loopback()) continue;
    const std::string_view name = text::trim_unicode(entry.name);
    const bool tunnel = looks_like_tunnel_name(name);
    const auto label = [&] { return std::string(name) + " (" + addr.to_string() + ")"; };
    if (addr.is_v4()) {
      const auto v4 = addr.to_v4();
      if (v4.to_uint() == 0 || (v4.to_uint() >> 16) == 0xa9fe) continue;
      // TUN-mode proxies hand out fake addresses from 198.18.0.0/15; that
      // adapter is the one worth naming, whatever came before it.
      const bool fake_ip = is_benchmark_block(v4);
      if (tunnel || fake_ip) {
        env.tun_detected = true;
        if (env.tun_interface.empty() || fake_ip) env.tun_interface = label();
      }
    } else if (is_tun_marker_v6(addr.to_v6())) {
      env.tun_detected = true;
      if (env.tun_interface.empty()) env.tun_interface = label();
    } else if (!tunnel && classify_addr(addr) == AddrClass::GlobalV6) {
      env.has_ipv6 = true;
    }
  }
}

LocalNetworkEnv detect_local_proxy_with(const EnvLookup& env, std::span<const LocalProxyPort> ports,
                                        std::chrono::milliseconds connect_limit) {
  LocalNetworkEnv out;
  auto detail = proxy_detail_from_env(env);
  if (!detail) detail = probe_local_proxy_ports(ports, connect_limit);
  if (detail) {
    out.proxy_detected = true;
    out.proxy_detail = std::move(*detail);
  }
  scan_tun_adapters(enumerate_interfaces(), out);
  if (out.proxy_detected || out.tun_detected) {
    log::get("tervin_core::wan")
        ->debug("local proxy: {}; tun adapter: {}", out.proxy_detail, out.tun_interface);
  }
  return out;
}

LocalNetworkEnv detect_local_proxy() {
  return detect_local_proxy_with(process_env(), local_proxy_ports());
}

}  // namespace tervin::wan
