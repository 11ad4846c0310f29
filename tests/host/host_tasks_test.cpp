#include "host/host_tasks.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "connect/plain_connect.h"
#include "host/host_test_support.h"
#include "quic/plain.h"
#include "transport/handshake_text.h"

namespace tervin::host {
namespace {

using namespace testing;
using asio::ip::make_address;

TEST(HostRules, OverlayFilterTable) {
  const auto lan = make_address("192.168.1.5");
  const auto own_ts = make_address("100.101.102.103");
  const auto other_ts = make_address("100.64.0.9");
  const auto ts_client = make_address("100.70.1.1");
  const auto lan_client = make_address("192.168.1.20");
  const std::vector<asio::ip::address> own{own_ts};
  struct Case {
    bool native, overlay;
    std::optional<asio::ip::address> local;
    asio::ip::address remote;
    bool accept;
  };
  const Case cases[] = {
      // local unknown
      {true, false, std::nullopt, ts_client, false},
      {true, false, std::nullopt, lan_client, true},
      {true, true, std::nullopt, ts_client, true},
      {false, true, std::nullopt, ts_client, false},
      // local address on the LAN
      {true, false, lan, lan_client, true},
      {false, true, lan, lan_client, false},
      {false, true, lan, ts_client, false},
      // local address is this computer's own overlay address
      {false, true, own_ts, ts_client, true},
      {false, true, own_ts, lan_client, false},
      {true, false, own_ts, ts_client, false},
      {true, true, own_ts, lan_client, false},
      // an overlay address that is not one of ours
      {true, false, other_ts, lan_client, true},
      {false, true, other_ts, ts_client, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_peer_filter(c.native, c.overlay, c.local, c.remote, own), c.accept)
        << c.native << c.overlay << " local " << (c.local ? c.local->to_string() : "?") << " remote "
        << c.remote.to_string();
  }
}

TEST(HostRules, PortsKeysAndClosedText) {
  EXPECT_EQ(peer_to_peer_port(40000), 40001);
  EXPECT_EQ(peer_to_peer_port(1), 2);
  EXPECT_EQ(peer_to_peer_port(65534), 65535);
  EXPECT_EQ(peer_to_peer_port(65535), 39482);
  EXPECT_EQ(peer_to_peer_port(0), 39482);

  EXPECT_EQ(limiter_key_for(make_address("10.0.0.7")), "10.0.0.7");
  EXPECT_EQ(limiter_key_for(make_address("fe80::1%1")), "fe80::1");
  EXPECT_EQ(limiter_key_for(make_address("2001:db8:0:0:0:0:0:1")), "2001:db8::1");
  EXPECT_EQ(limiter_key_for(make_address("::ffff:1.2.3.4")), "::ffff:1.2.3.4");

  EXPECT_TRUE(contains_closed("QUIC connection error: closed by peer: 0"));
  EXPECT_TRUE(contains_closed("xclosedx"));
  EXPECT_FALSE(contains_closed("Closed"));
  EXPECT_FALSE(contains_closed("CLOSED"));
}

TEST(HostRules, ConnectionLimitRefusesTheThirtyThird) {
  auto limit = ConnectionLimit::make(32);
  std::vector<ConnectionLimit::Permit> held;
  for (int i = 0; i < 32; ++i) {
    auto p = limit->try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(limit->try_acquire());
  held.pop_back();
  EXPECT_TRUE(limit->try_acquire());
  held.clear();
  EXPECT_EQ(limit->available(), 32);
}

// A host listening on loopback with the plain accept task.
struct Host {
  Device device{"Host PC"};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<transport::AttemptLimiter> limiter = std::make_shared<transport::AttemptLimiter>();
  std::shared_ptr<ConnectionLimit> limit = ConnectionLimit::make(32);
  ScratchDir inbox;
  quic::Endpoint endpoint;
  asio::ip::udp::endpoint addr;
  async::Task<void> task;

  explicit Host(std::string code = "123456", std::chrono::milliseconds accept_limit = 12s,
                std::chrono::milliseconds diag_life = 16s) {
    auto ep = quic::bind_quic_endpoint(device.server_identity(), {make_address("127.0.0.1"), 0});
    if (!ep) throw std::runtime_error(ep.error().display());
    endpoint = *ep;
    addr = {make_address("127.0.0.1"), endpoint.local_endpoint().port()};
    HostContext ctx;
    ctx.identity = device.access;
    ctx.limiter = limiter;
    ctx.read_host_diag = [] {
      auto s = transport::default_host_diag_state();
      s.target_fps = 30;
      return std::optional<transport::HostDiagState>(s);
    };
    ctx.install = rec->installer();
    ctx.status = rec->status();
    ctx.session_config.data_dir = inbox.path;
    ctx.accept_limit = accept_limit;
    ctx.diagnostic_life = diag_life;
    task = async::spawn(quic_endpoint_accept_task(endpoint, std::move(code), std::nullopt, stop, limit, ctx));
  }
  ~Host() { endpoint.close(0, "host stopped"); }
};

asio::awaitable<Result<connect::ConnectOutcome>> dial(asio::ip::udp::endpoint to, identity::DeviceIdentity id,
                                                     std::string code, bool diagnostic = false) {
  connect::ConnectRequest r;
  r.target = to;
  r.identity = std::move(id);
  r.access_code = std::move(code);
  r.diagnostic_only = diagnostic;
  co_return co_await connect::connect_direct_and_handshake(std::move(r));
}

TEST(HostAccept, RightCodeInstallsAndRecordsTheClient) {
  Host host;
  Device client("Client PC");
  auto out = run(dial(host.addr, client.snapshot(), "123456"));
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(host.rec->wait_sessions(1));
  {
    std::lock_guard lk(host.rec->mu);
    EXPECT_EQ(host.rec->install_texts[0].first, "client connected: Client PC (LAN/IP)");
    EXPECT_EQ(host.rec->install_texts[0].second, "client disconnected");
    auto& hs = *host.rec->sessions[0].session;
    std::shared_lock dl(hs.host_diag->mu);
    EXPECT_EQ(hs.host_diag->state.host_name, "Host PC");
    EXPECT_EQ(hs.host_diag->state.target_fps, 30u);
  }
  EXPECT_TRUE(host.rec->text_copy().empty());
  auto peer = host.device.peer(client.id->device_id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->device_name, "Client PC");
  EXPECT_EQ(peer->endpoint_id, identity::endpoint_id_text(*client.id));
  EXPECT_EQ(peer->inbound_endpoint_id, peer->endpoint_id);
  EXPECT_GT(peer->last_connected_ms, 0u);
  EXPECT_EQ(out->handshake.ack.device_name(), "Host PC");
  transport::close_session(*out->handshake.started.session);
}

TEST(HostAccept, WrongCodeGivesBothSidesTheirTextsAndTheFifthIsLocked) {
  Host host;
  Device client("Client PC");
  for (int i = 1; i <= 5; ++i) {
    auto out = run(dial(host.addr, client.snapshot(), "000000"));
    ASSERT_FALSE(out);
    const std::string expected = i <= 4 ? transport::kWrongCodeText : transport::kTooManyAttemptsText;
    EXPECT_EQ(out.error().display(), expected) << "attempt " << i;
    ASSERT_TRUE(host.rec->wait_texts(static_cast<std::size_t>(i)));
    EXPECT_EQ(host.rec->text_copy().back(), "accept error: " + expected);
  }
  EXPECT_FALSE(host.device.peer(client.id->device_id));
  std::lock_guard lk(host.rec->mu);
  EXPECT_TRUE(host.rec->sessions.empty());
}

TEST(HostAccept, SilentClientIsClosedWithHandshakeAbortedAtTheLimit) {
  Host host("123456", 300ms);
  auto conn = run(quic::bind_quic_client(std::nullopt, host.addr));
  ASSERT_TRUE(conn) << conn.error().display();
  auto reason = run(conn->connection.closed());
  EXPECT_EQ(reason.kind, quic::CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(reason.code, 0u);
  EXPECT_EQ(reason.reason, "handshake aborted");
  EXPECT_TRUE(host.rec->text_copy().empty());
}

TEST(HostAccept, DiagnosticClientIsNeitherInstalledNorTrustedAndIsClosed) {
  Host host("123456", 12s, 500ms);
  Device client("Probe PC");
  auto out = run(dial(host.addr, client.snapshot(), "123456", true));
  ASSERT_TRUE(out) << out.error().display();
  // The host ends the session at the end of its short life.
  auto& rx = out->handshake.started.control;
  while (run(rx.recv())) {
  }
  EXPECT_FALSE(host.device.peer(client.id->device_id));
  std::lock_guard lk(host.rec->mu);
  EXPECT_TRUE(host.rec->sessions.empty());
  EXPECT_TRUE(host.rec->texts.empty());
}

TEST(HostAccept, StopRefusesTheNextAttemptAndEndsTheTask) {
  Host host;
  Device client("Client PC");
  host.stop->store(true);
  auto out = run(dial(host.addr, client.snapshot(), "123456"));
  EXPECT_FALSE(out);
  run([](async::Task<void>& t) -> asio::awaitable<bool> {
    co_await t.join();
    co_return true;
  }(host.task));
  std::lock_guard lk(host.rec->mu);
  EXPECT_TRUE(host.rec->sessions.empty());
}

TEST(HostAccept, ClosingTheListenerEndsTheTaskAndFreesThePort) {
  auto host = std::make_unique<Host>();
  const auto port = host->addr.port();
  host->endpoint.close(0, "host stopped");
  run([](async::Task<void>& t) -> asio::awaitable<bool> {
    co_await t.join();
    co_return true;
  }(host->task));
  run([](quic::Endpoint ep) -> asio::awaitable<bool> {
    co_await ep.wait_idle();
    co_return true;
  }(host->endpoint));
  host.reset();
  Device d("Again");
  // The socket goes once the endpoint's last handle and connection are gone.
  Result<quic::Endpoint> again = CoreError::io("not tried");
  for (int i = 0; i < 200 && !again; ++i) {
    again = quic::bind_quic_endpoint(d.server_identity(), {make_address("127.0.0.1"), port});
    if (!again) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(again) << again.error().display();
}

}  // namespace
}  // namespace tervin::host
