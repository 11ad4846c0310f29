// SPAKE2 of the pairing exchange: agreement with itself, with an independent
// implementation run as a separate process, and fixed vectors recorded from it.
#include "local_adb/spake2.h"

#include <gtest/gtest.h>

#include <array>

#include "local_adb/test_util.h"

namespace tervin::local_adb {
namespace {

using test::from_hex;
using test::to_hex;

std::vector<std::uint8_t> password_of(std::string_view code) {
  std::vector<std::uint8_t> pw(code.begin(), code.end());
  for (int i = 0; i < 64; ++i) pw.push_back(static_cast<std::uint8_t>(0xa0 + i));  // stands for the exporter bytes
  return pw;
}

Spake2 make(Spake2Role role) {
  return role == Spake2Role::Alice ? Spake2(role, kPairClientName, kPairServerName)
                                   : Spake2(role, kPairServerName, kPairClientName);
}

TEST(Spake2, BothRolesAgreeOnlyOnTheSamePassword) {
  struct Case {
    std::string_view alice_code, bob_code;
    bool agree;
  };
  for (const Case& c : {Case{"123456", "123456", true}, Case{"123456", "123457", false}, Case{"", "", true}}) {
    Spake2 alice(Spake2Role::Alice, kPairClientName, kPairServerName);
    Spake2 bob(Spake2Role::Bob, kPairServerName, kPairClientName);
    auto am = alice.generate_msg(password_of(c.alice_code));
    auto bm = bob.generate_msg(password_of(c.bob_code));
    ASSERT_TRUE(am && bm);
    auto ak = alice.process_msg(*bm);
    auto bk = bob.process_msg(*am);
    ASSERT_TRUE(ak && bk);
    EXPECT_EQ(*ak == *bk, c.agree) << c.alice_code << " / " << c.bob_code;
  }
}

TEST(Spake2, RefusesMisuseAndBadPoints) {
  Spake2 a(Spake2Role::Alice, kPairClientName, kPairServerName);
  std::array<std::uint8_t, 32> msg{};
  EXPECT_FALSE(a.process_msg(msg)) << "before generate_msg";
  ASSERT_TRUE(a.generate_msg(password_of("1")));
  EXPECT_FALSE(a.generate_msg(password_of("1"))) << "twice";
  // Not on the curve (y = 2 has no x); identity; wrong length.
  std::array<std::uint8_t, 32> off{2};
  EXPECT_FALSE(a.process_msg(off));
  Spake2 b(Spake2Role::Bob, kPairServerName, kPairClientName);
  ASSERT_TRUE(b.generate_msg(password_of("1")));
  std::array<std::uint8_t, 31> short_msg{};
  EXPECT_FALSE(b.process_msg(short_msg));
}

// Recorded from the independent peer: it played the other role with its own
// randomness; `key` is the key it derived. Ours must give the same message
// from the same random bytes and the same key from its message.
struct Vector {
  Spake2Role ours;
  std::string_view our_code, peer_code;
  std::string_view random, our_msg, peer_msg, peer_key;
};

#include "local_adb/spake2_vectors.inc"

TEST(Spake2, FixedVectorsFromTheIndependentPeer) {
  for (const Vector& v : kVectors) {
    Spake2 s = make(v.ours);
    const auto random = from_hex(v.random);
    ASSERT_EQ(random.size(), 64u);
    auto msg = s.generate_msg(password_of(v.our_code), std::span<const std::uint8_t, 64>(random.data(), 64));
    ASSERT_TRUE(msg);
    EXPECT_EQ(to_hex(*msg), v.our_msg);
    auto key = s.process_msg(from_hex(v.peer_msg));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(*key) == v.peer_key, v.our_code == v.peer_code) << v.our_code << " / " << v.peer_code;
  }
}

#ifdef TERVIN_SPAKE2_PEER
TEST(Spake2, AgreesWithTheIndependentPeerInBothRoles) {
  struct Case {
    Spake2Role ours;
    std::string_view our_code, peer_code;
  };
  for (const Case& c : {Case{Spake2Role::Alice, "123456", "123456"}, Case{Spake2Role::Bob, "123456", "123456"},
                        Case{Spake2Role::Alice, "123456", "654321"}, Case{Spake2Role::Bob, "000000", "123456"}}) {
    const bool same = c.our_code == c.peer_code;
    test::Child peer({TERVIN_SPAKE2_PEER, c.ours == Spake2Role::Alice ? "bob" : "alice",
                      to_hex(password_of(c.peer_code))});
    const std::string peer_msg = peer.read_line();
    ASSERT_EQ(peer_msg.size(), 64u);
    Spake2 s = make(c.ours);
    std::array<std::uint8_t, 64> random;
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto msg = s.generate_msg(password_of(c.our_code), random);
    ASSERT_TRUE(msg);
    peer.write_line(to_hex(*msg));
    const std::string peer_key = peer.read_line();
    auto key = s.process_msg(from_hex(peer_msg));
    ASSERT_TRUE(key);
    ASSERT_EQ(peer_key.size(), 128u) << peer_key;
    EXPECT_EQ(to_hex(*key) == peer_key, same) << "ours " << (c.ours == Spake2Role::Alice ? "alice" : "bob");
  }
}
#endif

}  // namespace
}  // namespace tervin::local_adb
