// A host reachable only through its peer-to-peer endpoint on the test relay,
// serving the session handshake with access code 123456 (tests and benches).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "async/task.h"
#include "host/host_test_support.h"
#include "identity/ticket.h"
#include "transport/attempt_limiter.h"
#include "transport/backend.h"
#include "transport/handshake.h"
#include "transport/handshake_text.h"
#include "vantel/fixture.h"

namespace tervin::connect::testing {

using host::testing::Device;
using host::testing::Recorder;
using host::testing::ScratchDir;
using vantel::testing::LocalRelay;
using vantel::testing::local_settings;

// A host reachable only through its peer-to-peer endpoint.
struct P2pHost {
  Device device{"Host PC"};
  vantel::Endpoint endpoint;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ScratchDir inbox;
  async::Task<void> task;

  explicit P2pHost(LocalRelay& relay) {
    auto ep = vantel::Endpoint::bind(local_settings(relay.url, relay.pki.ca_der));
    if (!ep) throw std::runtime_error(ep.error().display());
    endpoint = *ep;
    vantel::testing::run(endpoint.relay_connected_wait(), std::chrono::seconds(10));
    auto id = device.snapshot();
    transport::SessionConfig cfg;
    cfg.data_dir = inbox.path;
    task = async::spawn(serve(endpoint, std::move(id), rec->installer(), cfg));
  }
  ~P2pHost() { vantel::testing::run(endpoint.close()); }

  static asio::awaitable<void> serve(vantel::Endpoint ep, identity::DeviceIdentity id, host::SessionInstaller install,
                                     transport::SessionConfig cfg) {
    auto limiter = std::make_shared<transport::AttemptLimiter>();
    for (;;) {
      auto in = co_await ep.accept();
      if (!in) co_return;
      auto conn = co_await in->accept();
      if (!conn) continue;
      transport::CloseOnDrop guard(transport::ConnectionBackend::peer_to_peer(*conn), transport::kHandshakeAbortedReason);
      auto bi = co_await guard.get().accept_bi();
      if (!bi) continue;
      transport::SendHalf send = std::move(bi->send);
      transport::RecvHalf recv = std::move(bi->recv);
      auto op = transport::host_accept_handshake(std::move(guard), std::move(send), std::move(recv),
                                                 transport::handshake_identity(id), "123456", limiter, "relay", cfg);
      auto hs = co_await std::move(op);
      if (hs) install(std::move(hs->started), "client connected", "client disconnected");
    }
  }

  identity::TervinTicket ticket(const std::string& relay_url) {
    identity::TervinTicket t;
    t.endpoint_id = vantel::endpoint_id_text(endpoint.id());
    t.device_id = device.id->device_id;
    t.device_name = "Host PC";
    t.device_code = "123456789";
    t.relay_urls = {relay_url};
    t.cert_fingerprint = device.id->cert_fingerprint;
    return t;
  }
};

}  // namespace tervin::connect::testing
