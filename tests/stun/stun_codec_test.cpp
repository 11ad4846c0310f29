// The STUN codec against the published sample messages (RFC 5769), round
// trips through the builder, and malformed input.
#include "wan/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"

namespace tervin::wan::stun {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

Bytes hex(std::string_view text) { return tervin::testing::from_hex(text); }

constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Bytes 8 to 19 of all three samples below, and part of the mask for XOR-encoded IPv6 addresses,
// so the builder must be given this same id to reproduce them.
const TransactionId kTxid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.1: request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY, FINGERPRINT (padding bytes are spaces, not zeros).
const Bytes kSampleRequest = hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");

// RFC 5769 2.2: IPv4 response, 192.0.2.1:32853.
const Bytes kSampleResponseV4 = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");

// RFC 5769 2.3: IPv6 response, [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes kSampleResponseV6 = hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");

// Reads the attributes first, then checks both seals. The USERNAME value is 9 bytes followed by 3
// padding spaces, so the exact comparison also shows that padding is left out of the value.
TEST(StunCodec, SampleRequestDecodesAndVerifies) {
  auto m = parse_message(kSampleRequest);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->type(), kBindingRequest);
  EXPECT_EQ(m->method(), kMethodBinding);
  EXPECT_EQ(m->message_class(), MessageClass::Request);
  EXPECT_EQ(m->transaction_id(), kTxid);
  EXPECT_EQ(m->software(), "STUN test client");
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  // The request carries ICE-CONTROLLED alone, so the opposite role must read as absent.
  EXPECT_FALSE(m->ice_controlling());
  EXPECT_FALSE(m->use_candidate());
  EXPECT_TRUE(verify_message_integrity(*m, short_term_key(kPassword)));
  // The password differs in its last character alone, which must be enough to make the HMAC fail.
  EXPECT_FALSE(verify_message_integrity(*m, short_term_key("VOkJxbRl1RmTxUk/WvJxBu")));
  EXPECT_TRUE(verify_fingerprint(*m));
}

TEST(StunCodec, SampleResponsesDecodeBothFamilies) {
  struct Case {
    const Bytes* bytes;
    udp::endpoint mapped;
  } cases[] = {
      {&kSampleResponseV4, {make_address("192.0.2.1"), 32853}},
      {&kSampleResponseV6, {make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
  };
  for (const auto& c : cases) {
    auto m = parse_message(*c.bytes);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->type(), kBindingSuccess);
    EXPECT_EQ(m->message_class(), MessageClass::Success);
    EXPECT_EQ(m->software(), "test vector");
    // In the IPv4 sample the port a147 XOR 2112 is 8055, or 32853, and the address e112a643 XOR
    // 2112a442 is c0000201, or 192.0.2.1. The IPv6 sample also needs the transaction id as mask.
    EXPECT_EQ(m->xor_mapped_address(), c.mapped);
    EXPECT_FALSE(m->mapped_address());
    EXPECT_TRUE(verify_message_integrity(*m, short_term_key(kPassword)));
    EXPECT_TRUE(verify_fingerprint(*m));
  }
}

TEST(StunCodec, BuilderReproducesSampleResponses) {
  // The samples pad SOFTWARE with a space where the builder writes a zero, and
  // the integrity and fingerprint values cover that byte; all else must match.
  const std::pair<const Bytes*, udp::endpoint> cases[] = {
      {&kSampleResponseV4, {make_address("192.0.2.1"), 32853}},
      {&kSampleResponseV6, {make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
  };
  for (const auto& [sample, ep] : cases) {
    MessageBuilder b(kBindingSuccess, kTxid);
    b.add_software("test vector").add_xor_mapped_address(ep).add_message_integrity(short_term_key(kPassword));
    b.add_fingerprint();
    const Bytes& out = b.bytes();
    ASSERT_EQ(out.size(), sample->size());
    // 20 header bytes, 4 of attribute header and the 11 of "test vector": offset 35 is the single
    // padding byte.
    const std::size_t pad = kHeaderSize + 4 + 11;
    // Offset where MESSAGE-INTEGRITY starts: it takes 4 + 20 bytes and FINGERPRINT 4 + 4. The IPv4
    // message has 80 bytes, so this is 48.
    const std::size_t sealed = out.size() - 8 - 24;  // MESSAGE-INTEGRITY and FINGERPRINT
    for (std::size_t i = 0; i < out.size(); ++i) {
      // For IPv4 this skips byte 35, the HMAC at 52 to 71 and the CRC at 76 to 79; the types and
      // lengths of both seals are still compared.
      if (i == pad || (i >= sealed + 4 && i < sealed + 24) || i >= out.size() - 4) continue;
      EXPECT_EQ(out[i], (*sample)[i]) << "byte " << i;
    }
    // The skipped HMAC and CRC are covered here instead, by verifying them over the message as
    // built.
    auto m = parse_message(out);
    ASSERT_TRUE(m);
    EXPECT_TRUE(verify_message_integrity(*m, short_term_key(kPassword)));
    EXPECT_TRUE(verify_fingerprint(*m));
  }
}

TEST(StunCodec, IceCheckRoundTrip) {
  const TransactionId id = random_transaction_id();
  MessageBuilder b(kBindingRequest, id);
  b.add_username("remote:local")
      .add_priority(0x7e7f00ff)
      .add_ice_controlling(0x0102030405060708ull)
      .add_use_candidate()
      .add_message_integrity(short_term_key("pass-word-of-22-chars!"))
      .add_fingerprint();
  // The header takes 20 bytes and the attributes, in order, 16, 8, 12, 4, 24 and 8: 92 in all.
  EXPECT_EQ(b.bytes().size() % 4, 0u);
  auto m = parse_message(b.bytes());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->transaction_id(), id);
  EXPECT_EQ(m->username(), "remote:local");
  EXPECT_EQ(m->priority(), 0x7e7f00ffu);
  EXPECT_EQ(m->ice_controlling(), 0x0102030405060708ull);
  EXPECT_TRUE(m->use_candidate());
  EXPECT_TRUE(verify_message_integrity(*m, short_term_key("pass-word-of-22-chars!")));
  EXPECT_TRUE(verify_fingerprint(*m));

  // Any flipped bit before the fingerprint breaks it; before the integrity, both.
  for (std::size_t i = 0; i < b.bytes().size(); ++i) {
    Bytes bad = b.bytes();
    bad[i] ^= 0x10;
    auto bm = parse_message(bad);
    if (!bm) continue;  // structure broken: caught earlier
    // One of the two failing is enough: a flip in the CRC value leaves the integrity intact, since
    // the HMAC stops before FINGERPRINT.
    EXPECT_FALSE(verify_fingerprint(*bm) && verify_message_integrity(*bm, short_term_key("pass-word-of-22-chars!")))
        << "byte " << i;
  }
}

TEST(StunCodec, ErrorResponseAndUnknownAttributes) {
  MessageBuilder b(kBindingError, kTxid);
  const std::uint16_t unknown[] = {0x7777};
  // The last call appends a real, empty attribute of type 0x7777; the one before merely lists that
  // number as a value.
  b.add_error_code(487, "Role Conflict").add_unknown_attributes(unknown).add(0x7777, {});
  auto m = parse_message(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_class(), MessageClass::Error);
  auto e = m->error_code();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 487);
  EXPECT_EQ(e->reason, "Role Conflict");
  const std::uint16_t known[] = {attr::kErrorCode, attr::kUnknownAttributes};
  // Types below 0x8000 are the ones a receiver must understand. The other two attributes present
  // fall in that range as well, so they have to be in `known` or they would be listed here too.
  EXPECT_EQ(m->unknown_required(known), std::vector<std::uint16_t>{0x7777});
  // An over-long reason is cut to at most 763 bytes, never inside a character.
  std::string long_reason;
  for (int i = 0; i < 400; ++i) long_reason += "\xc3\xa9";
  // Held by value, as the builder is a temporary that is gone after this statement.
  const Bytes long_error = MessageBuilder(kBindingError, kTxid).add_error_code(400, long_reason).bytes();
  auto cut = parse_message(long_error);  // views into long_error
  ASSERT_TRUE(cut);
  // The text is 400 two-byte characters, 800 bytes. A cut at 763 would split the 382nd, so 381
  // whole ones remain: 762 bytes.
  EXPECT_EQ(cut->error_code()->reason, long_reason.substr(0, 762));
  EXPECT_EQ(message_type(kMethodBinding, MessageClass::Error), kBindingError);
  EXPECT_EQ(message_type(kMethodBinding, MessageClass::Indication), kBindingIndication);
  // The two class bits sit between the method bits, at 4 and 8, so a method with high bits set
  // shows whether they are spread and gathered correctly: 0x0ABC as Success is 0x2B6C.
  EXPECT_EQ(method_of(message_type(0x0ABC, MessageClass::Success)), 0x0ABC);
  EXPECT_EQ(class_of(message_type(0x0ABC, MessageClass::Success)), MessageClass::Success);
}

TEST(StunCodec, AddressAttributesBothFormsAndFamilies) {
  const udp::endpoint eps[] = {{make_address("203.0.113.7"), 40000},
                               {make_address("2001:db8::1"), 1},
                               {make_address("::ffff:198.51.100.2"), 65535}};
  for (const auto& ep : eps) {
    const udp::endpoint want =
        ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()
            ? udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port())
            : ep;
    EXPECT_EQ(decode_address(encode_address(ep)), want);
    EXPECT_EQ(decode_xor_address(encode_xor_address(ep, kTxid), kTxid), want);
    // Guards against an XOR encoder and decoder that both skip the mask, which the round trip
    // alone would not notice.
    EXPECT_NE(encode_address(ep), encode_xor_address(ep, kTxid));
  }
  // Families other than 1 and 2, and values too short for their family, decode to nothing.
  for (const Bytes& v : {hex("00030000 01020304"), hex("000100"), hex("00020001 01020304 05060708")}) {
    // In order: family 3, a value that ends inside the port, and family 2 with 8 of its 16 address
    // bytes.
    EXPECT_FALSE(decode_address(v));
  }
}

TEST(StunCodec, MalformedMessagesAreRefusedWithTexts) {
  // A bare 20-byte header with length 0, which the edits below build on.
  Bytes ok = binding_request(kTxid);
  auto with = [&](auto edit) {
    Bytes b = ok;
    edit(b);
    return b;
  };
  // The edits that append an attribute also set b[3], the low byte of the length, to match, so
  // that the length check does not answer in place of the one under test. The truncated USERNAME,
  // for instance, adds 8 bytes and sets 8, but claims a 5-byte value where 4 are left.
  struct Case {
    Bytes bytes;
    std::string_view text;
  } cases[] = {
      {Bytes(ok.begin(), ok.begin() + 19), "STUN: shorter than the 20-byte header"},
      {with([](Bytes& b) { b[0] = 0x80; }), "STUN: not a STUN message (leading bits set)"},
      {with([](Bytes& b) { b[4] = 0; }), "STUN: wrong magic cookie"},
      {with([](Bytes& b) { b[3] = 2; b.resize(22); }), "STUN: length not a multiple of 4"},
      {with([](Bytes& b) { b.push_back(0); }), "STUN: length does not match the datagram"},
      {with([](Bytes& b) { b[3] = 8; b.insert(b.end(), {0, 6, 0, 5, 'a', 'b', 'c', 'd'}); }), "STUN: truncated attribute"},
      {with([](Bytes& b) { b[3] = 8; b.insert(b.end(), {0, 8, 0, 4, 1, 2, 3, 4}); }),
       "STUN: MESSAGE-INTEGRITY of wrong size"},
      {with([](Bytes& b) { b[3] = 12; b.insert(b.end(), {0x80, 0x28, 0, 4, 1, 2, 3, 4, 0, 6, 0, 0}); }),
       "STUN: attribute after FINGERPRINT"},
      {with([](Bytes& b) { b[3] = 8; b.insert(b.end(), {0x80, 0x28, 0, 2, 1, 2, 0, 0}); }),
       "STUN: FINGERPRINT of wrong size"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.bytes);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().display(), std::string("protocol error: ") + std::string(c.text));
  }
  // The unedited message passes, so the refusals above come from the edits.
  EXPECT_TRUE(parse_message(ok));
  EXPECT_TRUE(looks_like_stun(ok));
  // 0x40 is the lower of the two leading bits; the table above uses 0x80, the upper one.
  EXPECT_FALSE(looks_like_stun(with([](Bytes& b) { b[0] = 0x40; })));
}

TEST(StunCodec, AttributesAfterIntegrityAreIgnoredExceptFingerprint) {
  MessageBuilder b(kBindingRequest, kTxid);
  b.add_username("a:b").add_message_integrity(short_term_key("k"));
  b.add_priority(7);  // a sender may not do this; a receiver must ignore it
  // Added after PRIORITY, so its CRC covers that attribute even though the parser ignores it.
  b.add_fingerprint();
  auto m = parse_message(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->priority());
  EXPECT_TRUE(verify_fingerprint(*m));
  // The integrity was computed before PRIORITY and still verifies.
  EXPECT_TRUE(verify_message_integrity(*m, short_term_key("k")));
}

TEST(StunCodec, WalkStopsBeforeAnOverrunningAttribute) {
  // Two whole attributes, then one whose value runs past the section.
  const Bytes section = hex("00010001 ff000000 00020000 00030009 0102");
  // The third attribute claims 9 bytes where 2 remain. The walk keeps what came before it and
  // reports the rest through `complete`.
  auto w = walk_attributes(section);
  ASSERT_EQ(w.attributes.size(), 2u);
  EXPECT_FALSE(w.complete);
  // The length counts the value alone, without its 3 padding bytes.
  EXPECT_EQ(w.attributes[0].value.size(), 1u);
  // Offsets count from the start of the message, not of the section: the first attribute fills 8
  // bytes after the 20-byte header, so the second is at 28.
  EXPECT_EQ(w.attributes[1].offset, kHeaderSize + 8);
  EXPECT_TRUE(walk_attributes(hex("00010001 ff000000")).complete);
  EXPECT_EQ(crc32(hex("313233343536373839")), 0xCBF43926u);  // the CRC-32 check value of "123456789"
}

TEST(StunCodec, BuilderBoundsTheLength) {
  MessageBuilder b(kBindingRequest, kTxid);
  // More than a 16-bit length field can express (65535).
  const Bytes big(70000, 0xAB);
  b.add(attr::kSoftware, big);
  EXPECT_TRUE(b.overflowed());
  // After the overflow the builder must still hold a well-formed message.
  auto m = parse_message(b.bytes());
  ASSERT_TRUE(m) << m.error().display();
  // 0xFFFC is the largest multiple of 4 that fits the 16-bit length.
  EXPECT_LE(b.bytes().size(), kHeaderSize + 0xFFFC);
}

}  // namespace
}  // namespace tervin::wan::stun
