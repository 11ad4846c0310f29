#include "wire/core_error.h"

#include <gtest/gtest.h>

namespace tervin {
namespace {

TEST(CoreError, DisplayIsPrefixThenCause) {
  struct Case {
    CoreError err;
    const char* text;
  };
  Case cases[] = {
      {CoreError::io("disk full"), "I/O error: disk full"},
      {CoreError::decode("x"), "protobuf decode error: x"},
      {CoreError::encode("x"), "protobuf encode error: x"},
      {CoreError::quic_connection("x"), "QUIC connection error: x"},
      {CoreError::quic_connect("x"), "QUIC connect error: x"},
      {CoreError::quic_write("x"), "QUIC write error: x"},
      {CoreError::quic_read("x"), "QUIC read error: x"},
      {CoreError::tls("keygen failed: y"), "TLS / crypto error: keygen failed: y"},
      {CoreError::mdns("x"), "mDNS discovery error: x"},
      {CoreError::protocol("control frame too large: 16777217"),
       "protocol error: control frame too large: 16777217"},
      {CoreError::message("尝试次数过多，请稍后再试"), "尝试次数过多，请稍后再试"},
      {CoreError::static_message("host_update_required"), "host_update_required"},
      {CoreError::wan("invalid ticket base64: bad"), "WAN / P2P error: invalid ticket base64: bad"},
      {CoreError::peer_closed("closed"), "peer closed before handshake: closed"},
      {CoreError::protocol(""), "protocol error: "},
      {CoreError::message(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
}

TEST(CoreError, KindNumbersAreStable) {
  EXPECT_EQ(static_cast<int>(ErrorKind::Io), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Protocol), 9);
  EXPECT_EQ(static_cast<int>(ErrorKind::PeerClosed), 13);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = CoreError::wan("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Wan);
  Result<void> fine = ok();
  EXPECT_TRUE(fine);
}

}  // namespace
}  // namespace tervin
