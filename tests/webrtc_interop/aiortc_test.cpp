// The host's WebRTC peer answering offers from outside implementations over
// loopback UDP: Debian's aiortc (older SDP style, aioice, its own SCTP) and
// headless chromium (modern SDP, trickle). Both channels open and chunked
// messages cross both ways. Each is skipped when its peer is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "webrtc_p2p/chunk.h"
#include "webrtc_p2p/peer.h"
#include "offerer_child.h"

namespace tervin::webrtc_p2p {
namespace {

using B = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::uint32_t sum_of(const B& b) {
  std::uint64_t s = 0;
  for (auto x : b) s += x;
  return static_cast<std::uint32_t>(s % 65521);
}

// Answers the fixture's offer and moves one chunked message each way on each
// channel; trickled candidates are added as they come.
void answer_and_exchange(std::vector<std::string> argv, bool legacy_offer) {
  Child py(std::move(argv));
  ASSERT_GT(py.pid, 0);
  std::vector<std::string> early;
  const auto offered = read_offer(py, early);
  ASSERT_TRUE(offered);
  const auto offer_text = *offered;
  auto offer = parse_sdp_offer(offer_text);
  ASSERT_TRUE(offer.has_value()) << offer.error().cause();
  EXPECT_EQ(offer.value().legacy_sctpmap, legacy_offer);

  asio::io_context io;
  asio::ip::udp::socket sock(io, {asio::ip::make_address("127.0.0.1"), 0});
  sock.non_blocking(true);
  const auto local = sock.local_endpoint();
  auto host = WebRtcPeer::create(offer.value()).value();
  host->add_local_socket(0, local);
  host->add_local_candidate({"1", 1, candidate_priority(CandidateType::Host, 65535), local, CandidateType::Host, {}});
  py.write_line(nlohmann::json{{"answer", host->answer_sdp()}}.dump());
  for (const auto& e : early) {
    if (auto c = parse_candidate(e)) host->add_remote_candidate(*c);
  }

  const B ctrl_msg(3000, 0x11);
  B video(40000);
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<std::uint8_t>(i * 3);
  std::map<std::uint16_t, std::string> labels;
  ChunkReassembly table;
  std::vector<std::pair<std::string, ReassembledMessage>> at_host;
  std::vector<nlohmann::json> at_fixture;
  std::set<std::string> opened_at_fixture;
  bool sent = false;
  const auto deadline = Clock::now() + std::chrono::seconds(25);
  while (Clock::now() < deadline && (at_host.size() < 2 || at_fixture.size() < 2)) {
    const auto now = Clock::now();
    while (auto t = host->poll_transmit(now)) {
      std::error_code ec;
      sock.send_to(asio::buffer(t->bytes), t->to, 0, ec);
    }
    std::array<std::uint8_t, 2048> buf{};
    asio::ip::udp::endpoint from;
    std::error_code ec;
    for (;;) {
      const auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      const std::span<const std::uint8_t> d(buf.data(), n);
      if (!host->accepts(0, from, d)) continue;
      auto r = host->handle_datagram(0, from, d, Clock::now());
      ASSERT_TRUE(r.has_value()) << r.error().cause();
    }
    ASSERT_TRUE(host->handle_timeout(Clock::now()).has_value());
    while (auto e = host->poll_event()) {
      if (auto* o = std::get_if<peer_event::ChannelOpened>(&*e)) labels[o->id] = o->label;
      if (auto* d = std::get_if<peer_event::ChannelData>(&*e)) {
        if (auto m = reassemble_data_channel_chunk(table, d->data, Clock::now())) {
          at_host.emplace_back(labels[d->id], std::move(*m));
        }
      }
    }
    if (!sent && labels.size() == 2) {
      sent = true;
      for (const auto& [id, label] : labels) {
        const bool ctrl = label == "tervin-ctrl";
        for (const auto& c : chunk_for_data_channel(ctrl ? 0 : 1, 7, ctrl ? ctrl_msg : video)) {
          ASSERT_TRUE(host->write_binary(id, c).has_value());
        }
      }
    }
    while (auto line = py.read_line(std::chrono::milliseconds(0))) {
      auto j = nlohmann::json::parse(*line);
      if (j.value("event", "") == "open") opened_at_fixture.insert(j.at("label").get<std::string>());
      if (j.value("event", "") == "message") at_fixture.push_back(j);
      if (j.contains("candidate")) {
        if (auto c = parse_candidate(j.at("candidate").get<std::string>())) host->add_remote_candidate(*c);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(opened_at_fixture, (std::set<std::string>{"tervin-ctrl", "tervin-media"}));
  ASSERT_EQ(labels.size(), 2u);
  ASSERT_EQ(at_host.size(), 2u);
  for (const auto& [label, m] : at_host) {
    if (label == "tervin-ctrl") {
      EXPECT_EQ(m.kind, 0);
      EXPECT_EQ(m.payload.size(), 1024u);
    } else {
      EXPECT_EQ(label, "tervin-media");
      EXPECT_EQ(m.kind, 1);
      EXPECT_EQ(m.payload.size(), 40000u);
    }
  }
  ASSERT_EQ(at_fixture.size(), 2u);
  for (const auto& j : at_fixture) {
    const bool ctrl = j.at("label") == "tervin-ctrl";
    EXPECT_EQ(j.at("kind").get<int>(), ctrl ? 0 : 1);
    EXPECT_EQ(j.at("len").get<std::size_t>(), ctrl ? ctrl_msg.size() : video.size());
    EXPECT_EQ(j.at("sum").get<std::uint32_t>(), sum_of(ctrl ? ctrl_msg : video));
  }
}

TEST(AiortcInterop, OfferAnsweredChannelsOpenChunksCrossBothWays) {
  if (!have_aiortc()) GTEST_SKIP() << "needs python3-aiortc (scripts/packages/webrtc.txt)";
  answer_and_exchange({kPython, TERVIN_AIORTC_OFFERER, "30"}, true);
}

// Modern SDP, trickled candidates, the browser's own ICE, DTLS and SCTP.
TEST(ChromiumInterop, OfferAnsweredChannelsOpenChunksCrossBothWays) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "needs chromium (scripts/packages/webrtc.txt)";
  answer_and_exchange({kPython, TERVIN_CHROMIUM_OFFERER}, false);
}

}  // namespace
}  // namespace tervin::webrtc_p2p
