/*
 * Checks how messages are cut into data channel chunks and joined again. Expected headers are
 * built by hand here, so the splitter is compared with an independent layout, and a round trip
 * then ties splitter and reassembly together. The reassembly rules run as a table of cases, each
 * feeding raw chunks in order into one fresh table and checking every result and the number of
 * entries left. Time is passed in as a value, so the pruning cases need no sleeping.
 */
#include "webrtc_p2p/chunk.h"

#include <gtest/gtest.h>

#include <string>

// g++ 12 at -O3 reports a false array-bounds and stringop-overread errors when a 9-byte header grows.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace tervin::webrtc_p2p {
namespace {

// Nine bytes, with numbers high byte first: kind 2, id 0xA1B2C3D4, index 1 of 2 gives 02 A1 B2 C3
// D4 00 01 00 02.
Bytes header(std::uint8_t kind, std::uint32_t id, std::uint16_t index, std::uint16_t count) {
  return {kind,
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count)};
}

// Index and count are not checked, so the cases can also build chunks that reassembly must reject.
Bytes chunk(std::uint8_t kind, std::uint32_t id, std::uint16_t index, std::uint16_t count, const Bytes& payload) {
  Bytes out = header(kind, id, index, count);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

TEST(ChunkSplit, SizesCountsAndHeaders) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunk_sizes;  // on the wire, header included
    std::uint16_t count;
  };
  // A chunk carries up to 15000 payload bytes after its 9-byte header. Hence 15001 leaves one byte
  // for a second chunk, 45000 fills three with no empty one after them, and an empty payload still
  // gives one chunk of header alone.
  const Case cases[] = {
      {0, {9}, 1},
      {1, {10}, 1},
      {15000, {15009}, 1},
      {15001, {15009, 10}, 2},
      {45000, {15009, 15009, 15009}, 3},
  };
  for (const auto& c : cases) {
    Bytes payload(c.length);
    // The pattern repeats every 256 bytes and 15000 is no multiple of that, so neighbouring chunks
    // start with different bytes and a swap would show in the joined payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const auto chunks = chunk_for_data_channel(2, 0xA1B2C3D4, payload);
    ASSERT_EQ(chunks.size(), c.chunk_sizes.size()) << c.length;
    Bytes joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), c.chunk_sizes[i]) << c.length;
      const Bytes want = header(2, 0xA1B2C3D4, static_cast<std::uint16_t>(i), c.count);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), chunks[i].begin())) << c.length << " chunk " << i;
      joined.insert(joined.end(), chunks[i].begin() + 9, chunks[i].end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(ChunkSplit, RoundTripsThroughReassembly) {
  // A million bytes make 67 chunks. They travel as kind 1, since audio of that size would go over
  // its 256 KiB cap.
  for (std::size_t length : {std::size_t{0}, std::size_t{15001}, std::size_t{1'000'000}}) {
    Bytes payload(length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    ChunkReassembly table;
    std::optional<ReassembledMessage> got;
    auto chunks = chunk_for_data_channel(1, 9, payload);
    // Index 0 now arrives last, so the payload comes out right only if chunks are joined by index
    // and not by arrival.
    std::reverse(chunks.begin(), chunks.end());
    for (const auto& c : chunks) {
      // No result may appear before the last chunk has been fed.
      ASSERT_FALSE(got) << length;
      got = reassemble_data_channel_chunk(table, c, Clock::time_point{});
    }
    ASSERT_TRUE(got) << length;
    EXPECT_EQ(got->kind, 1);
    EXPECT_EQ(got->payload, payload);
    EXPECT_TRUE(table.empty());
  }
}

struct Feed {
  Bytes message;
  int age_ms = 0;  // since the start of the case
  // Empty when the chunk yields no message, whether it was stored or dropped; `table_after` tells
  // the two apart.
  std::optional<ReassembledMessage> want;
};

// All feeds of a case go into the same table, so later ones see the entries that earlier ones
// left.
struct ReassemblyCase {
  std::string name;
  std::vector<Feed> feeds;
  std::size_t table_after;
};

ReassembledMessage done(std::uint8_t kind, Bytes payload) { return {kind, std::move(payload)}; }

// `n` two-chunk messages of which only index 0 arrives, ids from `first_id`.
std::vector<Feed> partials(std::uint32_t first_id, int n, int age_ms) {
  std::vector<Feed> out;
  // The second chunk never comes, so each message leaves one entry in the table, dated `age_ms`.
  for (int i = 0; i < n; ++i) out.push_back({chunk(0, first_id + i, 0, 2, text("a")), age_ms, {}});
  return out;
}

std::vector<Feed> concat(std::vector<Feed> a, const std::vector<Feed>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In the mismatch case the count of 2 removes the entry that was begun with 3. Indexes 1 and 2
// then open a new one that still lacks index 0, so one entry remains. In the duplicate case the
// first payload wins: "a" stays and "x" is ignored.
std::vector<ReassemblyCase> reassembly_cases() {
  // Two halves of 131072 bytes make exactly 262144, the 256 KiB cap, so a single byte more crosses
  // it. The large half does the same for 16 MiB.
  const Bytes half_audio = filled(131072, 0x11);
  const Bytes half_large = filled(8u * 1024 * 1024, 0x22);
  std::vector<Feed> audio_over;
  // 17 chunks hold 255000 bytes and fit under 262144; the 18th brings 270000. The message is
  // discarded just as it would have been complete, so no feed expects a result.
  for (std::uint16_t i = 0; i < 18; ++i) audio_over.push_back({chunk(2, 4, i, 18, filled(15000, 3)), 0, {}});
  return {
      {"empty single chunk returns at once", {{chunk(0, 7, 0, 1, {}), 0, done(0, {})}}, 0},
      {"single chunk bypasses the table", {{chunk(0, 7, 0, 2, text("a")), 0, {}}, {chunk(0, 8, 0, 1, text("z")), 0, done(0, text("z"))}}, 1},
      {"out of order joins in index order",
       {{chunk(0, 1, 2, 3, text("c")), 0, {}}, {chunk(0, 1, 0, 3, text("a")), 0, {}},
        {chunk(0, 1, 1, 3, text("b")), 0, done(0, text("abc"))}},
       0},
      {"duplicate counts once",
       {{chunk(1, 1, 0, 2, text("a")), 0, {}}, {chunk(1, 1, 0, 2, text("x")), 0, {}},
        {chunk(1, 1, 1, 2, text("b")), 0, done(1, text("ab"))}},
       0},
      {"same id, different kinds, joined apart",
       {{chunk(0, 5, 0, 2, text("a")), 0, {}}, {chunk(1, 5, 0, 2, text("b")), 0, {}},
        {chunk(1, 5, 1, 2, text("B")), 0, done(1, text("bB"))}, {chunk(0, 5, 1, 2, text("A")), 0, done(0, text("aA"))}},
       0},
      {"count mismatch discards the entry and the chunk",
       {{chunk(0, 1, 0, 3, text("a")), 0, {}}, {chunk(0, 1, 1, 2, text("b")), 0, {}},
        {chunk(0, 1, 1, 3, text("b")), 0, {}}, {chunk(0, 1, 2, 3, text("c")), 0, {}}},
       1},
      {"malformed headers dropped",
       {{Bytes(8, 0), 0, {}}, {header(0, 1, 0, 0), 0, {}}, {chunk(0, 1, 2, 2, text("a")), 0, {}},
        {chunk(0, 1, 65535, 65535, text("a")), 0, {}}},
       0},
      {"65535 chunks accepted, index 65534 is the last",
       {{chunk(0, 1, 65534, 65535, text("a")), 0, {}}, {chunk(0, 1, 65535, 65535, text("a")), 0, {}}},
       1},
      {"audio exactly at 256 KiB completes",
       {{chunk(2, 1, 0, 2, half_audio), 0, {}}, {chunk(2, 1, 1, 2, half_audio), 0, done(2, filled(262144, 0x11))}},
       0},
      {"audio crossing 256 KiB discarded",
       {{chunk(2, 1, 0, 2, half_audio), 0, {}}, {chunk(2, 1, 1, 2, filled(131073, 0x11)), 0, {}}},
       0},
      {"audio of 18 full chunks discarded at the 18th", audio_over, 0},
      {"unknown kind has the small cap",
       {{chunk(9, 1, 0, 2, half_audio), 0, {}}, {chunk(9, 1, 1, 2, filled(131073, 0)), 0, {}}},
       0},
      {"control exactly at 16 MiB completes",
       {{chunk(0, 1, 0, 2, half_large), 0, {}}, {chunk(0, 1, 1, 2, half_large), 0, done(0, filled(16u * 1024 * 1024, 0x22))}},
       0},
      {"video crossing 16 MiB discarded",
       {{chunk(1, 1, 0, 2, half_large), 0, {}}, {chunk(1, 1, 1, 2, filled(8u * 1024 * 1024 + 1, 0)), 0, {}}},
       0},
      // 64 entries is not "more than 64": nothing is pruned however old.
      {"64 old entries are kept", concat(partials(100, 64, 0), {{chunk(0, 100, 1, 2, text("b")), 60000, done(0, text("ab"))}}), 63},
      // 66 entries: the 65 from t=0 are 8 s old and go, including id 100, which starts afresh.
      {"past 64 entries, 8 s old ones are pruned",
       concat(partials(100, 65, 0), {{chunk(0, 999, 0, 2, text("n")), 7999, {}}, {chunk(0, 100, 1, 2, text("b")), 8000, {}}}),
       2},
      // Age counts in whole seconds: 7.999 s is 7.
      {"7.999 s is not 8 s",
       concat(partials(100, 65, 0), {{chunk(0, 100, 1, 2, text("b")), 7999, done(0, text("ab"))}}), 64},
      {"single chunk never prunes",
       concat(partials(100, 65, 0), {{chunk(0, 1, 0, 1, text("s")), 20000, done(0, text("s"))}}), 65},
  };
}

TEST(ChunkReassemblyTable, Cases) {
  for (const auto& c : reassembly_cases()) {
    SCOPED_TRACE(c.name);
    ChunkReassembly table;
    // A fixed start makes ages exact to the millisecond, which the 7999 and 8000 ms cases depend
    // on. One hour keeps it well away from the clock's zero.
    const Clock::time_point start{std::chrono::hours(1)};
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
      const auto& f = c.feeds[i];
      const auto got = reassemble_data_channel_chunk(table, f.message, start + std::chrono::milliseconds(f.age_ms));
      // Stops the case on a mismatch, so `want` surely holds a value when it is read below.
      ASSERT_EQ(got.has_value(), f.want.has_value()) << "feed " << i;
      if (got) {
        EXPECT_EQ(got->kind, f.want->kind) << "feed " << i;
        EXPECT_EQ(got->payload, f.want->payload) << "feed " << i;
      }
    }
    // Catches entries left behind after a message was completed or discarded, which the returned
    // values alone would not show.
    EXPECT_EQ(table.size(), c.table_after);
  }
}

}  // namespace
}  // namespace tervin::webrtc_p2p
