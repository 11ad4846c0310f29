// Authentication at the relay and at the QUIC handshake: tokens, the relay's
// certificate under each trust mode, the endpoint-key proof, replacement of
// a connected id, and malformed frames.
#include <gtest/gtest.h>

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include "vantel/fixture.h"
#include "quic/endpoint.h"
#include "vantel/peer_cert.h"
#include "vantel/relay_proto.h"

namespace tervin::vantel {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace rp = relay;

// A hand-driven relay client speaking the protocol synchronously.
class RawRelayClient {
 public:
  RawRelayClient(std::uint16_t port, const std::string& token) : ctx_(asio::ssl::context::tls_client), s_(io_, ctx_) {
    ctx_.set_verify_mode(asio::ssl::verify_none);
    s_.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    s_.handshake(asio::ssl::stream_base::client);
    host_ = "127.0.0.1:" + std::to_string(port);
    asio::write(s_, asio::buffer(rp::upgrade_request(host_, token)));
  }
  // The reply head (and Challenge when upgraded).
  int read_reply(std::string* body = nullptr) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      asio::read(s_, asio::buffer(&c, 1));
      head.push_back(c);
    }
    auto r = rp::parse_response_head(head);
    if (!r) return -1;
    if (r->status != 101 && body) {
      body->resize(r->content_length);
      asio::read(s_, asio::buffer(*body));
    }
    return r->status;
  }
  std::optional<rp::Frame> read_frame() {
    std::error_code ec;
    std::uint8_t buf[4096];
    for (;;) {
      if (auto f = reader_.next()) return f;
      std::size_t n = s_.read_some(asio::buffer(buf), ec);
      if (ec) return std::nullopt;
      reader_.feed({buf, n});
    }
  }
  void send_frame(rp::FrameType t, std::span<const std::uint8_t> p) { asio::write(s_, asio::buffer(rp::encode_frame(t, p))); }
  void send_raw(std::span<const std::uint8_t> b) { asio::write(s_, asio::buffer(b.data(), b.size())); }
  // Answers the challenge as `key`; with `forge`, signs with another key.
  void prove(const identity::EndpointKey& key, bool forge = false) {
    auto ch = read_frame();
    ASSERT_TRUE(ch && ch->type == rp::FrameType::Challenge);
    auto signer = forge ? identity::new_endpoint_key() : key;
    auto sig = signer.sign(rp::proof_message(ch->payload, host_));
    ASSERT_TRUE(sig);
    send_frame(rp::FrameType::Proof, rp::encode_proof({key.public_key(), *sig}));
  }
  std::string text(const rp::Frame& f) { return std::string(f.payload.begin(), f.payload.end()); }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> s_;
  std::string host_;
  rp::FrameReader reader_;
};

Endpoint bind_ep(EndpointSettings s) { return tervin::testing::bind_endpoint(std::move(s)); }

std::string wait_failure(const Endpoint& ep) {
  std::string f;
  eventually([&] {
    auto st = ep.relay_status();
    f = st.empty() ? "" : st[0].last_failure;
    return !f.empty();
  });
  return f;
}

TEST(RelayAuth, RefusalsCarryTheirTexts) {
  LocalRelay relay;
  relay.start({}, "s3cret-token");
  struct Case {
    const char* name;
    std::string token;
    RelayTls tls;
    std::string expect;  // substring of the failure; empty: connects
  };
  auto other = make_relay_pki({"127.0.0.1"});
  std::vector<Case> cases = {
      {"right token, trusted CA", "s3cret-token", {RelayTls::Mode::CustomRoots, {relay.pki.ca_der}}, ""},
      {"wrong token", "guess", {RelayTls::Mode::CustomRoots, {relay.pki.ca_der}},
       "relay refused: relay access token rejected"},
      {"no token", "", {RelayTls::Mode::CustomRoots, {relay.pki.ca_der}}, "relay refused: relay access token rejected"},
      {"system roots do not know the CA", "s3cret-token", {RelayTls::Mode::System, {}},
       "relay TLS handshake failed: certificate verify failed"},
      {"custom roots hold another CA", "s3cret-token", {RelayTls::Mode::CustomRoots, {other.ca_der}},
       "relay TLS handshake failed: certificate verify failed"},
      {"insecure mode accepts the untrusted certificate", "s3cret-token", {RelayTls::Mode::InsecureAny, {}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = local_settings(relay.url, {}, c.token);
    s.relay_tls = c.tls;
    auto ep = bind_ep(std::move(s));
    if (c.expect.empty()) {
      EXPECT_TRUE(eventually([&] { return ep.relay_connected(); })) << wait_failure(ep);
    } else {
      auto f = wait_failure(ep);
      EXPECT_NE(f.find(c.expect), std::string::npos) << f;
      EXPECT_FALSE(ep.relay_connected());
      EXPECT_NE(ep.relay_status()[0].debug_text().find("Disconnected"), std::string::npos);
    }
    run(ep.close());
  }
  // The relay's log never shows the token.
  EXPECT_EQ(relay.proc->output().find("s3cret"), std::string::npos);
  EXPECT_EQ(relay.proc->output().find("guess"), std::string::npos);
}

TEST(RelayAuth, KeyProofGuardsEveryEndpointId) {
  LocalRelay relay;
  relay.start();
  auto key = identity::new_endpoint_key();
  {
    // A client that cannot sign for the id it claims is refused.
    RawRelayClient forger(relay.port, "");
    ASSERT_EQ(forger.read_reply(), 101);
    forger.prove(key, /*forge=*/true);
    auto f = forger.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, rp::FrameType::Refused);
    EXPECT_EQ(forger.text(*f), rp::refusal::kBadProof);
  }
  // The real owner connects; a forger claiming the id afterwards neither
  // replaces it nor receives its packets.
  RawRelayClient owner(relay.port, "");
  ASSERT_EQ(owner.read_reply(), 101);
  owner.prove(key);
  auto ok = owner.read_frame();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, rp::FrameType::Accepted);
  {
    RawRelayClient forger(relay.port, "");
    ASSERT_EQ(forger.read_reply(), 101);
    forger.prove(key, true);
    auto f = forger.read_frame();
    ASSERT_TRUE(f && f->type == rp::FrameType::Refused);
  }
  auto sender_key = identity::new_endpoint_key();
  RawRelayClient sender(relay.port, "");
  ASSERT_EQ(sender.read_reply(), 101);
  sender.prove(sender_key);
  ASSERT_EQ(sender.read_frame()->type, rp::FrameType::Accepted);
  std::vector<std::uint8_t> pkt(key.public_key().begin(), key.public_key().end());
  pkt.insert(pkt.end(), {1, 2, 3});
  sender.send_frame(rp::FrameType::SendPacket, pkt);
  auto got = owner.read_frame();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->type, rp::FrameType::RecvPacket);
  auto view = rp::decode_packet(got->payload);
  EXPECT_EQ(view->peer, sender_key.public_key());  // the relay names the authenticated source
  EXPECT_EQ(std::vector<std::uint8_t>(view->data.begin(), view->data.end()), (std::vector<std::uint8_t>{1, 2, 3}));

  // A second client WITH a valid proof replaces the first.
  RawRelayClient again(relay.port, "");
  ASSERT_EQ(again.read_reply(), 101);
  again.prove(key);
  ASSERT_EQ(again.read_frame()->type, rp::FrameType::Accepted);
  auto bye = owner.read_frame();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->type, rp::FrameType::Refused);
  EXPECT_EQ(owner.text(*bye), rp::refusal::kReplaced);
}

TEST(RelayAuth, MalformedFramesCloseOnlyTheirClient) {
  LocalRelay relay;
  relay.start({"--max-frame", "2048"});
  auto a = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  auto b = bind_ep(local_settings(relay.url, relay.pki.ca_der));
  ASSERT_TRUE(eventually([&] { return a.relay_connected() && b.relay_connected(); }));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view text;
  };
  std::vector<std::uint8_t> big{5, 0, 0, 0x10, 0};  // 4096-byte SendPacket
  std::vector<Case> cases = {
      {"unknown type", {0x42, 0, 0, 0, 0}, rp::refusal::kMalformed},
      {"oversized frame", big, rp::refusal::kFrameTooLarge},
      {"short packet", {5, 0, 0, 0, 3, 1, 2, 3}, rp::refusal::kMalformed},
      {"proof after auth", std::vector<std::uint8_t>(101, 0), rp::refusal::kUnexpected},
  };
  cases[3].bytes[0] = 2;
  cases[3].bytes[4] = 96;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRelayClient bad(relay.port, "");
    ASSERT_EQ(bad.read_reply(), 101);
    bad.prove(identity::new_endpoint_key());
    ASSERT_EQ(bad.read_frame()->type, rp::FrameType::Accepted);
    bad.send_raw(c.bytes);
    auto f = bad.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, rp::FrameType::Refused);
    EXPECT_EQ(bad.text(*f), c.text);
    EXPECT_FALSE(bad.read_frame());  // and the relay closed it
  }
  // Garbage before the upgrade gets an HTTP refusal.
  {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), relay.port});
    s.handshake(asio::ssl::stream_base::client);
    asio::write(s, asio::buffer(std::string("\x01\x02garbage\r\n\r\n")));
    std::string reply(200, '\0');
    std::error_code ec;
    auto n = asio::read(s, asio::buffer(reply), ec);
    reply.resize(n);
    EXPECT_NE(reply.find("400"), std::string::npos);
    EXPECT_NE(reply.find(rp::refusal::kBadRequest), std::string::npos);
  }
  // The well-behaved endpoints never noticed.
  EXPECT_TRUE(a.relay_connected());
  EXPECT_TRUE(b.relay_connected());
  run(a.close());
  run(b.close());
}

// Dialling an endpoint id reaches only that key: an endpoint with another
// key at the dialled address cannot complete the handshake.
TEST(HandshakeAuth, OnlyTheDialledKeyCanAnswer) {
  auto impostor_settings = local_settings("", {});
  auto impostor = bind_ep(std::move(impostor_settings));
  auto client = bind_ep(local_settings("", {}));
  auto seen = std::make_shared<int>(0);
  asio::co_spawn(
      async::new_strand(),
      [](Endpoint ep, std::shared_ptr<int> n) -> asio::awaitable<void> {
        // Held until the endpoint closes: a dropped connection closes, and a
        // dialler not yet back from its connect would see that close.
        std::vector<Connection> held;
        for (;;) {
          auto in = co_await ep.accept();
          if (!in) co_return;
          auto c = co_await in->accept();
          if (c) {
            ++*n;
            held.push_back(std::move(*c));
          }
        }
      }(impostor, seen),
      asio::detached);
  // The same address dialled by its own id works, and reports it.
  EndpointAddr honest{impostor.id(), {}, {impostor.bound_sockets()[0]}};
  auto ok = run(client.connect(honest, "tervin/1"));
  ASSERT_TRUE(ok) << ok.error().cause();
  EXPECT_EQ(ok->remote_id(), impostor.id());
  EXPECT_TRUE(eventually([&] { return *seen == 1; }));
  ok->close(0, "done");


  // Dialled under another id, the impostor's answers never complete a
  // handshake (its datagrams name its own id and land on another path).
  auto victim = identity::new_endpoint_key();  // never online
  EndpointAddr target{victim.public_key(), {}, {impostor.bound_sockets()[0]}};
  auto conn = run([](Endpoint c, EndpointAddr t) -> asio::awaitable<std::optional<Result<Connection>>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 3s);
    auto r = co_await (c.connect(t, "tervin/1") || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }(client, target));
  EXPECT_TRUE(!conn || !*conn);
  EXPECT_EQ(*seen, 1);  // only the honest connection above
  run(client.close());
  run(impostor.close());
}

// An endpoint answering with another key (a forged datagram header makes
// its packets reach the connection) fails the handshake on the key check.
TEST(HandshakeAuth, KeyCheckNamesTheMismatch) {
  auto server_key = identity::new_endpoint_key();
  auto client_key = identity::new_endpoint_key();
  auto expected = identity::new_endpoint_key();
  auto sid = make_endpoint_certificate(server_key);
  auto cid = make_endpoint_certificate(client_key);
  ASSERT_TRUE(sid && cid);
  auto server_cfg = quic::make_mutual_server_config(*sid, require_endpoint_key(), nullptr, {"tervin/1"});
  ASSERT_TRUE(server_cfg);
  quic::EndpointOptions o;
  o.server = *server_cfg;
  auto server = quic::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0}, o);
  auto client = quic::Endpoint::bind({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(server && client);
  auto results = std::make_shared<std::vector<std::string>>();  // "ok" or the server's failure
  auto mu = std::make_shared<std::mutex>();
  asio::co_spawn(
      async::new_strand(),
      [](quic::Endpoint ep, std::shared_ptr<std::vector<std::string>> out,
         std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
        // Held until the endpoint closes: a dropped connection closes, and a
        // client not yet back from its connect would see that close.
        std::vector<quic::Connection> held;
        for (;;) {
          auto in = co_await ep.accept();
          if (!in) co_return;
          auto r = co_await in->accept();
          std::lock_guard lk(*m);
          out->push_back(r ? "ok" : r.error().cause());
          if (r) held.push_back(std::move(*r));
        }
      }(*server, results, mu),
      asio::detached);
  auto last_result = [&] {
    std::lock_guard lk(*mu);
    return results->empty() ? std::string() : results->back();
  };
  struct Case {
    const char* name;
    identity::Ed25519PublicKey dialled;
    std::string expect;  // empty: connects
  };
  std::vector<Case> cases = {
      {"right key", server_key.public_key(), ""},
      {"another key", expected.public_key(), "endpoint key mismatch: dialled " + expected.public_key_hex() +
                                                       ", answered by " + server_key.public_key_hex()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = *quic::make_mutual_client_config(*cid, expect_endpoint_key(c.dialled), nullptr, {"tervin/1"});
    auto r = run(client->connect(server->local_endpoint(), quic::kServerName, cfg), 10s);
    if (c.expect.empty()) {
      ASSERT_TRUE(r) << r.error().cause();
      auto key = certificate_endpoint_key(*r->peer_certificate());
      EXPECT_EQ(key, server_key.public_key());
      EXPECT_TRUE(eventually([&] { return last_result() == "ok"; }));
      r->close(0, "done");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().cause().find(c.expect), std::string::npos) << r.error().cause();
    }
  }
  // A client without a certificate: TLS 1.3 lets it finish its side, but the
  // server refuses the connection and the client sees it closed.
  auto plain_cfg = *quic::make_client_config(nullptr, nullptr);
  auto r = run(client->connect(server->local_endpoint(), quic::kServerName, plain_cfg), 10s);
  if (r) {
    auto why = run(r->closed(), 10s);
    EXPECT_NE(why.kind, quic::CloseReason::Kind::LocallyClosed);
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(*mu);
    return results->size() == 3;
  }));
  EXPECT_NE(last_result(), "ok");
  server->close(0, "");
  client->close(0, "");
}

}  // namespace
}  // namespace tervin::vantel

#include "vantel/relay_tls.h"
#include "wan/network_settings.h"
#include "wan/server_trust.h"

namespace tervin::vantel {
namespace {

TEST(RelayTlsConfig, TrustRuleOrder) {
  identity::DeviceIdentity id;
  id.endpoint_key = identity::new_endpoint_key();
  const std::string builtin = wan::builtin_endpoints().relay_url;
  struct Case {
    const char* name;
    bool insecure;
    bool disabled;
    std::vector<std::string> urls;
    RelayTls::Mode mode;
  };
  std::vector<Case> cases = {
      {"insecure flag wins", true, false, {builtin}, RelayTls::Mode::InsecureAny},
      {"built-in IP relay", false, false, {builtin}, RelayTls::Mode::CustomRoots},
      {"one other relay", false, false, {builtin, "https://relay.example.net"}, RelayTls::Mode::System},
      {"relays disabled", false, true, {builtin}, RelayTls::Mode::System},
      {"no relay", false, false, {}, RelayTls::Mode::System},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    id.wan_config.allow_insecure_tls = c.insecure;
    auto s = relay_tls_client_config(std::nullopt, id, c.disabled, c.urls, quic::wan_transport_config());
    if (!wan::is_builtin_ip_server(builtin) && c.mode == RelayTls::Mode::CustomRoots) {
      GTEST_SKIP() << "the built-in relay URL of this build is not an IP server";
    }
    EXPECT_EQ(s.relay_tls.mode, c.mode);
    EXPECT_EQ(s.relay_tls.roots.size(), c.mode == RelayTls::Mode::CustomRoots ? 1u : 0u);
    EXPECT_EQ(s.secret_key.public_key(), id.endpoint_key.public_key());
    EXPECT_EQ(s.alpns, std::vector<std::string>{"tervin/1"});
    EXPECT_FALSE(s.relays);
  }
}

}  // namespace
}  // namespace tervin::vantel
