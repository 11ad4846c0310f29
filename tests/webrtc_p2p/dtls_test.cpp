#include "webrtc_p2p/dtls.h"

#include <gtest/gtest.h>

namespace tervin::webrtc_p2p {
namespace {

using B = std::vector<std::uint8_t>;

// The next decrypted record, copied for comparing.
std::optional<B> next_record(DtlsTransport& t) {
  const auto r = t.read_view();
  if (!r) return std::nullopt;
  return B(r->begin(), r->end());
}

struct Pairing {
  std::unique_ptr<DtlsTransport> client, server;
};

// Moves datagrams both ways until neither side has anything to send; the
// first error of each side is kept.
void pump(Pairing& p, std::optional<CoreError>& client_error, std::optional<CoreError>& server_error) {
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    DatagramList out;
    p.client->take_transmits(out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      moved = true;
      ASSERT_LE(out[i].size(), kDtlsMtu);
      if (auto r = p.server->handle_datagram(out[i]); !r.has_value() && !server_error) server_error = r.error().clone();
    }
    out.clear();
    p.server->take_transmits(out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      moved = true;
      ASSERT_LE(out[i].size(), kDtlsMtu);
      if (auto r = p.client->handle_datagram(out[i]); !r.has_value() && !client_error) client_error = r.error().clone();
    }
    if (!moved) return;
  }
}

TEST(Dtls, HandshakeChecksFingerprintsAndCarriesData) {
  const auto a = DtlsCertificate::generate();
  const auto b = DtlsCertificate::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto& ca = a.value();
  const auto& cb = b.value();
  ASSERT_EQ(ca->fingerprint_sha256().size(), 32u);
  ASSERT_NE(ca->fingerprint_sha256(), cb->fingerprint_sha256());
  B flipped = cb->fingerprint_sha256();
  flipped[31] ^= 1;

  struct Case {
    const char* name;
    ExpectedFingerprint client_expects;  // the server's certificate
    ExpectedFingerprint server_expects;  // the client's certificate
    bool client_mismatch, server_mismatch;
  };
  const Case cases[] = {
      {"both match", {"sha-256", cb->fingerprint_sha256()}, {"sha-256", ca->fingerprint_sha256()}, false, false},
      {"server's certificate is not the offered one", {"sha-256", flipped}, {"sha-256", ca->fingerprint_sha256()}, true, false},
      {"client's certificate is not the offered one", {"sha-256", cb->fingerprint_sha256()}, {"sha-256", flipped}, false, true},
      {"right digest, other algorithm", {"sha-384", cb->fingerprint_sha256()}, {"sha-256", ca->fingerprint_sha256()}, true, false},
      {"the peer's own certificate", {"sha-256", ca->fingerprint_sha256()}, {"sha-256", ca->fingerprint_sha256()}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing p;
    auto client = DtlsTransport::create(DtlsRole::Client, ca, c.client_expects);
    auto server = DtlsTransport::create(DtlsRole::Server, cb, c.server_expects);
    ASSERT_TRUE(client.has_value() && server.has_value());
    p.client = std::move(client).value();
    p.server = std::move(server).value();
    ASSERT_TRUE(p.client->start().has_value());
    std::optional<CoreError> ce, se;
    pump(p, ce, se);
    const bool ok = !c.client_mismatch && !c.server_mismatch;
    EXPECT_EQ(p.client->connected() && p.server->connected(), ok);
    if (c.client_mismatch) {
      ASSERT_TRUE(ce);
      EXPECT_EQ(ce->cause(), kDtlsFingerprintMismatch);
    }
    if (c.server_mismatch) {
      ASSERT_TRUE(se);
      EXPECT_EQ(se->cause(), kDtlsFingerprintMismatch);
    }
    if (!ok) {
      EXPECT_FALSE(p.client->write(B{1, 2, 3}).has_value() && next_record(*p.server));
      continue;
    }
    EXPECT_FALSE(ce || se);
    B big(1100);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(p.client->write(big).has_value());
    ASSERT_TRUE(p.server->write(B{9, 8, 7}).has_value());
    ASSERT_TRUE(p.client->write(B{5}).has_value());
    pump(p, ce, se);
    EXPECT_EQ(next_record(*p.server), big);
    EXPECT_EQ(next_record(*p.server), B{5});
    EXPECT_FALSE(next_record(*p.server));
    EXPECT_EQ(next_record(*p.client), (B{9, 8, 7}));
    // Garbage and replays are dropped by the record layer, not fatal.
    EXPECT_TRUE(p.server->handle_datagram(B{23, 254, 253, 0, 0, 0, 0, 0, 0, 0, 9, 0, 2, 1, 2}).has_value());
    EXPECT_FALSE(next_record(*p.server));
  }
}

}  // namespace
}  // namespace tervin::webrtc_p2p
