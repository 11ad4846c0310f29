/*
 * Feeds read_hook_input from in-memory sources, so a test can check both the bytes returned and
 * the calls made to obtain them. FakeSource counts peeks, waits and reads, and the tests compare
 * those counters for each InputKind: pipes are peeked before they are read, disk input is read
 * without a peek or a wait, and unreadable input is left untouched. The last two tests cover plain
 * string helpers, one trimming the input and one choosing between it and the JSON argument.
 */
#include "hook_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tervin::agent_hook {
namespace {

// A pipe or file that holds `data`; `late` more bytes appear only after the
// brief wait. Records what the reader asked for.
class FakeSource final : public InputSource {
 public:
  explicit FakeSource(std::string data, std::string late = {})
      : data_(std::move(data)), late_(std::move(late)) {}
  bool bytes_available() override {
    ++peeks;
    return pos_ < data_.size();
  }
  void wait_briefly() override {
    ++waits;
    // Appended on each wait, so a reader that waited twice would get the late bytes twice and fail
    // the content check too.
    data_ += late_;
  }
  long read(char* buffer, std::size_t max) override {
    ++reads;
    // Notes the size asked for, not the size delivered, so a short final piece cannot hide an
    // oversized request.
    largest_request = std::max(largest_request, max);
    if (pos_ >= data_.size()) {
      reads_past_end++;
      return 0;
    }
    const std::size_t n = std::min(max, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  int peeks = 0, waits = 0, reads = 0, reads_past_end = 0;
  std::size_t largest_request = 0;

 private:
  std::string data_, late_;
  std::size_t pos_ = 0;
};

TEST(HookInput, PipeIsReadOnlyWhileBytesAreAvailable) {
  FakeSource src("x\n ");
  EXPECT_EQ(read_hook_input(src, InputKind::pipe), "x\n ");
  EXPECT_EQ(src.waits, 0);
  // A pipe would block on this read; the reader must have stopped at the peek.
  EXPECT_EQ(src.reads_past_end, 0);
}

TEST(HookInput, EmptyPipeGetsOneBriefWaitAndNoRead) {
  FakeSource empty("");
  EXPECT_EQ(read_hook_input(empty, InputKind::pipe), "");
  EXPECT_EQ(empty.waits, 1);
  EXPECT_EQ(empty.reads, 0);

  FakeSource late("", "late");
  EXPECT_EQ(read_hook_input(late, InputKind::pipe), "late");
  EXPECT_EQ(late.waits, 1);
  EXPECT_EQ(late.reads_past_end, 0);
}

TEST(HookInput, InputIsCutAt64KiBInPiecesOf4KiB) {
  for (const InputKind kind : {InputKind::pipe, InputKind::disk}) {
    FakeSource src(std::string(70000, 'a'));
    EXPECT_EQ(read_hook_input(src, kind).size(), kMaxHookInput);
    EXPECT_EQ(src.largest_request, kHookReadPiece);
    // 65536 / 4096 = 16 pieces. A 17th call would mean that the reader asked again after reaching
    // the bound.
    EXPECT_EQ(src.reads, 16);
  }
  // The last piece is clipped so the total lands exactly on the bound.
  FakeSource odd(std::string(100, 'b') + std::string(70000, 'c'));
  struct FirstPieceSmall final : InputSource {
    FakeSource& inner;
    bool first = true;
    explicit FirstPieceSmall(FakeSource& s) : inner(s) {}
    bool bytes_available() override { return inner.bytes_available(); }
    void wait_briefly() override { inner.wait_briefly(); }
    long read(char* b, std::size_t max) override {
      // The first piece brings 100 bytes and fifteen full ones bring 61440, which leaves room for
      // 3996. An unclipped sixteenth piece would give 65636 bytes instead of 65536.
      const std::size_t n = first ? std::min<std::size_t>(max, 100) : max;
      first = false;
      return inner.read(b, n);
    }
  } src(odd);
  EXPECT_EQ(read_hook_input(src, InputKind::pipe).size(), kMaxHookInput);
}

TEST(HookInput, DiskIsReadToItsEndAndUnreadableIsNotTouched) {
  FakeSource file("contents");
  EXPECT_EQ(read_hook_input(file, InputKind::disk), "contents");
  EXPECT_EQ(file.peeks, 0);
  EXPECT_EQ(file.waits, 0);

  FakeSource console("typed");
  EXPECT_EQ(read_hook_input(console, InputKind::unreadable), "");
  // None of the counters can be negative, so a zero sum proves that each is zero.
  EXPECT_EQ(console.reads + console.peeks + console.waits, 0);
}

TEST(HookInput, FailedReadEndsTheInput) {
  struct Failing final : InputSource {
    // Bytes are reported forever, so a reader that retried after -1 would never return.
    bool bytes_available() override { return true; }
    void wait_briefly() override {}
    long read(char*, std::size_t) override { return -1; }
  } src;
  EXPECT_EQ(read_hook_input(src, InputKind::pipe), "");
}

TEST(HookInput, TrimDropsTrailingLineEndsAndSpacesOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},         {"x\n ", "x"},      {"\n\n\r\n", ""},      {"  x  ", "  x"},
      {"x\t", "x\t"},   {"x\t \n", "x\t"},  {"a\nb\r\n", "a\nb"}, {" \r \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_hook_input(c.in), c.out) << c.in;
}

TEST(HookInput, StandardInputWinsOverRawJsonArgument) {
  EXPECT_EQ(select_raw_text("x", "{\"a\":\"b\"}"), "x");
  EXPECT_EQ(select_raw_text("", "{\"a\":\"b\"}"), "{\"a\":\"b\"}");
  EXPECT_EQ(select_raw_text("", ""), "");
}

}  // namespace
}  // namespace tervin::agent_hook
