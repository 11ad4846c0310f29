// A host started through the C ABI: its peer-to-peer endpoint on the second
// port, reached through the real relay, its ticket and the device code the
// local addressing service assigns, the restart rules, the stop.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "ffi/overlay_addrs.h"
#include "ffi/p2p_shared_endpoint.h"
#include "ffi/runtime_handle.h"
#include "http/http_fixture.h"
#include "identity/ticket.h"
#include "p2phost/p2p_host_fixture.h"
#include "servers/stun_server.h"
#include "tervin_core.h"
#include "transport/handshake_text.h"
#include "vantel/host_ticket.h"
#include "wan/coord_client.h"
#include "wan/http_client.h"
#include "wan/stun_probe.h"

namespace tervin::ffi {
namespace {

using namespace std::chrono_literals;
using namespace p2phost;
using tervin::testing::CoordTestServer;
using tervin::testing::pki;
using vantel::testing::eventually;
using vantel::testing::LocalRelay;

struct Texts {
  std::mutex mu;
  std::vector<std::string> all;
  static void on_status(void* self, const char* text) {
    auto* t = static_cast<Texts*>(self);
    std::lock_guard lk(t->mu);
    t->all.emplace_back(text);
  }
  std::vector<std::string> copy() {
    std::lock_guard lk(mu);
    return all;
  }
  bool has_match(const std::regex& re) {
    for (const auto& t : copy()) {
      if (std::regex_match(t, re)) return true;
    }
    return false;
  }
};

class CAbiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    tervin::testing::StunReply reply;
    reply.report_source = true;  // a loopback mapping, which the probe does not publish
    stun_ = std::make_unique<tervin::testing::StunTestServer>("127.0.0.1", reply);
    wan::set_stun_servers_for_testing({stun_->host_port()});
    relay_.start();
    handle_ = tervin_runtime_create_with_dir("Host PC", dir_.path.string().c_str());
    ASSERT_NE(handle_, nullptr);
    use_test_services(handle_, srv_.url(), relay_.url);
  }
  void TearDown() override {
    if (handle_) {
      tervin_stop_host(handle_);
      tervin_runtime_destroy(handle_);
    }
    wan::set_stun_servers_for_testing({kNoStunHere});
  }
  std::uint16_t start(std::uint16_t port, const char* code = "123456") {
    std::snprintf(code_, sizeof code_, "%s", code);
    return tervin_start_host(handle_, port, code_, sizeof code_, nullptr, nullptr, &Texts::on_status, &texts_);
  }
  std::optional<vantel::Endpoint> shared_endpoint() {
    auto r = endpoint_handle_clone(*handle_->shared_host);
    if (!r) return std::nullopt;
    return vantel_endpoint_of(r->endpoint);
  }

  tervin::testing::TestHttpsRoots roots_;
  host::testing::ScratchDir dir_;
  std::unique_ptr<tervin::testing::StunTestServer> stun_;
  LocalRelay relay_;
  CoordTestServer srv_{pki().roots_leaf};
  RuntimeHandle* handle_ = nullptr;
  Texts texts_;
  char code_[16] = {};
};

TEST_F(CAbiHost, PublishesAndServesARelayClientUnderTheAssignedCode) {
  srv_.script("/v1/register", assign_code_reply());

  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(start(port), port);
  ASSERT_TRUE(srv_.wait_for_requests(1, 30s)) << identity_json(handle_).dump();
  srv_.clear_scripts();
  ASSERT_TRUE(eventually([&] { return srv_.registration("987654321").has_value(); }, 15s));
  const auto reg = *srv_.registration("987654321");
  EXPECT_EQ(reg.signed_text_version, 2);
  EXPECT_EQ(reg.pin_proof_hex, wan::make_pin_proof("987654321", "123456"));
  ASSERT_TRUE(eventually([&] { return identity_json(handle_)["coord_status"] == "跨网就绪（寻址服务 + 中继在线）"; },
                         15s))
      << identity_json(handle_).dump();
  const nlohmann::json id = identity_json(handle_);
  EXPECT_EQ(id["device_code"], "987654321");

  // The endpoint on the second port, and a ticket that names it.
  auto ep = shared_endpoint();
  ASSERT_TRUE(ep);
  bool on_second_port = false;
  for (const auto& s : ep->bound_sockets()) on_second_port = on_second_port || s.port() == port + 1;
  EXPECT_TRUE(on_second_port);
  EXPECT_EQ(endpoint_handle_clone(*handle_->shared_host)->port, port + 1);
  const std::string ticket_text = id["host_ticket"];
  EXPECT_EQ(reg.ticket, ticket_text);
  auto ticket = identity::parse_ticket(ticket_text);
  ASSERT_TRUE(ticket) << ticket_text;
  EXPECT_EQ(ticket->endpoint_id, vantel::endpoint_id_text(ep->id()));
  EXPECT_EQ(ticket->device_code, "987654321");
  EXPECT_EQ(ticket->relay_urls, ep->addr().relay_urls);
  EXPECT_EQ(ticket->lan_quic_port, port);
  for (const auto& a : ticket->direct_addrs) {
    const auto& published = ep->addr().direct_addrs;
    EXPECT_NE(std::find(published.begin(), published.end(), a), published.end()) << a;
  }
  // Nothing answered the probe with a public mapping.
  {
    auto d = handle_->host_diag_state->read();
    EXPECT_EQ(d->host_nat_type, "udp_blocked");
  }

  // A client that dials the ticket's relay only.
  P2pClient client(relay_.url, relay_.pki.ca_der);
  const vantel::EndpointAddr via_relay{ep->id(), ticket->relay_urls, {}};
  auto out = client.dial(via_relay, "123456");
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(eventually(
      [&] { return texts_.has_match(std::regex(R"(client connected: Client PC \(wan_relay, [0-9]+ms\))")); }, 10s));
  {
    auto g = handle_->active_session->lock();
    EXPECT_TRUE(*g);
  }

  // The stop closes the endpoint and withdraws nothing.
  tervin_stop_host(handle_);
  EXPECT_TRUE(eventually([&] { return !endpoint_is_live(*handle_->shared_host); }, 10s));
  EXPECT_EQ(handle_->shared_host->host_registrations.load(), 0u);
  EXPECT_EQ(identity_json(handle_)["coord_status"], "已停止");
  EXPECT_EQ(identity_json(handle_)["host_ticket"], "");
  EXPECT_EQ(srv_.request_count("/v1/register"), 2u);
}

TEST_F(CAbiHost, PeerToPeerSideStartsOnlyWhereItShould) {
  struct Row {
    const char* name;
    bool with_modes;
    std::uint8_t standard, overlay;
    bool fixed_port;
    bool p2p;
  };
  const Row rows[] = {
      {"no modes, port 0", false, 0, 0, false, false},
      {"no modes, fixed port", false, 0, 0, true, true},
      {"standard mode, port 0", true, 1, 0, false, true},
      {"overlay mode only", true, 0, 1, true, false},
  };
  for (const Row& r : rows) {
    const std::uint16_t asked = r.fixed_port ? free_udp_port() : 0;
    std::uint16_t bound = 0;
    if (r.with_modes) {
      std::snprintf(code_, sizeof code_, "123456");
      bound = tervin_start_host_with_modes(handle_, asked, r.standard, r.overlay, code_, sizeof code_, nullptr,
                                           nullptr, &Texts::on_status, &texts_);
    } else {
      bound = start(asked);
    }
    ASSERT_NE(bound, 0) << r.name;
    EXPECT_EQ(handle_->shared_host->host_registrations.load(), r.p2p ? 1u : 0u) << r.name;
    if (r.p2p) {
      EXPECT_TRUE(eventually([&] { return endpoint_is_live(*handle_->shared_host); }, 15s)) << r.name;
      EXPECT_EQ(endpoint_handle_clone(*handle_->shared_host)->port, host::peer_to_peer_port(bound)) << r.name;
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(endpoint_is_live(*handle_->shared_host)) << r.name;
    }
    tervin_stop_host(handle_);
    EXPECT_TRUE(eventually([&] { return !endpoint_is_live(*handle_->shared_host); }, 10s)) << r.name;
  }
}

TEST_F(CAbiHost, RestartKeepsTheRunningSessionAndAFailedBindLeavesTheHost) {
  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(start(port), port);
  ASSERT_TRUE(eventually([&] { return !identity_json(handle_)["host_ticket"].get<std::string>().empty(); }, 30s));
  auto ep = shared_endpoint();
  ASSERT_TRUE(ep);
  P2pClient client(relay_.url, relay_.pki.ca_der);
  const vantel::EndpointAddr via_relay{ep->id(), ep->addr().relay_urls, {}};
  auto first = client.dial(via_relay, "123456");
  ASSERT_TRUE(first) << first.error().display();

  // Same port, new code: the running endpoint is reused and the session lives on.
  ASSERT_EQ(start(port, "654321"), port);
  ASSERT_TRUE(eventually([&] { return identity_json(handle_)["coord_status"] != "正在连接跨网打洞/中继网络..."; }, 30s));
  auto again = shared_endpoint();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), ep->id());
  auto first_cut = [&]() -> std::string {
    const auto why = first->started.session->connection.close_reason();
    return why ? "the running session was cut: " + why->display() : "";
  };
  EXPECT_EQ(first_cut(), "");
  // A client the host does not trust yet needs the new code (the first one
  // is trusted now and needs none).
  P2pClient stranger(relay_.url, relay_.pki.ca_der);
  auto old_code = stranger.dial(via_relay, "123456");
  ASSERT_FALSE(old_code);
  EXPECT_EQ(old_code.error().display(), transport::kWrongCodeText);
  // A late cut shows by now; the next session replaces this one.
  EXPECT_EQ(first_cut(), "");
  auto new_code = stranger.dial(via_relay, "654321");
  EXPECT_TRUE(new_code) << new_code.error().display();

  // A port that cannot be bound: nothing of the running host changes.
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  EXPECT_EQ(start(busy, "111111"), 0);
  EXPECT_TRUE(endpoint_is_live(*handle_->shared_host));
  EXPECT_EQ(handle_->shared_host->host_registrations.load(), 1u);
  P2pClient third(relay_.url, relay_.pki.ca_der);
  auto still = third.dial(via_relay, "654321");
  EXPECT_TRUE(still) << still.error().display();

  // Another port: the endpoint follows to the new second port.
  const std::uint16_t other = free_udp_port();
  ASSERT_EQ(start(other, "222222"), other);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = endpoint_handle_clone(*handle_->shared_host);
        return r && r->port == other + 1;
      },
      20s));
  EXPECT_TRUE(ep->is_closed());
  EXPECT_EQ(handle_->shared_host->host_registrations.load(), 1u);
}

}  // namespace
}  // namespace tervin::ffi
