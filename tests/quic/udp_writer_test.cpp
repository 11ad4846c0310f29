// The datagram run builder and the UDP writer, on real loopback sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "quic/udp_writer.h"

namespace tervin::quic {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

TEST(DatagramRuns, CutsSizesIntoOffloadRuns) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> counts;  // datagrams per run, in order
  };
  const std::vector<std::size_t> full64(64, 1000), over64(70, 1000), big(60, 1200);
  std::vector<std::size_t> full_then_short(64, 1000);
  full_then_short.push_back(10);
  const std::vector<Case> cases = {
      {"one", {1200}, {1}},
      {"equal", {1200, 1200, 1200}, {3}},
      {"last shorter", {1200, 1200, 700}, {3}},
      {"a shorter one ends the run", {1200, 700, 1200, 1200}, {2, 2}},
      {"a longer one starts a new run", {700, 700, 1200}, {2, 1}},
      {"segments cap", over64, {64, 6}},
      {"a full run leaves the short one alone", full_then_short, {64, 1}},
      {"bytes cap", big, {54, 6}},  // 54 * 1200 <= 65000 < 55 * 1200
      {"empty datagrams stand alone", {0, 0, 5}, {1, 1, 1}},
      {"full64", full64, {64}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> counts;
    std::size_t i = 0, bytes = 0;
    while (i < c.sizes.size()) {
      const DatagramRun r = next_run(i, c.sizes.size(), [&](std::size_t k) { return c.sizes[k]; });
      ASSERT_EQ(r.first, i) << c.name;
      EXPECT_EQ(r.segment, c.sizes[i]) << c.name;
      EXPECT_EQ(r.bytes, std::accumulate(c.sizes.begin() + static_cast<std::ptrdiff_t>(i),
                                         c.sizes.begin() + static_cast<std::ptrdiff_t>(i + r.count), std::size_t{0}))
          << c.name;
      EXPECT_LE(r.bytes, kGsoBytes) << c.name;
      counts.push_back(r.count);
      bytes += r.bytes;
      i += r.count;
    }
    EXPECT_EQ(counts, c.counts) << c.name;
    EXPECT_EQ(bytes, std::accumulate(c.sizes.begin(), c.sizes.end(), std::size_t{0})) << c.name;
  }
}

struct Received {
  udp::endpoint from;
  Bytes bytes;
};

class UdpWriterTest : public ::testing::Test {
 protected:
  udp::socket bind(const char* addr, bool v6_only = true) {
    udp::socket s(io_);
    const auto a = asio::ip::make_address(addr);
    s.open(a.is_v6() ? udp::v6() : udp::v4());
    if (a.is_v6()) s.set_option(asio::ip::v6_only(v6_only));
    s.bind({a, 0});
    ::fcntl(s.native_handle(), F_SETFL, ::fcntl(s.native_handle(), F_GETFL, 0) | O_NONBLOCK);
    return s;
  }
  // What `s` holds, one entry per datagram (no receive offload on it).
  static std::vector<Received> drain(udp::socket& s, std::size_t expect) {
    std::vector<Received> out;
    Bytes buf(70000);
    while (out.size() < expect) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      udp::endpoint from;
      std::error_code ec;
      const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) continue;
      out.push_back({from, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))});
    }
    return out;
  }
  static Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  }

  asio::io_context io_;
};

// Runs to two receivers and single datagrams between them, with and without
// offload (a socket without UDP checksums refuses it): every datagram
// arrives whole, in order, cut where the runs say.
TEST_F(UdpWriterTest, RunsArriveAsTheirDatagramsWithOrWithoutOffload) {
  for (const bool refuse_offload : {false, true}) {
    SCOPED_TRACE(refuse_offload ? "offload refused" : "offload");
    auto tx = bind("127.0.0.1");
    auto rx1 = bind("127.0.0.1");
    auto rx2 = bind("127.0.0.1");
    if (refuse_offload) {
      const int one = 1;
      ASSERT_EQ(::setsockopt(tx.native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    const Bytes run1 = pattern(3 * 1200 + 500, 1), single = pattern(300, 2), run2 = pattern(64 * 1000, 3);
    const std::vector<OutDatagram> batch = {
        {rx1.local_endpoint(), run1, 1200, 0, {}},
        {rx2.local_endpoint(), single, 0, 0, {}},
        {rx1.local_endpoint(), run2, 1000, 0, {}},
    };
    UdpWriter w;
    const UdpWritten r = w.write(tx.native_handle(), batch);
    EXPECT_EQ(r.done, batch.size());
    EXPECT_EQ(r.stop, UdpStop::None);
    EXPECT_EQ(w.offload(), !refuse_offload);

    std::vector<Bytes> want1;
    for (std::size_t off = 0; off < run1.size(); off += 1200)
      want1.emplace_back(run1.begin() + static_cast<std::ptrdiff_t>(off),
                         run1.begin() + static_cast<std::ptrdiff_t>(std::min(run1.size(), off + 1200)));
    for (std::size_t off = 0; off < run2.size(); off += 1000)
      want1.emplace_back(run2.begin() + static_cast<std::ptrdiff_t>(off),
                         run2.begin() + static_cast<std::ptrdiff_t>(off + 1000));
    const auto got1 = drain(rx1, want1.size());
    ASSERT_EQ(got1.size(), want1.size());
    for (std::size_t i = 0; i < got1.size(); ++i) {
      EXPECT_EQ(got1[i].bytes, want1[i]) << "datagram " << i;
      EXPECT_EQ(got1[i].from, tx.local_endpoint());
    }
    const auto got2 = drain(rx2, 1);
    ASSERT_EQ(got2.size(), 1u);
    EXPECT_EQ(got2[0].bytes, single);

    // Refused once, the writer goes on one by one without asking again.
    const UdpWritten again = w.write(tx.native_handle(), std::span(batch).first(1));
    EXPECT_EQ(again.done, 1u);
    EXPECT_EQ(drain(rx1, 4).size(), 4u);
  }
}

// A datagram the kernel refuses (a v6 destination on a v4 socket) is lost
// on its own; those after it still go. A closed descriptor stops the write.
TEST_F(UdpWriterTest, ARefusedDatagramIsLostAloneAndABadDescriptorStops) {
  auto tx = bind("127.0.0.1");
  auto rx = bind("127.0.0.1");
  const Bytes a = pattern(100, 4), b = pattern(200, 5);
  const std::vector<OutDatagram> batch = {
      {rx.local_endpoint(), a, 0, 0, {}},
      {udp::endpoint(asio::ip::make_address("::1"), rx.local_endpoint().port()), a, 0, 0, {}},
      {rx.local_endpoint(), b, 0, 0, {}},
  };
  UdpWriter w;
  EXPECT_EQ(w.write(tx.native_handle(), batch).done, 3u);
  const auto got = drain(rx, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, a);
  EXPECT_EQ(got[1].bytes, b);
  EXPECT_TRUE(w.offload()) << "a lost single datagram says nothing about offload";

  const int fd = ::dup(tx.native_handle());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const UdpWritten r = w.write(fd, batch);
  EXPECT_EQ(r.stop, UdpStop::Closed);
  EXPECT_EQ(r.done, 0u);
}

// A v6 socket bound to the wildcard: a v4 destination goes out v4-mapped,
// from the chosen local address; a source the kernel refuses is dropped for
// good and the datagram still goes.
TEST_F(UdpWriterTest, DualStackSocketMapsV4AndSendsFromTheChosenSource) {
  udp::socket tx(io_);
  try {
    tx = bind("::", false);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no dual-stack socket here: " << e.what();
  }
  auto rx = bind("127.0.0.1");
  const Bytes run = pattern(2 * 1100 + 3, 6), one = pattern(50, 7);
  UdpWriter w({.v6_socket = true, .choose_source = true});
  const std::vector<OutDatagram> batch = {
      {rx.local_endpoint(), run, 1100, 0, asio::ip::make_address("127.0.0.2")},
      {rx.local_endpoint(), one, 0, 0, asio::ip::make_address("127.0.0.3")},
  };
  EXPECT_EQ(w.write(tx.native_handle(), batch).done, 2u);
  auto got = drain(rx, 4);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].from.address().to_string(), "127.0.0.2") << i;
  EXPECT_EQ(got[3].from.address().to_string(), "127.0.0.3");
  EXPECT_EQ(got[3].bytes, one);

  // A v6 source on no interface of this machine: the kernel refuses it, the
  // datagram goes from the routed address, and later ones no longer ask.
  auto rx6 = bind("::1");
  const std::vector<OutDatagram> foreign = {{rx6.local_endpoint(), one, 0, 0, asio::ip::make_address("fd00::1:2:3")}};
  EXPECT_EQ(w.write(tx.native_handle(), foreign).done, 1u);
  got = drain(rx6, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, one);
  EXPECT_EQ(w.write(tx.native_handle(), std::span(batch).subspan(1)).done, 1u);
  got = drain(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from.address().to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace tervin::quic
