// A host or a client of the connect flows, run inside a lab namespace by the
// connect lab tests (its sockets must be opened there).
//   tervin_connect_peer host <port>
//       plain QUIC host, access code 123456; prints "FP <fingerprint>", "READY"
//   tervin_connect_peer host <port> <device code>
//       the same, announced over mDNS with that device code
//   tervin_connect_peer client <target> <code> <mode> <direct_only> browse
//       first browses mDNS until the target's device code is found
//   tervin_connect_peer p2phost <relay_url> <ca.der>
//       host on a peer-to-peer endpoint homed on the relay; prints "EID <id>", "READY"
//   tervin_connect_peer client <target> <code> <mode> <direct_only> [<relay_url> <ca.der>]
//       one connect attempt (with a peer-to-peer endpoint on the relay when
//       given); prints "TEXT <t>" per status text, "INSTALLED <t>",
//       "RECORD <field>=<value>", "DONE"
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <fstream>
#include <iterator>

#include "async/task.h"
#include "discovery/lan_discovery.h"
#include "connect/p2p_host_fixture.h"
#include "connect/peer_connect.h"
#include "ffi/flow_glue.h"
#include "connect/connect_task.h"
#include "host/host_tasks.h"
#include "host/host_test_support.h"
#include "quic/plain.h"

using namespace tervin;
using namespace tervin::host::testing;

namespace {

// Returns only on a setup failure, with 1 after an ERROR line; otherwise it serves until the
// process is ended from outside. The announcement is registered before the socket is bound, but
// READY comes last, so a caller that waits for READY does not dial too early.
int run_host(std::uint16_t port, std::string mdns_code = {}) {
  Device device("Lab Host");
  // Declared outside the branch so that the announcement's owner lives as long as the host does.
  std::shared_ptr<discovery::LanDiscovery> mdns;
  if (!mdns_code.empty()) {
    auto d = discovery::create_lan_discovery();
    if (!d) {
      std::cout << "ERROR " << d.error().display() << std::endl;
      return 1;
    }
    mdns = *d;
    auto r = discovery::register_mdns_service(*mdns, device.id->device_id, "Lab Host", "linux", port, mdns_code, "");
    if (!r) {
      std::cout << "ERROR " << r.error().display() << std::endl;
      return 1;
    }
  }
  auto ep = quic::bind_quic_endpoint(device.server_identity(), {asio::ip::make_address("0.0.0.0"), port});
  if (!ep) {
    std::cout << "ERROR " << ep.error().display() << std::endl;
    return 1;
  }
  auto rec = std::make_shared<Recorder>();
  ScratchDir inbox;
  host::HostContext ctx;
  ctx.identity = device.access;
  ctx.limiter = std::make_shared<transport::AttemptLimiter>();
  ctx.install = rec->installer();
  ctx.status = rec->status();
  ctx.session_config.data_dir = inbox.path;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = async::spawn(
      host::quic_endpoint_accept_task(*ep, "123456", std::nullopt, stop, host::ConnectionLimit::make(), ctx));
  // The fingerprint goes out ahead of READY, since the lab reads the FP line as soon as it has
  // seen READY. endl flushes both lines to the waiting parent.
  std::cout << "FP " << device.id->cert_fingerprint << "\nREADY" << std::endl;
  // Keeps the locals alive: the accept task works with the device, the recorder, the inbox
  // directory and the endpoint set up above.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Shared by the peer-to-peer host and the client, so both accept the same relay certificate. Port
// 0 lets the system pick a free port, and the any address leaves each interface of the namespace
// usable.
vantel::EndpointSettings relay_settings(const std::string& url, const std::string& ca) {
  auto s = vantel::testing::local_settings(url, read_file(ca));
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  return s;
}

int run_p2p_host(const std::string& url, const std::string& ca) {
  Device device("Lab Host");
  auto ep = vantel::Endpoint::bind(relay_settings(url, ca));
  if (!ep) {
    std::cout << "ERROR " << ep.error().display() << std::endl;
    return 1;
  }
  // The relay connection is awaited before EID and READY are printed, because a client given only
  // the endpoint id and the relay has no other way to reach this host.
  run([](vantel::Endpoint ep) -> asio::awaitable<bool> {
    co_await ep.relay_connected_wait();
    co_return true;
  }(*ep));
  auto rec = std::make_shared<Recorder>();
  ScratchDir inbox;
  transport::SessionConfig cfg;
  cfg.data_dir = inbox.path;
  auto task = async::spawn(connect::testing::P2pHost::serve(*ep, device.snapshot(), rec->installer(), cfg));
  std::cout << "EID " << vantel::endpoint_id_text(ep->id()) << "\nREADY" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Makes one attempt and exits with 0 even when the connect fails; callers judge the result by the
// printed lines. Only a browse that cannot start returns 1.
int run_client(std::string target, std::string code, int mode, bool direct_only, std::string relay_url = {},
               std::string ca = {}, bool browse = false) {
  Device device("Lab Client");
  {
    // These settings must be in place before the identity is cloned for the relay case below, or
    // the clone would lack them.
    std::lock_guard lk(*device.mu);
    device.id->wan_config.coord_url = "";
    device.id->wan_config.relay_url = relay_url;
    device.id->wan_config.direct_only_no_relay = direct_only;
  }
  auto rec = std::make_shared<Recorder>();
  ScratchDir inbox;
  connect::ConnectInput in;
  in.target = std::move(target);
  in.access_code = std::move(code);
  in.mode = static_cast<std::uint8_t>(mode);
  in.identity = device.access;
  in.status = [](std::string_view t) { std::cout << "TEXT " << t << std::endl; };
  // The session is stored in the recorder, as dropping it at the end of this callback would give
  // up the connection just made.
  in.install = [rec](transport::StartedSession s, std::string t, std::string, connect::LeasePtr) {
    std::cout << "INSTALLED " << t << std::endl;
    std::lock_guard lk(rec->mu);
    rec->sessions.push_back(std::move(s));
  };
  in.local = connect::system_local_facts();
  in.config.data_dir = inbox.path;
  std::shared_ptr<discovery::LanDiscovery> mdns;
  if (browse) {
    auto d = discovery::create_lan_discovery();
    if (!d || !discovery::start_mdns_browse(**d, device.id->device_id)) {
      std::cout << "ERROR browse" << std::endl;
      return 1;
    }
    mdns = *d;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 50 ms for at most 15 s. On a timeout the second lookup prints "no" and the
    // attempt still goes ahead, so the caller sees both results.
    while (!discovery::find_discovered_peer(*mdns, in.target) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << "FOUND " << (discovery::find_discovered_peer(*mdns, in.target) ? "yes" : "no") << std::endl;
    // Returns a copy of the table made under the lock; the captured pointer keeps the discovery
    // object alive for as long as the callback exists.
    in.discovered = [mdns]() -> std::optional<discovery::DiscoveredTable> {
      auto g = mdns->discovery_state->lock();
      return g->discovered;
    };
  }
  std::shared_ptr<ffi::SettingsCell> settings;
  if (!relay_url.empty()) {
    // From here on the attempt works on this clone through in.identity, not on the device's own
    // identity, which is why the records are later read from the cell.
    settings = std::make_shared<ffi::SettingsCell>(identity::clone_device_identity(*device.id));
    in.identity = ffi::identity_access(settings);
    // The identity argument is ignored: the endpoint is built from the lab relay's settings. A
    // bind failure is passed on as the attempt's error.
    connect::EndpointBuilder build = [relay_url, ca](identity::DeviceIdentity) -> asio::awaitable<Result<vantel::BuiltEndpoint>> {
      auto e = vantel::Endpoint::bind(relay_settings(relay_url, ca));
      if (!e) co_return std::move(e).error();
      co_return vantel::BuiltEndpoint{*e, {}};
    };
    in.peer = connect::shared_peer_paths(std::make_shared<ffi::SharedHostCell>(), settings, build);
  }
  run([](connect::ConnectInput in) -> asio::awaitable<bool> {
    co_await connect::connect_task(std::move(in));
    co_return true;
  }(std::move(in)));
  {
    std::lock_guard lk(*device.mu);
    auto peers = device.id->trusted_peers;
    // With a relay the attempt used the cell's clone, so its peers replace the device's list. The
    // copy lets the printing loop run without holding the cell's lock.
    if (settings) peers = settings->lock()->trusted_peers;
    for (const auto& [id, p] : peers) {
      std::cout << "RECORD last_lan_ip=" << p.last_lan_ip << "\nRECORD last_tailscale_ip=" << p.last_tailscale_ip
                << "\nRECORD cert_fingerprint=" << p.cert_fingerprint << std::endl;
    }
  }
  std::cout << "DONE" << std::endl;
  // Skips destructors and may leave streams unflushed, so each line above has to end with endl to
  // reach the parent.
  std::_Exit(0);  // sessions close with the process
}

}  // namespace

int main(int argc, char** argv) {
  async::runtime();
  // argc counts the program name: a plain client call has 6, one with a relay 8, and one with
  // "browse" 7. A client call with 7 whose last word is something else matches no branch and ends
  // in the usage text with status 2.
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "host") == 0)
    return run_host(static_cast<std::uint16_t>(std::atoi(argv[2])), argc == 4 ? argv[3] : "");
  if (argc == 7 && std::strcmp(argv[1], "client") == 0 && std::strcmp(argv[6], "browse") == 0)
    return run_client(argv[2], argv[3], std::atoi(argv[4]), std::strcmp(argv[5], "1") == 0, "", "", true);
  if (argc == 4 && std::strcmp(argv[1], "p2phost") == 0) return run_p2p_host(argv[2], argv[3]);
  if ((argc == 6 || argc == 8) && std::strcmp(argv[1], "client") == 0)
    return run_client(argv[2], argv[3], std::atoi(argv[4]), std::strcmp(argv[5], "1") == 0, argc == 8 ? argv[6] : "",
                      argc == 8 ? argv[7] : "");
  std::fprintf(stderr, "usage: tervin_connect_peer host <port> | client <target> <code> <mode> <direct_only>\n");
  return 2;
}
