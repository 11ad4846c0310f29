#include "webrtc_p2p/sctp.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>

#include <deque>
#include <thread>

#include "webrtc_p2p/dcep.h"
#include "webrtc_p2p/dtls.h"

namespace tervin::webrtc_p2p {
namespace {

using B = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Two associations whose packets cross through queues (an output callback
// must not call back into the stack), optionally through a DTLS pair.
struct Link {
  std::deque<B> to_a, to_b;
  std::unique_ptr<SctpTransport> a, b;

  void run(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      while (!to_a.empty() || !to_b.empty()) {
        while (!to_a.empty()) {
          auto p = std::move(to_a.front());
          to_a.pop_front();
          a->handle_packet(p);
        }
        while (!to_b.empty()) {
          auto p = std::move(to_b.front());
          to_b.pop_front();
          b->handle_packet(p);
        }
      }
      SctpTransport::handle_timers(Clock::now());
    }
  }
};

// The stack leaves the checksum to us: every packet must carry the CRC32c a
// peer verifies, checked here against usrsctp's own table code.
TEST(Sctp, PacketsCarryTheChecksumPeersVerify) {
  const std::string_view known = "123456789";
  EXPECT_EQ(sctp_crc32c({reinterpret_cast<const std::uint8_t*>(known.data()), known.size()}), 0xE3069283u);
  B bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 7);
  for (const std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 299, 300}) {
    EXPECT_EQ(sctp_crc32c(std::span<const std::uint8_t>(bytes).first(n)), usrsctp_crc32c(bytes.data(), n)) << n;
  }
  int checked = 0, wrong = 0;
  auto verify = [&](std::span<const std::uint8_t> p) {
    B copy(p.begin(), p.end());
    std::uint32_t stored = 0;
    std::memcpy(&stored, copy.data() + 8, 4);
    std::memset(copy.data() + 8, 0, 4);
    ++checked;
    if (stored != usrsctp_crc32c(copy.data(), copy.size())) ++wrong;
  };
  Link l;
  l.a = SctpTransport::create(5000, [&](std::span<const std::uint8_t> p) { verify(p); l.to_b.emplace_back(p.begin(), p.end()); }).value();
  l.b = SctpTransport::create(5000, [&](std::span<const std::uint8_t> p) { verify(p); l.to_a.emplace_back(p.begin(), p.end()); }).value();
  ASSERT_TRUE(l.a->connect(5000).has_value());
  ASSERT_TRUE(l.b->connect(5000).has_value());
  l.run(5);
  ASSERT_TRUE(l.a->connected());
  ASSERT_TRUE(l.b->send(0, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-ctrl", ""}), false).has_value());
  ASSERT_TRUE(l.b->send(0, kPpidBinary, B(40000, 0x33), false).has_value());
  l.run(3);
  EXPECT_GT(checked, 8);
  EXPECT_EQ(wrong, 0);
}

TEST(Sctp, AssociationCarriesDcepAndLargeMessages) {
  Link l;
  auto a = SctpTransport::create(5000, [&](std::span<const std::uint8_t> p) { l.to_b.emplace_back(p.begin(), p.end()); });
  auto b = SctpTransport::create(5000, [&](std::span<const std::uint8_t> p) { l.to_a.emplace_back(p.begin(), p.end()); });
  ASSERT_TRUE(a.has_value() && b.has_value());
  l.a = std::move(a).value();
  l.b = std::move(b).value();
  ASSERT_TRUE(l.a->connect(5000).has_value());
  ASSERT_TRUE(l.b->connect(5000).has_value());
  l.run(5);
  ASSERT_TRUE(l.a->connected());
  ASSERT_TRUE(l.b->connected());

  // The offerer opens a channel on an even stream; the answer is an ACK on it.
  ASSERT_TRUE(l.b->send(0, kPpidDcep, encode_dcep_open({0, 0, 0, "tervin-ctrl", ""}), false).has_value());
  l.run(1);
  auto open = l.a->read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->stream, 0);
  EXPECT_EQ(open->ppid, kPpidDcep);
  ASSERT_TRUE(read_dcep_open(open->data));
  EXPECT_EQ(read_dcep_open(open->data)->label, "tervin-ctrl");
  ASSERT_TRUE(l.a->send(0, kPpidDcep, encode_dcep_ack(), false).has_value());

  B chunk(15009);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 13);
  l.run(3);
  const auto idle = l.a->buffered_amount(0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.a->send(0, kPpidBinary, chunk, false).has_value());
  ASSERT_TRUE(l.a->send(0, kPpidBinaryEmpty, {}, false).has_value());
  // Nothing has crossed yet: every byte handed over is buffered, on its stream only.
  EXPECT_EQ(l.a->buffered_amount(0), idle + 20 * chunk.size());
  EXPECT_EQ(l.a->buffered_amount(2), 0u);
  l.run(3);
  // Acknowledged data leaves the ledger (a delayed SACK may need its timer).
  for (int i = 0; i < 100 && l.a->buffered_amount(0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    l.run(1);
  }
  EXPECT_EQ(l.a->buffered_amount(0), 0u);
  auto ack = l.b->read();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(is_dcep_ack(ack->data));
  for (int i = 0; i < 20; ++i) {
    auto m = l.b->read();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->ppid, kPpidBinary);
    EXPECT_EQ(m->data, chunk);
  }
  auto empty = l.b->read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ppid, kPpidBinaryEmpty);
  EXPECT_FALSE(l.b->read());
}

}  // namespace
}  // namespace tervin::webrtc_p2p
