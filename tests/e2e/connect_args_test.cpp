// Argument rules of the connect exports, the options JSON and the target text helper.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "ffi/connect_exports.h"

namespace tervin::e2e {
namespace {

const char kBad[] = "\xff";

TEST(ConnectArgs, CodesInEachExportsOrder) {
  Peer* p = Peer::make("Args");
  RuntimeHandle* r = p->rt;
  // tervin_connect_client: -1, -2 target, -3 empty target, -4 code (plain address only).
  EXPECT_EQ(tervin_connect_client(nullptr, "h", 1, "c", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(tervin_connect_client(r, nullptr, 1, "c", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(tervin_connect_client(r, "h", 1, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(tervin_connect_client(r, kBad, 1, kBad, nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(tervin_connect_client(r, "  ", 1, kBad, nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(tervin_connect_client(r, "127.0.0.1", 1, kBad, nullptr, nullptr, nullptr, nullptr), -4);
  // A device code goes the smart way, whose code check is -3.
  EXPECT_EQ(tervin_connect_client(r, "123 456 789", 1, kBad, nullptr, nullptr, nullptr, nullptr), -3);
  // tervin_connect_smart: -1, -2 target, -3 code, -4 empty target.
  EXPECT_EQ(tervin_connect_smart(r, kBad, 1, "c", nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(tervin_connect_smart(r, "h", 1, kBad, nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(tervin_connect_smart(r, " ", 1, "c", nullptr, nullptr, nullptr, nullptr), -4);
  // tervin_connect_in_mode: -5 comes first.
  EXPECT_EQ(tervin_connect_in_mode(nullptr, "h", 1, "c", nullptr, nullptr, nullptr, nullptr, nullptr), -5);
  EXPECT_EQ(tervin_connect_in_mode(r, "h", 1, "c", "{}", nullptr, nullptr, nullptr, nullptr), -5);
  EXPECT_EQ(tervin_connect_in_mode(r, "h", 1, "c", R"({"lan_port":70000,"mode":"quenlor"})", nullptr, nullptr,
                                   nullptr, nullptr),
            -5);
  EXPECT_EQ(tervin_connect_in_mode(r, "h", 1, "c", R"({"mode":"quenlor","mode":"quenlor"})", nullptr, nullptr,
                                   nullptr, nullptr),
            -5);
  EXPECT_EQ(tervin_connect_in_mode(nullptr, "h", 1, "c", R"({"mode":"tailscale"})", nullptr, nullptr, nullptr,
                                   nullptr),
            -1);
  tervin_disconnect(r);
  tervin_disconnect(nullptr);
}

TEST(ConnectArgs, OptionsJson) {
  auto o = ffi::parse_connection_options(R"({"mode":"tailscale","unknown":[1,{"a":2}],"lan_port":0})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mode, text::LinkMode::Tailscale);
  EXPECT_EQ(o->peer_hint, "");
  auto a = ffi::parse_connection_options(R"(["quenlor","hint"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mode, text::LinkMode::Quenlor);
  EXPECT_EQ(a->peer_hint, "hint");
  EXPECT_FALSE(ffi::parse_connection_options(R"({"lan_port":65536})"));
  EXPECT_FALSE(ffi::parse_connection_options(R"({"mode":"other"})"));
  EXPECT_FALSE(ffi::parse_connection_options(R"({} x)"));
}

TEST(ConnectArgs, ParseTargetAddrTable) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"[fe80::1]:4000", "fe80::1", 4000}, {"[fe80::1]", "fe80::1", 7},      {"[fe80::1]:x", "fe80::1", 7},
      {"fe80::1", "fe80::1", 7},           {"host:+80", "host", 80},         {"host:-80", "host:-80", 7},
      {"host", "host", 7},                 {" host:65535 ", "host", 65535}, {"host:65536", "host:65536", 7},
      {"host:", "host:", 7},
  };
  for (const auto& c : cases) {
    auto [h, p] = ffi::parse_target_addr(c.text, 7);
    EXPECT_EQ(h, c.host) << c.text;
    EXPECT_EQ(p, c.port) << c.text;
  }
}

TEST(ConnectArgs, SmartConnectToAnAddressWithItsPortAndATicketTarget) {
  Peer* host = Peer::make("Smart Host");
  Peer* client = Peer::make("Smart Client");
  const auto port = host->host(0, "555555");
  ASSERT_NE(port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(tervin_connect_smart(client->rt, target.c_str(), 0, "555555", &Peer::on_event, &Peer::on_video,
                                 &Peer::on_text, client),
            0);
  EXPECT_TRUE(client->wait_text("connected to host: Smart Host"));
  tervin_disconnect(client->rt);
  client->clear();
  ASSERT_EQ(tervin_connect_smart(client->rt, "tervin://abc", 0, "555555", &Peer::on_event, &Peer::on_video,
                                 &Peer::on_text, client),
            0);
  EXPECT_TRUE(client->wait([&] {
    return !client->texts.empty() && client->texts.back().starts_with("connect failed: ");
  }));
  tervin_stop_host(host->rt);
  tervin_runtime_destroy(client->rt);
  tervin_runtime_destroy(host->rt);
}

}  // namespace
}  // namespace tervin::e2e
