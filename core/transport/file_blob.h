// File blobs: the header of an incoming blob stream (type byte 3), the rules
// that turn the peer's blob id and file name into paths inside the inbox, and
// the process-wide registry of cancelled transfers. The stream task that
// receives a blob lives in blob_receiver.h.
//
// The received names are outside input: whatever they hold, every path built
// here stays a plain file name directly under <data_dir>/tervin-inbox/<id>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervin::transport {

inline constexpr std::uint64_t kMaxBlobSize = 536'870'912;  // 512 MiB
inline constexpr std::size_t kBlobPrefixLen = 14;

// Both ends move a blob's bytes between the stream, on its connection's
// event loop, and the file, on the shared runtime, in pieces of up to
// kBlobPieceSize with at most kBlobPiecesAhead of them in between: the loop
// never waits for the disk, and the disk works while the stream moves on.
inline constexpr std::size_t kBlobPieceSize = 256 * 1024;
inline constexpr std::size_t kBlobPiecesAhead = 8;

struct BlobPiece {
  std::unique_ptr<std::uint8_t[]> data;  // uninitialised beyond len
  std::size_t len = 0;
  static BlobPiece make(std::size_t capacity) { return {std::make_unique_for_overwrite<std::uint8_t[]>(capacity), 0}; }
};

// FileDropAction states.
inline constexpr std::uint32_t kBlobComplete = 0;
inline constexpr std::uint32_t kBlobStarted = 1;
inline constexpr std::uint32_t kBlobProgress = 2;
inline constexpr std::uint32_t kBlobFailed = 3;

struct BlobPrefix {
  std::uint32_t window_id = 0;
  float x = 0;
  float y = 0;
  std::uint16_t id_len = 0;
};

BlobPrefix parse_blob_prefix(std::span<const std::uint8_t, kBlobPrefixLen> b);

// The transfer directory's name: keep_alphanumeric(id, 64), "blob" when empty.
std::string blob_safe_id(std::string_view blob_id);

// The stored file name: the last path component ('/' and '\' both separate,
// since the sender may be a Windows machine), with characters that a file
// system would interpret (control characters, < > : " | ? *) replaced by '_',
// trailing dots and spaces removed, reserved device names (CON, NUL, COM1...)
// prefixed with '_', and cut to 200 bytes; "file.bin" when nothing usable is left.
std::string blob_safe_name(std::string_view filename);

struct BlobPaths {
  std::filesystem::path dir;
  std::filesystem::path part_path;
  std::filesystem::path final_path;
};

// inbox = <data_dir>/tervin-inbox. The part file carries a per-transfer token
// so that two transfers of the same name never share one.
BlobPaths blob_paths(const std::filesystem::path& data_dir, std::string_view safe_id, std::string_view name,
                     std::uint64_t transfer_token);

// A fresh token per transfer, unique within the process.
std::uint64_t next_blob_transfer_token();

void cancel_file_blob(std::string_view blob_id);
bool blob_transfer_cancelled(std::string_view blob_id);
// For tests: forgets every cancelled id.
void clear_cancelled_blobs_for_test();

}  // namespace tervin::transport
