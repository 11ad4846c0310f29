// The overlay filter of the peer-to-peer endpoint across network namespaces:
// a host and a client joined by one link that carries an overlay-network
// address (100.64.0.0/10) and a LAN address on each side, named as the
// overlay client names its interface.
#include <gtest/gtest.h>

#include <regex>

#include "ffi/overlay_addrs.h"
#include "p2phost/p2p_host_fixture.h"
#include "support/netns_lab.h"
#include "wan/address_rules.h"

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using namespace p2phost;
using tervin::testing::NetnsLab;
using tervin::testing::run_in_netns;
using vantel::testing::eventually;

struct OverlayLab {
  NetnsLab lab;
  std::string host = lab.add_ns("host");
  std::string client = lab.add_ns("client");
  OverlayLab() {
    lab.link(host, "tailscale0", "100.64.0.1/24", client, "tailscale0", "100.64.0.2/24");
    lab.add_address(host, "tailscale0", "10.9.0.1/24");
    lab.add_address(client, "tailscale0", "10.9.0.2/24");
  }
};

// An endpoint with its sockets opened inside `ns` (relays off).
vantel::Endpoint bind_in(const std::string& ns, const identity::EndpointKey& key) {
  return run_in_netns(ns, [&] {
    vantel::EndpointSettings s = vantel::testing::local_settings("", {});
    s.secret_key = key;
    s.alpns = {"tervin/1"};
    s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    auto ep = vantel::Endpoint::bind(std::move(s));
    if (!ep) throw std::runtime_error(ep.error().display());
    return *ep;
  });
}

asio::awaitable<Result<BuiltHostEndpoint>> hand_over(vantel::Endpoint ep) { co_return BuiltHostEndpoint{ep, {}}; }

TEST(OverlayLab, PeerToPeerEndpointRefusesOverlayPathsWhenModesAreGiven) {
  if (!tervin::testing::netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  (void)async::runtime();  // its threads must not start inside a namespace
  OverlayLab l;

  EXPECT_EQ(run_in_netns(l.host, [] { return tailscale_addresses_json(); }), R"(["100.64.0.1"])");
  auto resolved = run_in_netns(l.client, [] { return resolve_overlay_target(" 100.64.0.1 ", 39481); });
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(*resolved, asio::ip::udp::endpoint(asio::ip::make_address("100.64.0.1"), 39481));
  auto not_overlay = run_in_netns(l.client, [] { return resolve_overlay_target("10.9.0.1:5000", 39481); });
  ASSERT_FALSE(not_overlay);
  EXPECT_EQ(not_overlay.error().cause(), "invalid tailscale address");

  struct Row {
    const char* name;
    std::optional<host::HostModes> modes;
    const char* target;
    bool served;
    const char* route;  // of the connected text
  };
  const Row rows[] = {
      {"modes, overlay path", host::HostModes{true, false}, "100.64.0.1", false, ""},
      {"modes, LAN path", host::HostModes{true, false}, "10.9.0.1", true, "lan"},
      {"no modes, overlay path", std::nullopt, "100.64.0.1", true, "tailscale"},
  };
  for (const Row& r : rows) {
    P2pHost host;
    const vantel::Endpoint ep = bind_in(l.host, host.identity->lock()->endpoint_key);
    HostRunConfig cfg = host.config([ep](identity::DeviceIdentity, std::uint16_t) { return hand_over(ep); });
    cfg.modes = r.modes;
    host.start(std::move(cfg));
    ASSERT_TRUE(eventually([&] { return !host.text(*host.ticket).empty(); }, 10s)) << r.name;
    // With modes the ticket leaves the overlay address out.
    auto ticket = identity::parse_ticket(host.text(*host.ticket));
    ASSERT_TRUE(ticket);
    if (r.modes) {
      for (const auto& a : ticket->direct_addrs) {
        EXPECT_FALSE(wan::is_tailscale_addr(a.address())) << r.name << " " << a;
      }
    }

    P2pClient client(bind_in(l.client, identity::new_endpoint_key()));
    const std::uint16_t port = ep.bound_sockets().front().port();
    const vantel::EndpointAddr to{ep.id(), {}, {asio::ip::udp::endpoint(asio::ip::make_address(r.target), port)}};
    auto out = client.dial(to, "123456", 8s);
    EXPECT_EQ(out.has_value(), r.served) << r.name << (out ? "" : ": " + out.error().display());
    if (!out) continue;
    ASSERT_TRUE(host.rec->wait_sessions(1)) << r.name;
    {
      std::lock_guard lk(host.rec->mu);
      const std::string& connected = host.rec->install_texts[0].first;
      EXPECT_TRUE(std::regex_match(connected, std::regex(std::string(R"(client connected: Client PC \()") + r.route +
                                                         R"(, [0-9]+ms\))")))
          << r.name << ": " << connected;
    }
    transport::close_session(*out->started.session);
  }
}

}  // namespace
}  // namespace tervin::ffi
