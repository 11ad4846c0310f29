/*
 * Sends files from the client session to the host and judges each transfer by the host's FileDrop
 * messages and by what lies under its inbox directory. A transfer is reported as started, possibly
 * as progressing, and finally as complete or failed; the helpers read the control channel up to
 * that final state. Messages read for one transfer are gone for the next, so the order of these
 * reads matters. File contents follow from a size and a seed, which lets the expected hash be
 * computed without the file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "transport/file_blob.h"
#include "support/bytes.h"
#include "transport_test_support.h"

using namespace tervin;
using namespace tervin::transport;
using namespace tervin::transport::testing;
namespace fs = std::filesystem;

namespace {

using tervin::testing::Pattern;
using tervin::testing::sha256_of_file;
using tervin::testing::sha256_of_pattern;

struct Drop {
  std::uint32_t state;
  // The bare file name in the started report, the full stored path in the complete one.
  std::string filename;
  std::uint64_t received, total;
  std::string blob_id;
};

// FileDropAction messages of one blob id until its final state.
std::vector<Drop> drops_until_end(async::Receiver<ControlEnvelope>& rx, const std::string& id,
                                  std::vector<std::string>* other_ids = nullptr) {
  // Reports for other ids are taken off the channel too and survive only in other_ids. On a
  // timeout the list ends early, so callers look at the last state instead of assuming that the
  // transfer finished.
  std::vector<Drop> out;
  for (;;) {
    auto e = recv_for(rx, 120s);
    if (!e) return out;
    if (e->payload_case() != ControlEnvelope::kFileDrop) continue;
    const auto& f = e->file_drop();
    if (f.blob_id() != id) {
      if (other_ids) other_ids->push_back(f.blob_id());
      continue;
    }
    EXPECT_EQ(e->seq(), 0u);
    out.push_back({f.state(), f.filename(), f.received_bytes(), f.total_bytes(), f.blob_id()});
    if (f.state() == kBlobComplete || f.state() == kBlobFailed) return out;
  }
}

struct BlobFixture : ::testing::Test {
  SessionPair p;
  fs::path inbox() const { return p.host_dir.path / "tervin-inbox"; }
  // The result covers the sending side only; whether the host stored the file is known from its
  // reports.
  Result<void> send(std::string id, std::string name, std::uint64_t size, std::uint64_t seed = 1) {
    return run(write_blob(p.cs().connection, 4, 0.25f, 0.75f, id, name, size, Pattern(size, seed)), 120s);
  }
  // Sends `actual` of `size` announced bytes, waits until the host has
  // started the transfer, then breaks the stream off; the host's messages
  // after the start.
  std::vector<Drop> send_broken(const std::string& id, std::string name, std::uint64_t size, std::uint64_t actual,
                                std::vector<std::string>* others = nullptr) {
    // The stream stays open after `actual` bytes, so the host keeps waiting for the rest of the
    // announced size.
    auto s = run(write_blob_open(p.cs().connection, 4, 0, 0, id, std::move(name), size, Pattern(actual, 1)), 120s);
    EXPECT_TRUE(s);
    if (!s) return {};
    std::vector<Drop> all;
    for (;;) {
      auto e = recv_for(p.host->started.control, 60s);
      if (!e) break;
      if (e->payload_case() != ControlEnvelope::kFileDrop) continue;
      if (e->file_drop().blob_id() != id) {
        if (others) others->push_back(e->file_drop().blob_id());
        continue;
      }
      all.push_back({e->file_drop().state(), e->file_drop().filename(), e->file_drop().received_bytes(),
                     e->file_drop().total_bytes(), id});
      break;
    }
    // A reset may discard data that is still under way, even the header. Without the wait above
    // the host might never learn of the transfer and would then report nothing.
    s->reset(7);
    auto rest = drops_until_end(p.host->started.control, id, others);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }
  void SetUp() override { clear_cancelled_blobs_for_test(); }
};

}  // namespace

TEST_F(BlobFixture, EmptyFile) {
  ASSERT_TRUE(send("id0", "empty.txt", 0));
  auto d = drops_until_end(p.host->started.control, "id0");
  // No progress report comes for zero bytes, just the start and the end.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].state, kBlobStarted);
  EXPECT_EQ(d[0].filename, "empty.txt");
  EXPECT_EQ(d[0].received, 0u);
  EXPECT_EQ(d[1].state, kBlobComplete);
  EXPECT_EQ(fs::path(d[1].filename), inbox() / "id0" / "empty.txt");
  EXPECT_EQ(fs::file_size(inbox() / "id0" / "empty.txt"), 0u);
}

TEST_F(BlobFixture, HundredMebibytesArriveWholeWithProgressInOrder) {
  const std::uint64_t size = 100ull << 20;
  ASSERT_TRUE(send("big-1", "big.bin", size, 77));
  auto d = drops_until_end(p.host->started.control, "big-1");
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d.front().state, kBlobStarted);
  EXPECT_EQ(d.back().state, kBlobComplete);
  EXPECT_EQ(d.back().received, size);
  std::uint64_t last = 0;
  // Leaves out the first and last report. Progress never shows the full size; that count is
  // reserved for the complete report.
  for (std::size_t i = 1; i + 1 < d.size(); ++i) {
    EXPECT_EQ(d[i].state, kBlobProgress);
    EXPECT_GE(d[i].received, last);
    EXPECT_LT(d[i].received, size);
    EXPECT_EQ(d[i].total, size);
    last = d[i].received;
  }
  const fs::path stored = inbox() / "big-1" / "big.bin";
  EXPECT_EQ(sha256_of_file(stored), sha256_of_pattern(size, 77));
  for (const auto& e : fs::directory_iterator(inbox() / "big-1"))
    EXPECT_EQ(e.path().filename(), "big.bin") << "no part file is left";
}

TEST_F(BlobFixture, HostileNamesStayInsideTheInbox) {
  struct Case {
    std::string id, name, stored;
  } cases[] = {
      {"h1", "../../escape.txt", "escape.txt"},
      {"h2", "/etc/passwd", "passwd"},
      {"h3", "..\\..\\win.ini", "win.ini"},
      {"h4", "..", "file.bin"},
      {"h5", "CON", "_CON"},
      {"../../h6", "a.txt", "a.txt"},
      {"", "b.txt", "b.txt"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(send(c.id, c.name, 10));
    // Reports carry the id as it was sent, while the directory uses the cleaned one: "../../h6" is
    // looked up under that text but stored in h6.
    auto d = drops_until_end(p.host->started.control, c.id);
    ASSERT_FALSE(d.empty()) << c.name;
    ASSERT_EQ(d.back().state, kBlobComplete) << c.name;
    const fs::path stored(d.back().filename);
    const fs::path dir = inbox() / blob_safe_id(c.id);
    EXPECT_EQ(stored, dir / c.stored) << c.name;
    EXPECT_TRUE(fs::exists(stored)) << c.name;
  }
  EXPECT_FALSE(fs::exists(p.host_dir.path.parent_path() / "escape.txt"));
}

TEST_F(BlobFixture, CancelStopsTheTransferAndRemovesItsFiles) {
  // The cancel list is keyed by id alone and both ends run in this process, so a cancel can
  // precede the transfer. The host still reports the start, then fails it with 0 bytes received.
  cancel_file_blob("c-early");
  (void)send("c-early", "x.bin", 1000);  // the host may stop the stream before the write ends
  auto d = drops_until_end(p.host->started.control, "c-early");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].state, kBlobStarted);
  EXPECT_EQ(d[1].state, kBlobFailed);
  EXPECT_EQ(d[1].received, 0u);
  EXPECT_FALSE(fs::exists(inbox() / "c-early"));

  // Cancel while receiving: the sender is stopped part way.
  auto sender = std::async(std::launch::async, [&] { return send("c-mid", "y.bin", 256ull << 20, 3); });
  auto first = recv_for(p.host->started.control, 60s);
  while (first && first->payload_case() != ControlEnvelope::kFileDrop) first = recv_for(p.host->started.control, 60s);
  ASSERT_TRUE(first);
  // The first report shows that the host is already receiving. The send runs on a thread of its
  // own, so the cancel falls in the middle of the 256 MiB.
  cancel_file_blob("c-mid");
  auto rest = drops_until_end(p.host->started.control, "c-mid");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().state, kBlobFailed);
  EXPECT_LT(rest.back().received, 256ull << 20);
  (void)sender.get();
  EXPECT_FALSE(fs::exists(inbox() / "c-mid"));
}

TEST_F(BlobFixture, FailedTransferKeepsAFileAnEarlierOneCompleted) {
  ASSERT_TRUE(send("keep", "a.txt", 5000, 11));
  ASSERT_EQ(drops_until_end(p.host->started.control, "keep").back().state, kBlobComplete);
  // The same id and name again, broken off by the sender after 1000 of 5000 bytes.
  auto d = send_broken("keep", "a.txt", 5000, 1000);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back().state, kBlobFailed);
  // Clean-up after a failure must spare what an earlier transfer stored, so here, unlike after a
  // cancel, the directory stays as well.
  const fs::path kept = inbox() / "keep" / "a.txt";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(sha256_of_file(kept), sha256_of_pattern(5000, 11));
  // A later successful transfer replaces it.
  ASSERT_TRUE(send("keep", "a.txt", 3000, 13));
  ASSERT_EQ(drops_until_end(p.host->started.control, "keep").back().state, kBlobComplete);
  // The new file is shorter than the old one: if it were written over the old bytes in place, 2000
  // of them would remain and change the hash.
  EXPECT_EQ(sha256_of_file(kept), sha256_of_pattern(3000, 13));
}

TEST_F(BlobFixture, ConcurrentTransfersOfOneNameNeverShareAPartFile) {
  const std::uint64_t size = 8ull << 20;
  // Both transfers share the id and name, hence the directory and final path; only the token in
  // the part file's name keeps their data apart.
  auto a = std::async(std::launch::async, [&] { return send("same", "c.bin", size, 21); });
  auto b = std::async(std::launch::async, [&] { return send("same", "c.bin", size, 22); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  int complete = 0;
  // Reports of the two transfers can interleave under the one id. Each call stops at the next
  // final state, so a list may mix both and only its last entry is checked.
  while (complete < 2) {
    auto d = drops_until_end(p.host->started.control, "same");
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(d.back().state, kBlobComplete);
    ++complete;
  }
  const std::string h = sha256_of_file(inbox() / "same" / "c.bin");
  EXPECT_TRUE(h == sha256_of_pattern(size, 21) || h == sha256_of_pattern(size, 22)) << "one whole file, not a mix";
}

TEST_F(BlobFixture, FiveHundredTwelveMebibyteLimit) {
  // Above the limit: refused before anything is reported.
  auto over = run(write_blob_open(p.cs().connection, 1, 0, 0, "over", "o.bin", kMaxBlobSize + 1, nullptr));
  // Opening succeeds even one byte above the limit, because it is the host that refuses, going by
  // the announced size. No content is needed for that.
  ASSERT_TRUE(over);
  (void)over->finish();
  // At the limit: accepted (started), then broken off by the sender.
  std::vector<std::string> others;
  // The limit itself is allowed. Only 4096 bytes are really sent, which is enough for the started
  // report.
  auto d = send_broken("at", "a.bin", kMaxBlobSize, 4096, &others);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.front().state, kBlobStarted);
  EXPECT_EQ(d.front().total, kMaxBlobSize);
  EXPECT_EQ(d.back().state, kBlobFailed);
  EXPECT_FALSE(fs::exists(inbox() / "over"));
  // Nothing about the refused blob was queued before the later one.
  ASSERT_TRUE(send("after", "z.bin", 1));
  // Both calls add to the same list, so a report about "over" is caught at either stage.
  auto z = drops_until_end(p.host->started.control, "after", &others);
  EXPECT_EQ(z.back().state, kBlobComplete);
  EXPECT_TRUE(others.empty()) << "the refused blob reported nothing";
}
