// TLS over real QUIC handshakes on loopback: pinning, trust on first use,
// ALPN, server name and the keying-material exporter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "async/task.h"
#include "quic/endpoint.h"
#include "quic/test_support.h"
#include "quic/tls_internal.h"

namespace tervin::quic {
namespace {

using asio::ip::udp;
using testing::run;

// A listening endpoint on loopback with an identity of its own. The members are initialised in the
// order declared, so id has to stay above fingerprint, which is computed from its certificate.
struct Server {
  ServerIdentity id = testing::make_identity();
  std::string fingerprint = cert_fingerprint_hex(id.cert_der);
  Endpoint ep;
  Server() {
    EndpointOptions o;
    o.server = *make_server_config(id, lan_transport_config());
    // Port 0 lets the system choose a free port; attempt() reads the real one back through
    // local_endpoint().
    ep = *Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  }
};

std::vector<std::string> alpn_ok() { return std::vector<std::string>(1, std::string(kAlpn)); }

// Keeps both ends' results side by side, so a test can check how a refused handshake looks to the
// client and to the server.
struct Outcome {
  Result<Connection> client;
  Result<Connection> server;
};

// One connect attempt with `alpn` and `pin`, and the server's view of it.
asio::awaitable<Outcome> attempt(Server& s, std::optional<std::string> pin, std::vector<std::string> alpn) {
  // The pin decides the rule: nullopt takes whatever certificate the server shows, a value must
  // match its fingerprint.
  auto cfg = make_client_config(std::make_shared<PinnedOrTofuVerifier>(pin), lan_transport_config(),
                                "quic client config failed: ", alpn);
  EndpointOptions o;
  o.default_client = *cfg;
  auto client = *Endpoint::bind(udp::endpoint(asio::ip::address_v4::any(), 0), o);
  Endpoint sep = s.ep;
  // The accept has to be running before connect() is awaited, because the handshake needs both
  // ends. The endpoint is passed as a parameter and so lives in the coroutine's own frame.
  auto server_side = async::spawn([](Endpoint sep) -> asio::awaitable<Result<Connection>> {
    auto inc = co_await sep.accept();
    if (!inc) co_return CoreError::quic_connection("endpoint closed");
    co_return co_await inc->accept();
  }(sep));
  auto c = co_await client.connect(s.ep.local_endpoint());
  // Joined even when the client failed, so the server's side of the same attempt is settled before
  // the next attempt starts on that endpoint.
  auto srv = co_await server_side.join();
  co_return Outcome{std::move(c), std::move(srv)};
}

TEST(QuicTls, TrustOnFirstUseReportsFingerprintThenPinsBothCases) {
  Server s;
  // The same fingerprint in capitals, used as a second pin to show that the comparison ignores
  // case.
  std::string upper = s.fingerprint;
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  run([&]() -> asio::awaitable<bool> {
    auto tofu = co_await attempt(s, std::nullopt, alpn_ok());
    EXPECT_TRUE(tofu.client.has_value());
    if (!tofu.client) co_return false;
    EXPECT_EQ(tofu.client->peer_fingerprint(), s.fingerprint);
    EXPECT_EQ(tofu.client->alpn(), "tervin/1");
    // attempt() sets no server name, so this is the name the client sends by itself.
    EXPECT_EQ(tofu.server->server_name(), "tervin.local");
    EXPECT_EQ(tofu.server->alpn(), "tervin/1");

    std::vector<std::string> pins{s.fingerprint, upper};
    for (const auto& pin : pins) {
      auto pinned = co_await attempt(s, pin, alpn_ok());
      EXPECT_TRUE(pinned.client.has_value()) << pin;
    }
    co_return true;
  }());
}

TEST(QuicTls, WrongPinFailsWithMismatchTextNamingBoth) {
  Server s;
  // Supplies a well-formed fingerprint that belongs to another certificate, so the refusal comes
  // from the comparison and not from the form of the pin.
  Server other;
  run([&]() -> asio::awaitable<bool> {
    auto r = co_await attempt(s, other.fingerprint, alpn_ok());
    EXPECT_FALSE(r.client.has_value());
    if (r.client) co_return false;
    EXPECT_EQ(r.client.error().kind(), ErrorKind::QuicConnection);
    // The whole text is compared, the pinned value first and the presented one second, so changing
    // the message means changing this line.
    EXPECT_EQ(r.client.error().cause(),
              "TLS certificate fingerprint mismatch: expected " + other.fingerprint + ", got " + s.fingerprint);
    // The client's refusal ends the handshake for the server too, so its accept must not yield a
    // connection.
    EXPECT_FALSE(r.server.has_value());
    co_return true;
  }());
}

TEST(QuicTls, ClientOfferingAnotherAlpnFails) {
  Server s;
  run([&]() -> asio::awaitable<bool> {
    auto r = co_await attempt(s, std::nullopt, std::vector<std::string>(1, "tervin/2"));
    EXPECT_FALSE(r.client.has_value());
    EXPECT_FALSE(r.server.has_value());
    if (!r.client) {
      // 120 is the TLS alert no_application_protocol; finding it in the text shows that the
      // handshake failed over ALPN and not for another reason.
      EXPECT_NE(r.client.error().cause().find("120"), std::string::npos) << r.client.error().display();
    }
    co_return true;
  }());
}

// Exported keys depend on the handshake secrets and on the label. The two ends of one connection
// agree, while a second connection to the same server, or another label on the same connection,
// gives different bytes.
TEST(QuicTls, ExporterAgreesPerConnectionAndDiffersAcross) {
  Server s;
  run([&]() -> asio::awaitable<bool> {
    auto a = co_await attempt(s, s.fingerprint, alpn_ok());
    auto b = co_await attempt(s, s.fingerprint, alpn_ok());
    // All four results are checked first because the lines below dereference them directly.
    if (!a.client || !a.server || !b.client || !b.server) {
      ADD_FAILURE() << "connect failed";
      co_return false;
    }
    auto ac = *a.client->export_keying_material("tervin-auth-v1", 32);
    auto as = *a.server->export_keying_material("tervin-auth-v1", 32);
    auto bc = *b.client->export_keying_material("tervin-auth-v1", 32);
    auto al = *a.client->export_keying_material("tervin-holepunch-v1", 32);
    EXPECT_EQ(ac.size(), 32u);
    EXPECT_EQ(ac, as);
    EXPECT_NE(ac, bc);
    EXPECT_NE(ac, al);
    co_return true;
  }());
}

// Clients offer a key share for X25519 only; a server without that group
// asks for another with a HelloRetryRequest and the handshake still completes,
// pinned, with agreeing exporters.
TEST(QuicTls, ServerWithoutTheOfferedGroupRetriesTheHello) {
  Server s;
  // The factory hands out a pointer to const. The cast allows the priorities to be replaced while
  // no endpoint uses this configuration yet.
  auto cfg = std::const_pointer_cast<ServerConfig>(*make_server_config(s.id, lan_transport_config()));
  // The old priorities are freed first, since gnutls_priority_init2 stores a new object in the
  // same field and the old pointer would be lost.
  gnutls_priority_deinit(cfg->priority);
  ASSERT_EQ(gnutls_priority_init2(&cfg->priority,
                                  "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1",
                                  nullptr, 0),
            0);
  EndpointOptions o;
  o.server = cfg;
  // Replaces the endpoint that the Server constructor bound. The identity is unchanged, so
  // s.fingerprint is still the right pin.
  s.ep = *Endpoint::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  run([&]() -> asio::awaitable<bool> {
    auto a = co_await attempt(s, s.fingerprint, alpn_ok());
    if (!a.client || !a.server) {
      // Reports the error of whichever side failed, the client's first if both did.
      ADD_FAILURE() << "connect failed: " << (a.client ? a.server.error().cause() : a.client.error().cause());
      co_return false;
    }
    EXPECT_EQ(*a.client->export_keying_material("tervin-auth-v1", 32), *a.server->export_keying_material("tervin-auth-v1", 32));
    co_return true;
  }());
}

TEST(QuicTls, VerifierRulesAndDebugText) {
  auto id = testing::make_identity();
  auto fp = cert_fingerprint_hex(id.cert_der);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each pin is paired with whether the verifier should accept it. The fingerprint without its
  // last digit must fail, which shows that a matching prefix is not enough.
  std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {std::string(), true}, {fp, true}, {fp.substr(0, 63), false}, {std::string(64, '0'), false}};
  for (auto& [pin, accepts] : cases) {
    PinnedOrTofuVerifier v(pin);
    EXPECT_EQ(v.check_cert_fingerprint(id.cert_der).has_value(), accepts) << pin.value_or("<none>");
  }
  EXPECT_EQ(PinnedOrTofuVerifier().debug_string(), "PinnedOrTofuVerifier { expected_fingerprint: None }");
  EXPECT_EQ(PinnedOrTofuVerifier("ab").debug_string(), "PinnedOrTofuVerifier { expected_fingerprint: Some(\"ab\") }");
  // These few bytes are neither a certificate nor a key, so building the configuration must fail
  // here, with an error result, before any endpoint exists.
  auto bad = make_server_config(ServerIdentity{{1, 2, 3}, {4, 5}}, lan_transport_config());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Tls);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // library's own wording open.
  EXPECT_EQ(bad.error().cause().rfind("server tls config failed: ", 0), 0u);
}

}  // namespace
}  // namespace tervin::quic
