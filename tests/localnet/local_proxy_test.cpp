#include "wan/local_proxy.h"

#include "loopback_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace tervin::wan {
namespace {

using asio::ip::make_address;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyEnv, FirstNonBlankVariableInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"blank HTTPS_PROXY falls through to ALL_PROXY",
       {{"HTTPS_PROXY", "  \t "}, {"ALL_PROXY", "socks5://127.0.0.1:7890"}},
       "ALL_PROXY=socks5://127.0.0.1:7890"},
      {"HTTPS_PROXY before http_proxy",
       {{"http_proxy", "http://b:2"}, {"HTTPS_PROXY", "http://a:1"}}, "HTTPS_PROXY=http://a:1"},
      {"https_proxy before ALL_PROXY",
       {{"ALL_PROXY", "http://b:2"}, {"https_proxy", "http://a:1"}}, "https_proxy=http://a:1"},
      {"all_proxy before HTTP_PROXY",
       {{"HTTP_PROXY", "http://b:2"}, {"all_proxy", "http://a:1"}}, "all_proxy=http://a:1"},
      {"http_proxy last", {{"http_proxy", "http://a:1"}}, "http_proxy=http://a:1"},
      {"value trimmed", {{"HTTP_PROXY", " http://p:8080 \n"}}, "HTTP_PROXY=http://p:8080"},
      {"unicode white space trimmed",
       {{"HTTP_PROXY", "\xe3\x80\x80http://p:8080\xc2\xa0"}}, "HTTP_PROXY=http://p:8080"},
      {"empty value skipped", {{"HTTPS_PROXY", ""}, {"http_proxy", "x:1"}}, "http_proxy=x:1"},
      {"invalid UTF-8 skipped",
       {{"HTTPS_PROXY", "http://\xff\xfe:1"}, {"http_proxy", "http://ok:1"}},
       "http_proxy=http://ok:1"},
      {"user and password cut out",
       {{"HTTPS_PROXY", "http://alice:s3cret@proxy.lan:3128"}}, "HTTPS_PROXY=http://proxy.lan:3128"},
      {"scheme-less user information cut out",
       {{"ALL_PROXY", "bob:pw@10.0.0.5:8080"}}, "ALL_PROXY=10.0.0.5:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_detail_from_env(env_of(c.vars)), c.detail);
  }
}

TEST(ProxyEnv, UserInformationNeverSurvives) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user@proxy", "http://proxy"},
      {"socks5h://u:p@ss@host:1080", "socks5h://host:1080"},
      {"http://u:pa/ss@host:1", "http://host:1"},
      {"u:p@host", "host"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(strip_proxy_userinfo(in), out);
  }
}

using Listener = LoopbackListener;

// A port that refuses connections for as long as the holder lives.
struct ClosedPort {
  LoopbackListener holder{0, false};
  std::uint16_t port() const { return holder.port(); }
};

TEST(ProxyPorts, FirstListeningPortInTableOrderWins) {
  Listener first;
  Listener second;
  ASSERT_TRUE(first.ok() && second.ok());
  const ClosedPort closed_holder;
  const std::uint16_t closed = closed_holder.port();
  const LocalProxyPort table[] = {
      {closed, "Nothing"}, {first.port(), "First Proxy"}, {second.port(), "Second Proxy"}};
  const auto env = detect_local_proxy_with(env_of({}), table);
  EXPECT_TRUE(env.proxy_detected);
  EXPECT_EQ(env.proxy_detail, "First Proxy (127.0.0.1:" + std::to_string(first.port()) + ")");
  EXPECT_TRUE(first.was_connected());
  EXPECT_FALSE(second.was_connected());
}

TEST(ProxyPorts, ProxyVariableMeansNoPortIsTried) {
  Listener l;
  const LocalProxyPort table[] = {{l.port(), "Proxy"}};
  const auto env = detect_local_proxy_with(
      env_of({{"HTTPS_PROXY", "   "}, {"ALL_PROXY", "socks5://10.1.1.1:1080"}}), table);
  EXPECT_TRUE(env.proxy_detected);
  EXPECT_EQ(env.proxy_detail, "ALL_PROXY=socks5://10.1.1.1:1080");
  EXPECT_FALSE(l.was_connected());
}

TEST(ProxyPorts, NothingListeningLeavesDefaults) {
  const ClosedPort a, b;
  const LocalProxyPort table[] = {{a.port(), "A"}, {b.port(), "B"}};
  const auto env = detect_local_proxy_with(env_of({}), table);
  EXPECT_FALSE(env.proxy_detected);
  EXPECT_EQ(env.proxy_detail, "");
}

TEST(ProxyPorts, BuiltInTable) {
  const std::vector<std::pair<std::uint16_t, std::string>> want = {
      {7897, "Clash Verge / Mihomo"}, {7890, "Clash / Mihomo"}, {6152, "Surge"},
      {10808, "v2rayN / Xray"},       {10809, "v2rayN HTTP"},   {2080, "Sing-box / NekoBox"},
      {1087, "V2Ray / Shadowsocks"}};
  std::vector<std::pair<std::uint16_t, std::string>> got;
  for (const auto& p : local_proxy_ports()) got.emplace_back(p.port, std::string(p.label));
  EXPECT_EQ(got, want);
  EXPECT_EQ(kLocalProxyConnectLimit.count(), 8);
}

struct TunCase {
  const char* name;
  std::vector<InterfaceAddr> interfaces;
  bool tun_detected;
  std::string tun_interface;
  bool has_ipv6;
};

InterfaceAddr ifa(const char* name, const char* addr) { return {name, make_address(addr)}; }

TEST(TunAdapters, Table) {
  const TunCase cases[] = {
      {"plain LAN", {ifa("lo", "127.0.0.1"), ifa("eth0", "192.168.1.5")}, false, "", false},
      {"fake-ip adapter replaces an earlier text",
       {ifa("utun3", "10.8.0.2"), ifa("Meta", "198.18.0.1")}, true, "Meta (198.18.0.1)", false},
      {"later fake-ip adapter replaces an earlier one",
       {ifa("Meta", "198.18.0.1"), ifa("Other", "198.19.0.1")}, true, "Other (198.19.0.1)", false},
      {"tunnel name keeps the first text",
       {ifa("wg0", "10.7.0.1"), ifa("tun1", "10.9.0.1")}, true, "wg0 (10.7.0.1)", false},
      {"wintun with documentation IPv6 only changes nothing", {ifa("wintun0", "2001:db8::1")},
       false, "", false},
      {"name trimmed, case kept", {ifa("  Mihomo ", "10.1.1.1")}, true, "Mihomo (10.1.1.1)", false},
      {"substring names", {ifa("my-sing-box-if", "10.2.2.2")}, true, "my-sing-box-if (10.2.2.2)",
       false},
      {"WireGuard by substring", {ifa("Home WireGuard", "10.3.3.3")}, true,
       "Home WireGuard (10.3.3.3)", false},
      {"link-local, unspecified and loopback skipped",
       {ifa("tun0", "169.254.3.3"), ifa("tun0", "0.0.0.0"), ifa("tun0", "127.0.0.1"),
        ifa("tun0", "::1")},
       false, "", false},
      {"tun marker prefix on any adapter", {ifa("eth0", "fdfe:dcba:9876::1")}, true,
       "eth0 (fdfe:dcba:9876::1)", false},
      {"tun marker does not replace an existing text",
       {ifa("tun0", "10.0.0.9"), ifa("eth0", "fdfe:dcba:9876::1")}, true, "tun0 (10.0.0.9)", false},
      {"global IPv6 on an ordinary adapter", {ifa("eth0", "2a00:1450::5")}, false, "", true},
      {"global IPv6 on a tunnel adapter", {ifa("wg0", "2a00:1450::5")}, false, "", false},
      {"6to4 is not global", {ifa("eth0", "2002::5")}, false, "", false},
      {"virtual but not tunnel-like keeps IPv6", {ifa("docker0", "2a00::7")}, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalNetworkEnv env;
    scan_tun_adapters(c.interfaces, env);
    EXPECT_EQ(env.tun_detected, c.tun_detected);
    EXPECT_EQ(env.tun_interface, c.tun_interface);
    EXPECT_EQ(env.has_ipv6, c.has_ipv6);
    EXPECT_FALSE(env.proxy_detected);
  }
}

TEST(TunAdapters, TunnelNames) {
  const std::pair<const char*, bool> cases[] = {
      {"utun4", true},   {"TUN0", true},  {" tap1", true},      {"wintun", true},
      {"WG-home", true}, {"Clash", true}, {"xMihomo", true},    {"singtun0", true},
      {"Surge", true},   {"eth0", false}, {"Meta", false},      {"docker0", false},
      {"ppp0", false},   {"", false},     {"wireguard1", true},
  };
  for (const auto& [name, tunnel] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(looks_like_tunnel_name(name), tunnel);
  }
}

}  // namespace
}  // namespace tervin::wan
