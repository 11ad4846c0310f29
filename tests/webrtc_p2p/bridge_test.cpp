// The bridge's media side: what the session offers and what the host task's
// media path writes, sheds and asks keyframes for, against a channel whose
// buffered amount and write results the test sets.
#include "webrtc_p2p/bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "webrtc_p2p/chunk.h"

namespace tervin::webrtc_p2p {
namespace {

using asio::ip::make_address;
using B = std::vector<std::uint8_t>;
constexpr std::uint64_t KiB = 1024;

// Builds a video frame of `len` bytes, which must be at least 7: the key flag sits in byte 1 and
// the window id, high byte first, in bytes 3 to 6. Window 4 becomes 0, 0, 0, 4; the rest stays
// filler.
MediaFrame video(bool key, std::uint32_t window, std::size_t len = 100) {
  B f(len, 0x44);
  f[0] = 1;
  f[1] = key ? 1 : 0;
  for (int i = 0; i < 4; ++i) f[3 + i] = static_cast<std::uint8_t>(window >> (24 - 8 * i));
  return std::make_shared<const B>(std::move(f));
}
MediaFrame audio(bool priority) { return std::make_shared<const B>(B{2, static_cast<std::uint8_t>(priority ? 2 : 0), 1}); }

// `buffered` moves only when a test sets it, not with writes, so each shedding decision depends on
// a known amount.
struct FakeChannel final : MediaChannel {
  std::uint64_t buffered = 0;
  int refuse_at = -1;  // index of the first write refused
  std::vector<B> written;
  int writes = 0;
  bool open() override { return true; }
  std::uint64_t buffered_amount() override { return buffered; }
  bool write(std::span<const std::uint8_t> c) override {
    // Refused writes are counted too, so exactly one attempt fails and later ones would succeed
    // again. The default of -1 matches no attempt.
    if (writes++ == refuse_at) return false;
    written.emplace_back(c.begin(), c.end());
    return true;
  }
};

// Keeps both ends of each channel, so tests can read what the bridge queued or asked for. The
// channels are declared before `bridge` because its initializer uses them.
struct Rig {
  std::pair<async::Sender<WebRtcCommand>, async::Receiver<WebRtcCommand>> cmd =
      async::make_channel<WebRtcCommand>(kCommandCapacity);
  std::pair<async::Sender<ControlEnvelope>, async::Receiver<ControlEnvelope>> incoming =
      async::make_channel<ControlEnvelope>(16);
  WebRtcBridge bridge{cmd.first, incoming.first.downgrade()};
  FakeChannel ch;
  std::uint32_t counter = 1;

  // A null `peer_ip` leaves the peer address unset, which stands for the unknown path.
  explicit Rig(const char* peer_ip) {
    bridge.media_open = true;
    if (peer_ip) bridge.peer_addr = asio::ip::udp::endpoint(make_address(peer_ip), 5000);
  }
  void send(std::uint8_t kind, const MediaFrame& f) { send_media(ch, bridge, kind, f, counter); }
  // Drains the channel, so each call returns just the requests made since the one before.
  std::vector<std::uint32_t> requests() {
    std::vector<std::uint32_t> out;
    while (auto e = incoming.second.try_recv()) out.push_back(e->request_keyframe().window_id());
    return out;
  }
  // The host task and the session share this map, so it is read under its mutex.
  bool awaiting(std::uint32_t w) {
    std::lock_guard lk(bridge.awaiting_keyframe.mu);
    return bridge.awaiting_keyframe.at.count(w) != 0;
  }
};

TEST(WebRtcMediaPath, ShedsByBufferedAmountAndPathAndAsksForKeyframes) {
  struct Case {
    const char* name;
    const char* peer;
    std::uint64_t buffered;
  };
  // The shed point: 1 MiB on a private or unknown path, 256 KiB on a public one.
  for (const Case& c : {Case{"private, 1.5 MiB", "192.168.1.5", 1536 * KiB}, Case{"public, 256 KiB + 1", "203.0.113.7", 256 * KiB + 1}}) {
    SCOPED_TRACE(c.name);
    Rig r(c.peer);
    r.ch.buffered = c.buffered;
    r.send(1, video(true, 4));
    ASSERT_EQ(r.ch.written.size(), 1u) << "a keyframe goes through";
    r.send(1, video(false, 4));
    r.send(1, video(false, 4));
    EXPECT_EQ(r.ch.written.size(), 1u) << "delta frames are shed";
    EXPECT_TRUE(r.awaiting(4));
    EXPECT_EQ(r.requests(), (std::vector<std::uint32_t>{4})) << "one request per 350 ms";
    r.send(2, audio(false));
    EXPECT_EQ(r.ch.written.size(), 1u) << "ordinary audio is shed";
    r.send(2, audio(true));
    EXPECT_EQ(r.ch.written.size(), 2u) << "priority audio is not";
    // Private: 1536 - 512 KiB less one byte is just under 1 MiB. Public: 256 KiB + 1 - 1 is
    // exactly 256 KiB, so an amount equal to the shed point still passes.
    r.ch.buffered = c.buffered - 1 - (c.buffered > 1024 * KiB ? 512 * KiB : 0);
    // Window 4 is still marked as waiting here, yet the delta is written: this path sheds by
    // buffered amount, while holding back a waiting window's deltas is done when media is offered.
    r.send(1, video(false, 4));
    EXPECT_EQ(r.ch.written.size(), 3u) << "below the shed point the delta goes";
    r.send(1, video(true, 4));
    EXPECT_FALSE(r.awaiting(4));
    // Chunk headers: kind, then the media counter as message id.
    EXPECT_EQ(r.ch.written[0][0], 1);
    EXPECT_EQ(r.ch.written[1][0], 2);
    // The keyframe took id 1, the priority audio 2 and this delta 3, so shed frames use up no
    // number.
    EXPECT_EQ(read_data_channel_chunk(r.ch.written[2])->message_id, 3u);
  }
}

TEST(WebRtcMediaPath, RefusedChunkStopsTheFrameAndTheWindowWaits) {
  Rig r(nullptr);
  // 40000 bytes split into 15000, 15000 and 10000. The fake would accept the third write, so one
  // written chunk proves that sending stopped at the refusal.
  r.ch.refuse_at = 1;
  r.send(1, video(false, 9, 40000));  // three chunks; the second is refused
  EXPECT_EQ(r.ch.written.size(), 1u) << "later chunks are not written";
  EXPECT_TRUE(r.awaiting(9));
  EXPECT_EQ(r.requests(), (std::vector<std::uint32_t>{9}));
}

TEST(WebRtcMediaOffer, FullQueueDropsDeltasUntilAKeyframeAndThrottlesRequests) {
  Rig r(nullptr);
  // The return value tells the caller who owns the frame: false means send it by another way, true
  // means the bridge has dealt with it, even by dropping it.
  r.bridge.media_open = false;
  EXPECT_FALSE(offer_webrtc_media(r.bridge, 1, video(false, 3))) << "media channel closed: the caller sends it";
  r.bridge.media_open = true;
  // Nothing receives from the command queue, so these frames fill it to the last slot.
  for (std::size_t i = 0; i < kCommandCapacity; ++i) ASSERT_TRUE(offer_webrtc_media(r.bridge, 2, audio(false)));
  EXPECT_TRUE(offer_webrtc_media(r.bridge, 1, video(false, 3))) << "lost, but never sent another way";
  EXPECT_TRUE(r.awaiting(3));
  EXPECT_TRUE(offer_webrtc_media(r.bridge, 1, video(false, 3)));
  EXPECT_EQ(r.requests(), (std::vector<std::uint32_t>{3}));
  // Emptying the queue leaves the waiting state as the sole reason for the next delta to be
  // dropped.
  while (r.cmd.second.try_recv()) {
  }
  EXPECT_TRUE(offer_webrtc_media(r.bridge, 1, video(false, 3)));
  EXPECT_EQ(r.cmd.second.size(), 0u) << "a waiting window's delta is dropped even with room";
  // Requests for a window are spaced by this gap. The single request read below also covers the
  // delta offered before the sleep, which therefore asked for nothing.
  std::this_thread::sleep_for(kKeyframeRequestGap);
  EXPECT_TRUE(offer_webrtc_media(r.bridge, 1, video(false, 3)));
  EXPECT_EQ(r.requests(), (std::vector<std::uint32_t>{3})) << "asked again after 350 ms";
  // A queued keyframe ends the wait, so the delta after it can be decoded and is queued as well.
  EXPECT_TRUE(offer_webrtc_media(r.bridge, 1, video(true, 3)));
  EXPECT_FALSE(r.awaiting(3));
  EXPECT_TRUE(offer_webrtc_media(r.bridge, 1, video(false, 3)));
  EXPECT_EQ(r.cmd.second.size(), 2u) << "keyframe and the next delta queued";
  // An inactive bridge turns down even priority audio, although its media channel is still marked
  // open.
  r.bridge.active = false;
  EXPECT_FALSE(offer_webrtc_media(r.bridge, 2, audio(true)));
}

}  // namespace
}  // namespace tervin::webrtc_p2p
