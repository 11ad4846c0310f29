// A host started through the C ABI, or a client dialing it through the relay,
// run inside a lab namespace by the lab tests (the runtime opens the host's
// sockets on pool threads, so the whole process lives in the namespace).
//   tervin_p2phost_peer host <port> <coord_url> <coord_roots.pem> <relay_url> <stun host:port>
//       access code 123456; prints "TEXT <t>" per status text, then, once the
//       addressing service and the relay are both reached, "ID <identity json>",
//       "EP_ID <endpoint id>", "EP_RELAY <url>" and "EP_DIRECT <addr>" per
//       endpoint address, "TICKET_MATCH yes|no", "READY"
//   tervin_p2phost_peer client <relay_url> <relay_ca.der> <endpoint id> <code>
//       one dial through the relay only; prints "DIALED ok" or "DIALED <error>"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/runtime.h"
#include "ffi/p2p_shared_endpoint.h"
#include "ffi/runtime_handle.h"
#include "identity/ticket.h"
#include "p2phost/p2p_host_fixture.h"
#include "support/https.h"
#include "tervin_core.h"
#include "wan/http_client.h"

using namespace tervin;
using namespace std::chrono_literals;

namespace {

using ffi::p2phost::identity_json;

std::mutex out_mu;

void on_status(void*, const char* text) {
  std::lock_guard lk(out_mu);
  std::cout << "TEXT " << text << std::endl;
}

int run_host(std::uint16_t port, const std::string& coord_url, const std::string& roots, const std::string& relay_url,
             const std::string& stun) {
  testing::clear_proxy_environment();
  wan::set_http_default_roots_for_testing(roots);
  wan::set_stun_servers_for_testing({stun});
  host::testing::ScratchDir dir;
  RuntimeHandle* h = tervin_runtime_create_with_dir("Host PC", dir.path.string().c_str());
  if (!h) {
    std::cout << "ERROR runtime" << std::endl;
    return 1;
  }
  ffi::p2phost::use_test_services(h, coord_url, relay_url);
  static char code[16] = "123456";
  if (tervin_start_host(h, port, code, sizeof code, nullptr, nullptr, &on_status, nullptr) != port) {
    std::cout << "ERROR start" << std::endl;
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (identity_json(h)["coord_status"] != "跨网就绪（寻址服务 + 中继在线）" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  const nlohmann::json id = identity_json(h);
  auto handle = ffi::endpoint_handle_clone(*h->shared_host);
  if (!handle) {
    std::cout << "ERROR no endpoint " << id.dump() << std::endl;
    return 1;
  }
  auto ep = *ffi::vantel_endpoint_of(handle->endpoint);
  const auto addr = ep.addr();
  bool match = false;
  if (auto t = identity::parse_ticket(id["host_ticket"].get<std::string>())) {
    match = t->endpoint_id == vantel::endpoint_id_text(ep.id()) && t->relay_urls == addr.relay_urls;
    for (const auto& a : t->direct_addrs)
      match = match && std::find(addr.direct_addrs.begin(), addr.direct_addrs.end(), a) != addr.direct_addrs.end();
  }
  {
    std::lock_guard lk(out_mu);
    std::cout << "ID " << id.dump() << "\nEP_ID " << vantel::endpoint_id_text(ep.id()) << "\n";
    for (const auto& u : addr.relay_urls) std::cout << "EP_RELAY " << u << "\n";
    for (const auto& a : addr.direct_addrs) std::cout << "EP_DIRECT " << a << "\n";
    std::cout << "TICKET_MATCH " << (match ? "yes" : "no") << "\nREADY" << std::endl;
  }
  for (;;) std::this_thread::sleep_for(1s);
}

int run_client(const std::string& relay_url, const std::string& ca_path, const std::string& eid,
               const std::string& code) {
  std::ifstream in(ca_path, std::ios::binary);
  const std::vector<std::uint8_t> ca(std::istreambuf_iterator<char>(in), {});
  auto id = vantel::parse_endpoint_id(eid);
  if (!id) {
    std::cout << "DIALED bad endpoint id" << std::endl;
    return 1;
  }
  vantel::EndpointSettings s = vantel::testing::local_settings(relay_url, ca);
  s.alpns = {"tervin/1"};
  s.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  auto bound = vantel::Endpoint::bind(std::move(s));
  if (!bound) {
    std::cout << "DIALED " << bound.error().display() << std::endl;
    return 1;
  }
  ffi::p2phost::P2pClient client(*bound);
  auto out = client.dial(vantel::EndpointAddr{*id, {relay_url}, {}}, code);
  std::cout << "DIALED " << (out ? std::string("ok") : out.error().display()) << std::endl;
  std::_Exit(0);  // the session closes with the process
}

}  // namespace

int main(int argc, char** argv) {
  async::runtime();
  if (argc == 7 && std::strcmp(argv[1], "host") == 0)
    return run_host(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], argv[5], argv[6]);
  if (argc == 6 && std::strcmp(argv[1], "client") == 0) return run_client(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: tervin_p2phost_peer host <port> <coord_url> <roots> <relay_url> | client ...\n");
  return 2;
}
