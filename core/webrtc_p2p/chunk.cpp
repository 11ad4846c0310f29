#include "webrtc_p2p/chunk.h"

#include <algorithm>
#include <limits>

namespace tervin::webrtc_p2p {

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<DataChannelChunk> read_data_channel_chunk(std::span<const std::uint8_t> message) noexcept {
  if (message.size() < kChunkHeaderLen) return std::nullopt;
  DataChannelChunk c;
  c.kind = message[0];
  c.message_id = get32(message.data() + 1);
  c.chunk_index = get16(message.data() + 5);
  c.chunk_count = get16(message.data() + 7);
  c.payload = message.subspan(kChunkHeaderLen);
  return c;
}

std::uint64_t reassembly_cap(std::uint8_t kind) noexcept {
  return kind == kChunkKindControl || kind == kChunkKindVideo ? kReassemblyCapLarge : kReassemblyCapSmall;
}

std::vector<Bytes> chunk_for_data_channel(std::uint8_t kind, std::uint32_t message_id,
                                          std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.empty() ? 1 : (payload.size() + kChunkPayloadMax - 1) / kChunkPayloadMax;
  const auto count = static_cast<std::uint16_t>(std::min(n, kChunkCountMax));
  std::vector<Bytes> out;
  out.reserve(count);
  std::size_t offset = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t take = std::min(payload.size() - offset, kChunkPayloadMax);
    Bytes chunk(kChunkHeaderLen + take);
    chunk[0] = kind;
    chunk[1] = static_cast<std::uint8_t>(message_id >> 24);
    chunk[2] = static_cast<std::uint8_t>(message_id >> 16);
    chunk[3] = static_cast<std::uint8_t>(message_id >> 8);
    chunk[4] = static_cast<std::uint8_t>(message_id);
    chunk[5] = static_cast<std::uint8_t>(index >> 8);
    chunk[6] = static_cast<std::uint8_t>(index);
    chunk[7] = static_cast<std::uint8_t>(count >> 8);
    chunk[8] = static_cast<std::uint8_t>(count);
    std::copy_n(payload.data() + offset, take, chunk.data() + kChunkHeaderLen);
    offset += take;
    out.push_back(std::move(chunk));
  }
  return out;
}

std::optional<ReassembledMessage> reassemble_data_channel_chunk(ChunkReassembly& table,
                                                                std::span<const std::uint8_t> message,
                                                                Clock::time_point now) {
  const auto chunk = read_data_channel_chunk(message);
  if (!chunk || chunk->chunk_count == 0 || chunk->chunk_index >= chunk->chunk_count) return std::nullopt;
  if (chunk->chunk_count == 1) {
    return ReassembledMessage{chunk->kind, Bytes(chunk->payload.begin(), chunk->payload.end())};
  }
  if (table.size() > kReassemblyPruneAbove) {
    std::erase_if(table, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.created) >= kReassemblyMaxAge;
    });
  }
  const ChunkKey key{chunk->kind, chunk->message_id};
  auto [it, inserted] = table.try_emplace(key);
  PartialMessage& partial = it->second;
  if (inserted) {
    partial.slots.resize(chunk->chunk_count);
    partial.created = now;
    partial.expected = chunk->chunk_count;
  }
  if (chunk->chunk_count != partial.expected) {
    table.erase(it);
    return std::nullopt;
  }
  auto& slot = partial.slots[chunk->chunk_index];
  if (slot) return std::nullopt;  // a repeated chunk counts once
  const std::uint64_t len = chunk->payload.size();
  const std::uint64_t total =
      partial.total > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                                      : partial.total + len;
  if (total > reassembly_cap(chunk->kind)) {
    table.erase(it);
    return std::nullopt;
  }
  slot.emplace(chunk->payload.begin(), chunk->payload.end());
  partial.total = total;
  ++partial.received;
  if (partial.received < partial.expected) return std::nullopt;
  ReassembledMessage done{chunk->kind, {}};
  done.payload.reserve(partial.total);
  for (auto& s : partial.slots) done.payload.insert(done.payload.end(), s->begin(), s->end());
  table.erase(it);
  return done;
}

}  // namespace tervin::webrtc_p2p
