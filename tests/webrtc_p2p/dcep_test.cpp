#include "webrtc_p2p/dcep.h"

#include <gtest/gtest.h>

namespace tervin::webrtc_p2p {
namespace {

using B = std::vector<std::uint8_t>;

// DATA_CHANNEL_OPEN for "tervin-ctrl", reliable ordered, priority 256, no protocol.
const B kOpenCtrl = {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00,
                     't',  'e',  'r',  'v',  'i',  'n',  '-',  'c',  't',  'r',  'l'};

TEST(Dcep, OpenFixture) {
  const auto o = read_dcep_open(kOpenCtrl);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->label, "tervin-ctrl");
  EXPECT_EQ(o->protocol, "");
  EXPECT_EQ(o->channel_type, 0x00);
  EXPECT_EQ(o->priority, 256);
  EXPECT_EQ(encode_dcep_open(*o), kOpenCtrl);

  const DcepOpen unordered{0x81, 0, 3, "tervin-media", "x"};
  const auto back = read_dcep_open(encode_dcep_open(unordered));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "tervin-media");
  EXPECT_EQ(back->protocol, "x");
  EXPECT_EQ(back->reliability, 3u);
}

TEST(Dcep, RejectsMalformed) {
  auto with = [](std::size_t at, std::uint8_t v) {
    B b = kOpenCtrl;
    b[at] = v;
    return b;
  };
  auto sized = [](std::size_t n) {
    B b = kOpenCtrl;
    b.resize(n, 0);
    return b;
  };
  const std::vector<B> cases = {{},           {0x03},        sized(11),     sized(kOpenCtrl.size() - 1),
                                sized(kOpenCtrl.size() + 1), with(0, 0x02), with(1, 0x03),
                                with(1, 0x7F), with(9, 0xFF), with(11, 1)};
  for (const auto& c : cases) EXPECT_FALSE(read_dcep_open(c)) << c.size();
  EXPECT_TRUE(is_dcep_ack(encode_dcep_ack()));
  EXPECT_FALSE(is_dcep_ack(B{0x02, 0x00}));
  EXPECT_FALSE(is_dcep_ack(kOpenCtrl));
}

}  // namespace
}  // namespace tervin::webrtc_p2p
