// Detection of a local proxy and of a TUN-mode proxy adapter, as the
// `LocalNetworkEnv` record that diagnosis reports and the host diagnostics
// show. A proxy is found through the usual proxy environment variables or, when
// none is set, through a listener on one of the well-known local proxy ports;
// a TUN-mode proxy through its adapter's name or its tell-tale address ranges.
// Never fails: a failed probe only leaves fields at their defaults.
#pragma once

#include "wan/local_network.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervin::wan {

struct LocalNetworkEnv {
  std::string tun_interface;  // "{name} ({address})" of the adapter that revealed a TUN proxy
  std::string proxy_detail;   // "{VAR}={value}" or "{label} (127.0.0.1:{port})"
  bool has_ipv6 = false;      // a non-tunnel adapter has a global IPv6 address
  bool tun_detected = false;
  bool proxy_detected = false;
};

LocalNetworkEnv detect_local_proxy();

// An environment lookup: the raw bytes of a variable, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct LocalProxyPort {
  std::uint16_t port;
  std::string_view label;
};
// The well-known ports of local proxy clients, probed in this order.
std::span<const LocalProxyPort> local_proxy_ports();
inline constexpr std::chrono::milliseconds kLocalProxyConnectLimit{8};

// detect_local_proxy over a given environment and port table; the adapters
// are still read from the system.
LocalNetworkEnv detect_local_proxy_with(const EnvLookup& env, std::span<const LocalProxyPort> ports,
                                        std::chrono::milliseconds connect_limit = kLocalProxyConnectLimit);

// "{VAR}={trimmed value}" of the first proxy variable with a non-blank UTF-8
// value; user information (name, password) is cut out of the value.
std::optional<std::string> proxy_detail_from_env(const EnvLookup& env);

// The value without any "user[:password]@" in front of its host.
std::string strip_proxy_userinfo(std::string_view value);

// "{label} (127.0.0.1:{port})" of the first port with a listener on 127.0.0.1.
std::optional<std::string> probe_local_proxy_ports(std::span<const LocalProxyPort> ports,
                                                   std::chrono::milliseconds connect_limit);

// Sets tun_detected, tun_interface and has_ipv6 from the adapter list.
void scan_tun_adapters(std::span<const InterfaceAddr> interfaces, LocalNetworkEnv& env);

// True for names of tunnel adapters (ASCII case ignored, after trimming).
bool looks_like_tunnel_name(std::string_view name);

}  // namespace tervin::wan
