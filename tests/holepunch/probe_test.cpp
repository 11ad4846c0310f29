// The punch probe (layout, tag, check) and the Stage 2 port lists as tables.
// Known answers were computed outside this code: the tags with
// `openssl dgst -sha256 -mac HMAC`, the port lists with a short script.
#include "holepunch/punch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace tervin::holepunch {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

PunchKey counting_key() {
  PunchKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

Bytes unhex(const char* hex) {
  Bytes out;
  for (const char* p = hex; p[0] && p[1]; p += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

TEST(PunchProbe, MacKnownAnswers) {
  struct Case {
    PunchKey key;
    Bytes header;
    const char* mac;
  };
  PunchKey a5;
  a5.fill(0xa5);
  const Case cases[] = {
      {counting_key(), unhex("5456503101010001" "0102030405060708"),
       "5aa176f3b33db26c8b0e1fc1e5de7d37a4760f237d0db205518939d5e58f9798"},
      {a5, unhex("545650310202beef" "ffeeddccbbaa9988"), "30eb786c39197bf09634349248b991817d7e10a7ff4ee749c37b1cb5a5e99201"},
  };
  for (const auto& c : cases) {
    const auto mac = punch_probe_mac(c.key, std::span<const std::uint8_t, 16>(c.header.data(), 16));
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), unhex(c.mac));
  }
}

TEST(PunchProbe, LayoutIsBigEndianWithTheTruncatedTag) {
  const auto p = build_punch_probe(counting_key(), 1, 1, 1, 0x0102030405060708ULL);
  EXPECT_EQ(Bytes(p.begin(), p.end()),
            unhex("5456503101010001" "0102030405060708" "5aa176f3b33db26c8b0e1fc1e5de7d37"));
}

TEST(PunchProbe, CheckTable) {
  const PunchKey key = counting_key();
  PunchKey other_key = key;
  other_key[31] ^= 1;
  const std::uint64_t nonce = 0xfeedfacecafebeefULL;
  const auto valid = build_punch_probe(key, kKindProbe, 1, 513, nonce);
  auto bytes = [](const ProbeBytes& p) { return Bytes(p.begin(), p.end()); };
  auto edited = [&](auto f) {
    Bytes b = bytes(valid);
    f(b);
    return b;
  };
  const Bytes valid_bytes = bytes(valid);
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<ProbeFields> want;
  } cases[] = {
      {"valid", valid_bytes, ProbeFields{1, 1, 513}},
      {"31 bytes", Bytes(valid.begin(), valid.end() - 1), std::nullopt},
      {"33 bytes", edited([](Bytes& b) { b.push_back(0); }), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"wrong magic", edited([](Bytes& b) { b[3] = '2'; }), std::nullopt},
      {"other attempt's nonce", bytes(build_punch_probe(key, kKindProbe, 1, 513, nonce + 1)), std::nullopt},
      {"other key", bytes(build_punch_probe(other_key, kKindProbe, 1, 513, nonce)), std::nullopt},
      {"kind altered after tagging", edited([](Bytes& b) { b[4] = kKindReply; }), std::nullopt},
      {"sequence altered after tagging", edited([](Bytes& b) { b[7] ^= 1; }), std::nullopt},
      {"last tag byte flipped", edited([](Bytes& b) { b[31] ^= 0x80; }), std::nullopt},
      {"reply of stage 1", bytes(build_punch_probe(key, kKindReply, 1, 2, nonce)), ProbeFields{2, 1, 2}},
      {"unknown kind and stage", bytes(build_punch_probe(key, 7, 9, 0xffff, nonce)), ProbeFields{7, 9, 0xffff}},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_punch_probe(c.datagram, key, nonce), c.want) << c.name;
}

TEST(BirthdayPorts, GeneratorKnownListsAndShape) {
  const auto zero = birthday_port_list(384, 0);
  ASSERT_EQ(zero.size(), 384u);
  EXPECT_EQ(std::vector<std::uint16_t>(zero.begin(), zero.begin() + 4),
            (std::vector<std::uint16_t>{35827, 33390, 58768, 46733}));
  EXPECT_EQ(zero[256], 2254);
  EXPECT_EQ(zero[257], 15052);
  EXPECT_EQ(zero.back(), 17251);
  EXPECT_EQ(birthday_port_list(384, 0), zero);
  EXPECT_EQ(birthday_port_list(6, 7), (std::vector<std::uint16_t>{39504, 64367, 53955, 53666, 27361, 11958}));
  EXPECT_TRUE(birthday_port_list(0, 5).empty());

  for (std::uint64_t seed : {0ULL, 0x1122334455667788ULL, 42ULL}) {
    const auto list = birthday_port_list(384, seed);
    ASSERT_EQ(list.size(), 384u) << seed;
    EXPECT_EQ(std::set<std::uint16_t>(list.begin(), list.end()).size(), 384u) << seed;
    EXPECT_TRUE(std::all_of(list.begin(), list.begin() + 256, [](auto p) { return p >= 32768; })) << seed;
    EXPECT_TRUE(std::all_of(list.begin() + 256, list.end(), [](auto p) { return p >= 1024 && p < 32768; })) << seed;
  }
  EXPECT_NE(birthday_port_list(384, 1), birthday_port_list(384, 2));
}

TEST(BirthdayPorts, SprayListPutsCandidatesFirstWithoutRepeats) {
  const auto generated = birthday_port_list(384, 0);
  const udp::endpoint a{make_address("5.5.5.5"), 40000}, b{make_address("6.6.6.6"), generated[3]},
      c{make_address("5.5.5.5"), 40000};
  const auto list = spray_port_list({a, b, c}, 0);
  ASSERT_EQ(list.size(), 384u);
  EXPECT_EQ(list[0], 40000);
  EXPECT_EQ(list[1], generated[3]);
  EXPECT_EQ(std::set<std::uint16_t>(list.begin(), list.end()).size(), 384u);
  // Generated ports follow in their order, skipping the one already listed.
  std::vector<std::uint16_t> want = {40000, generated[3]};
  for (auto p : generated)
    if (p != generated[3] && want.size() < 384) want.push_back(p);
  EXPECT_EQ(list, want);

  EXPECT_EQ(spray_port_list({a}, 0, 1), std::vector<std::uint16_t>{40000});
  EXPECT_EQ(spray_port_list({}, 0, 5), birthday_port_list(5, 0));
}

}  // namespace
}  // namespace tervin::holepunch
