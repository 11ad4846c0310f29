/*
 * Checks the helpers behind file transfers that need no connection: reducing a sender's name and
 * blob id to single path components, building the stored paths, decoding the fixed prefix and
 * remembering cancelled ids. The cancel list is shared by the whole process, so its test clears it
 * before and after.
 */
#include "transport/file_blob.h"

#include <gtest/gtest.h>

using namespace tervin::transport;

TEST(BlobNames, StoredNameStaysAPlainFileName) {
  // Both slashes separate directories, while a colon without one is replaced. Trailing dots and
  // spaces go, and if nothing is left the name becomes file.bin. Device names are matched without
  // regard to case and extension, so nul.txt gets an underscore but console.txt does not.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"docs/a.txt", "a.txt"},
      {"../../a.txt", "a.txt"},
      {"..\\..\\windows\\a.txt", "a.txt"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"C:evil.exe", "C_evil.exe"},
      {"", "file.bin"},
      {".", "file.bin"},
      {"..", "file.bin"},
      {"docs/..", "file.bin"},
      {"docs/", "file.bin"},
      {"...", "file.bin"},
      {"name. . ", "name"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1.log", "_com1.log"},
      {"LPT9", "_LPT9"},
      {"console.txt", "console.txt"},
      {"a\nb\x01" "c", "a_b_c"},
      {"a:stream", "a_stream"},
      {"what?*<>|\".txt", "what______.txt"},
      {".hidden", ".hidden"},
      {"报告.pdf", "报告.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(blob_safe_name(c.in), c.out) << c.in;

  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "报";  // 300 bytes
  const std::string cut = blob_safe_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  // Each character takes 3 bytes, so at most 66 of them, 198 bytes, fit into 200.
  EXPECT_EQ(cut.size() % 3, 0u) << "cut on a character boundary";
}

TEST(BlobNames, SafeIdAndPaths) {
  EXPECT_EQ(blob_safe_id("a/b:c?"), "abc");
  EXPECT_EQ(blob_safe_id("../.."), "blob");
  EXPECT_EQ(blob_safe_id(std::string(70, 'x') + "yz"), std::string(64, 'x'));
  EXPECT_EQ(blob_safe_id("id_1-2"), "id_1-2");

  const auto p = blob_paths("/data", "abc", "a.txt", 42);
  EXPECT_EQ(p.dir, std::filesystem::path("/data/tervin-inbox/abc"));
  EXPECT_EQ(p.final_path, std::filesystem::path("/data/tervin-inbox/abc/a.txt"));
  EXPECT_EQ(p.part_path, std::filesystem::path("/data/tervin-inbox/abc/.a.txt.42.part"));
  EXPECT_NE(next_blob_transfer_token(), next_blob_transfer_token());
}

TEST(BlobNames, PrefixFields) {
  // Big-endian fields: 0x3F800000 is 1.0, 0xBF000000 is -0.5 and the last two bytes give 258.
  const std::uint8_t b[14] = {0, 0, 0, 9, 0x3F, 0x80, 0, 0, 0xBF, 0, 0, 0, 0x01, 0x02};
  const auto p = parse_blob_prefix(std::span<const std::uint8_t, 14>(b));
  EXPECT_EQ(p.window_id, 9u);
  EXPECT_EQ(p.x, 1.0f);
  EXPECT_EQ(p.y, -0.5f);
  EXPECT_EQ(p.id_len, 0x0102);
}

TEST(BlobNames, CancelRegistryFifo) {
  clear_cancelled_blobs_for_test();
  cancel_file_blob("");
  EXPECT_FALSE(blob_transfer_cancelled(""));
  // These 256 ids fill the list, so adding id256 pushes out the oldest, id0.
  for (int i = 0; i < 256; ++i) cancel_file_blob("id" + std::to_string(i));
  cancel_file_blob("id0");  // already listed: does not move
  cancel_file_blob("id256");
  EXPECT_FALSE(blob_transfer_cancelled("id0"));
  EXPECT_TRUE(blob_transfer_cancelled("id1"));
  EXPECT_TRUE(blob_transfer_cancelled("id256"));
  clear_cancelled_blobs_for_test();
}
