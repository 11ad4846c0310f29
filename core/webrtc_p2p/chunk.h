// Data-channel chunking: every control envelope and media frame on the
// WebRTC path travels as binary data-channel messages of a 9-byte header
// (kind u8, message id u32, chunk index u16, chunk count u16, big-endian)
// and at most 15000 payload bytes. The receiver joins chunks in a table it
// owns alone. Pure: `now` is passed in, nothing is logged, every malformed or
// oversized input is dropped silently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tervin::webrtc_p2p {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint8_t kChunkKindControl = 0;
inline constexpr std::uint8_t kChunkKindVideo = 1;
inline constexpr std::uint8_t kChunkKindAudio = 2;

inline constexpr std::size_t kChunkHeaderLen = 9;
inline constexpr std::size_t kChunkPayloadMax = 15000;
inline constexpr std::size_t kChunkCountMax = 65535;
inline constexpr std::uint64_t kReassemblyCapLarge = 16u * 1024 * 1024;  // kinds 0 and 1
inline constexpr std::uint64_t kReassemblyCapSmall = 256u * 1024;        // every other kind
inline constexpr std::size_t kReassemblyPruneAbove = 64;
inline constexpr std::chrono::seconds kReassemblyMaxAge{8};

// One chunk as read from a data-channel message; `payload` views the input.
struct DataChannelChunk {
  std::uint8_t kind = 0;
  std::uint32_t message_id = 0;
  std::uint16_t chunk_index = 0;
  std::uint16_t chunk_count = 0;
  std::span<const std::uint8_t> payload;
};

// Nothing when shorter than the header; no other check.
std::optional<DataChannelChunk> read_data_channel_chunk(std::span<const std::uint8_t> message) noexcept;

std::uint64_t reassembly_cap(std::uint8_t kind) noexcept;

// The chunks of one message in index order, each ready to be written as one
// binary data-channel message. An empty payload gives one bare header; bytes
// beyond 65535 chunks are not sent.
std::vector<Bytes> chunk_for_data_channel(std::uint8_t kind, std::uint32_t message_id,
                                          std::span<const std::uint8_t> payload);

struct PartialMessage {
  std::vector<std::optional<Bytes>> slots;
  Clock::time_point created{};
  std::uint64_t total = 0;
  std::uint16_t expected = 0;
  std::uint16_t received = 0;
};

struct ChunkKey {
  std::uint8_t kind = 0;
  std::uint32_t message_id = 0;
  bool operator==(const ChunkKey&) const = default;
};
struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.kind} << 32) | k.message_id);
  }
};
// Partial messages held at once, payload and slot bookkeeping together, stay
// under kReassemblyHeldMax: three whole messages of the largest kind. A
// sender interleaves no messages on one channel, so no real peer comes near;
// without it a peer could pin up to 16 MiB per message id until the next
// prune.
inline constexpr std::uint64_t kReassemblyHeldMax = 3 * kReassemblyCapLarge;

struct ChunkReassembly {
  std::unordered_map<ChunkKey, PartialMessage, ChunkKeyHash> entries;
  std::uint64_t held = 0;  // footprint of every entry

  std::size_t size() const noexcept { return entries.size(); }
  bool empty() const noexcept { return entries.empty(); }
};

struct ReassembledMessage {
  std::uint8_t kind = 0;
  Bytes payload;
};

// Feeds one received data-channel message; returns the kind and the whole
// payload when it completes a message. A chunk that would take the table
// past kReassemblyHeldMax, after entries 8 s old are pruned, discards its
// message.
std::optional<ReassembledMessage> reassemble_data_channel_chunk(ChunkReassembly& table,
                                                                std::span<const std::uint8_t> message,
                                                                Clock::time_point now);

}  // namespace tervin::webrtc_p2p
