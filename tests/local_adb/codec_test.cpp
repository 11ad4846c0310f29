// The pure codecs of the debug-bridge client: pairing packets and peer info,
// the pairing cipher, the message header and the Android public-key record.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "local_adb/adb_message.h"
#include "local_adb/android_pubkey.h"
#include "local_adb/host_key.h"
#include "local_adb/pairing_codec.h"
#include "local_adb/test_util.h"
#include "text/encoding.h"

namespace tervin::local_adb {
namespace {

using test::from_hex;
using test::to_hex;

#include "local_adb/keygen_vector.inc"

TEST(PairingCodec, HeaderTable) {
  struct Case {
    std::string_view hex;
    bool ok;
    PairingPacketType type;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"010000000020", true, PairingPacketType::Spake2Msg, 32},
      {"010100004000", true, PairingPacketType::PeerInfo, 16384},
      {"010100004001", false, {}, 0},  // one past the limit
      {"0101ffffffff", false, {}, 0},  // would be 4 GiB
      {"010000000000", false, {}, 0},  // empty payload
      {"020000000020", false, {}, 0},  // version 2
      {"010200000020", false, {}, 0},  // unknown type
      {"0100000000", false, {}, 0},    // short
  };
  for (const Case& c : cases) {
    auto h = parse_pairing_header(from_hex(c.hex));
    ASSERT_EQ(h.has_value(), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(h->type, c.type);
      EXPECT_EQ(h->payload_size, c.size);
    }
  }
  const std::vector<std::uint8_t> payload{0xaa, 0xbb};
  EXPECT_EQ(to_hex(encode_pairing_packet(PairingPacketType::PeerInfo, payload)), "010100000002aabb");
}

TEST(PairingCodec, PeerInfoRoundTripAndLimits) {
  auto enc = encode_peer_info(PeerInfoType::RsaPublicKey, "QAAA tervin@local");
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), kPeerInfoSize);
  EXPECT_EQ((*enc)[0], 0);
  EXPECT_EQ((*enc)[18], 0);
  auto dec = decode_peer_info(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->type, PeerInfoType::RsaPublicKey);
  EXPECT_EQ(dec->data, "QAAA tervin@local");

  EXPECT_TRUE(encode_peer_info(PeerInfoType::DeviceGuid, std::string(kPeerInfoDataMax, 'g')));
  EXPECT_FALSE(encode_peer_info(PeerInfoType::DeviceGuid, std::string(kPeerInfoDataMax + 1, 'g')));
  // Data filling every byte (no NUL) stops at the record's end.
  std::vector<std::uint8_t> full(kPeerInfoSize, 'x');
  full[0] = 1;
  auto d = decode_peer_info(full);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data.size(), kPeerInfoDataMax);
  full[0] = 2;
  EXPECT_FALSE(decode_peer_info(full)) << "unknown type";
  EXPECT_FALSE(decode_peer_info(std::vector<std::uint8_t>(kPeerInfoSize - 1))) << "short";
}

// Key and ciphertexts computed independently (openssl kdf HKDF, Python's
// AES-GCM) for the SPAKE2 key of 64 bytes 0x11.
TEST(PairingCodec, CipherMatchesIndependentVectors) {
  Spake2Key key;
  key.fill(0x11);
  auto sealer = PairingCipher::create(key);
  auto opener = PairingCipher::create(key);
  ASSERT_TRUE(sealer && opener);
  const std::string_view hello = "hello", world = "world!";
  auto c0 = sealer->seal(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  auto c1 = sealer->seal(std::span(reinterpret_cast<const std::uint8_t*>(world.data()), world.size()));
  ASSERT_TRUE(c0 && c1);
  EXPECT_EQ(to_hex(*c0), "5e700004e63e760a7b099d5fe869ac11b1bc000f80");
  EXPECT_EQ(to_hex(*c1), "cd3cf618945e69486a2270dba206266164d4663c1ed6");

  // Out of order (wrong counter), tampered, short: refused.
  EXPECT_FALSE(opener->open(*c1));
  auto tampered = *c0;
  tampered[0] ^= 1;
  EXPECT_FALSE(opener->open(tampered));
  EXPECT_FALSE(opener->open(std::vector<std::uint8_t>(15)));
  auto p0 = opener->open(*c0);
  ASSERT_TRUE(p0);
  EXPECT_EQ(std::string(p0->begin(), p0->end()), "hello");
  Spake2Key other;
  other.fill(0x12);
  auto wrong = PairingCipher::create(other);
  EXPECT_FALSE(wrong->open(*c0)) << "another key";
}

TEST(AdbMessage, EncodeAndHeaderTable) {
  auto m = encode_adb_message(kCmdCnxn, kAdbVersion, kAdbMaxPayload, "host::");
  EXPECT_EQ(to_hex(m), "434e584e" "01000001" "00001000" "06000000" "32020000" "bcb1a7b1" "686f73743a3a");

  struct Case {
    std::string_view hex;
    bool ok;
  };
  const Case cases[] = {
      {"434e584e010000010000100006000000000000000bcb1a7b1", false},   // short (odd)
      {"434e584e0100000100001000060000000000000bcb1a7b1", false},     // 23 bytes
      {"434e584e01000001000010000600000000000000bcb1a7b2", false},    // magic off by one
      {"4f4b4159010000000200000000001000000000000b0b4bea6", false},   // 25 bytes
      {"4f4b415901000000020000000000100000000000b0b4bea6", true},     // exactly 1 MiB
      {"4f4b415901000000020000000100100000000000b0b4bea6", false},    // 1 MiB + 1
      {"4f4b4159010000000200000000000000ffffffffb0b4bea6", true},     // checksum ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_adb_header(from_hex(c.hex), kAdbMaxPayload).has_value(), c.ok) << c.hex;
  }
  auto h = parse_adb_header(std::span(m.data(), kAdbHeaderSize), kAdbMaxPayload);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->command, kCmdCnxn);
  EXPECT_EQ(h->arg1, kAdbMaxPayload);
  EXPECT_EQ(h->data_length, 6u);
  EXPECT_EQ(adb_command_name(kCmdWrte), "WRTE");
  EXPECT_EQ(adb_command_name(1), "0x00000001");
}

TEST(AndroidPubkey, FixedVectorFromKeygen) {
  auto rec = encode_android_pubkey(from_hex(kKeygenModulusHex), 65537);
  ASSERT_TRUE(rec);
  EXPECT_EQ(text::base64_encode(std::string_view(reinterpret_cast<const char*>(rec->data()), rec->size())),
            kKeygenPubkeyBase64);
  EXPECT_FALSE(encode_android_pubkey(from_hex(kKeygenModulusHex.substr(2)), 65537)) << "255 bytes";
  auto even = from_hex(kKeygenModulusHex);
  even.back() &= 0xfe;
  EXPECT_FALSE(encode_android_pubkey(even, 65537)) << "even modulus";
}

// A fresh key made by `adb keygen`: our text for its private key equals the
// public-key file it wrote, apart from the name.
TEST(AndroidPubkey, MatchesAdbKeygen) {
  if (std::system("command -v adb >/dev/null 2>&1") != 0) GTEST_SKIP() << "adb not installed";
  test::ConfigDir dir;
  const auto key_path = dir.path() / "adbkey";
  const std::string cmd = "HOME=" + dir.path().string() + " adb keygen " + key_path.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FILE* f = std::fopen(key_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(raw, nullptr);
  std::shared_ptr<EVP_PKEY> key(raw, &EVP_PKEY_free);
  auto ours = android_public_key_text(key.get(), "tervin@local");
  ASSERT_TRUE(ours);
  std::ifstream pub(key_path.string() + ".pub");
  std::string theirs((std::istreambuf_iterator<char>(pub)), {});
  const auto space = theirs.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(ours->substr(0, ours->find(' ')), theirs.substr(0, space));
  EXPECT_EQ(ours->substr(ours->find(' ')), " tervin@local");
}

}  // namespace
}  // namespace tervin::local_adb
