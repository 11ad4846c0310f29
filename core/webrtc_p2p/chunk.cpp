#include "webrtc_p2p/chunk.h"

#include <algorithm>
#include <iterator>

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

namespace {

std::uint64_t slots_footprint(std::size_t n) { return n * sizeof(std::optional<Bytes>); }

void erase_entry(ChunkReassembly& table, decltype(table.entries)::iterator it) {
  table.held -= it->second.total + slots_footprint(it->second.slots.size());
  table.entries.erase(it);
}

void prune_aged(ChunkReassembly& table, Clock::time_point now) {
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    const auto next = std::next(it);
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.created) >= kReassemblyMaxAge) {
      erase_entry(table, it);
    }
    it = next;
  }
}

}  // namespace

std::optional<ReassembledMessage> reassemble_data_channel_chunk(ChunkReassembly& table,
                                                                std::span<const std::uint8_t> message,
                                                                Clock::time_point now) {
  const auto chunk = read_data_channel_chunk(message);
  if (!chunk || chunk->chunk_count == 0 || chunk->chunk_index >= chunk->chunk_count) return std::nullopt;
  if (chunk->chunk_count == 1) {
    return ReassembledMessage{chunk->kind, Bytes(chunk->payload.begin(), chunk->payload.end())};
  }
  if (table.size() > kReassemblyPruneAbove) prune_aged(table, now);
  const ChunkKey key{chunk->kind, chunk->message_id};
  auto it = table.entries.find(key);
  if (it != table.entries.end() && chunk->chunk_count != it->second.expected) {
    erase_entry(table, it);
    return std::nullopt;
  }
  const std::uint64_t len = chunk->payload.size();
  if (it != table.entries.end() && it->second.slots[chunk->chunk_index]) return std::nullopt;  // counts once
  const std::uint64_t prior = it == table.entries.end() ? 0 : it->second.total;
  if (prior + len > reassembly_cap(chunk->kind)) {
    if (it != table.entries.end()) erase_entry(table, it);
    return std::nullopt;
  }
  const std::uint64_t grows = len + (it == table.entries.end() ? slots_footprint(chunk->chunk_count) : 0);
  if (table.held + grows > kReassemblyHeldMax) {
    prune_aged(table, now);
    it = table.entries.find(key);
    if (table.held + grows > kReassemblyHeldMax) {
      if (it != table.entries.end()) erase_entry(table, it);
      return std::nullopt;
    }
  }
  if (it == table.entries.end()) {
    it = table.entries.try_emplace(key).first;
    it->second.slots.resize(chunk->chunk_count);
    it->second.created = now;
    it->second.expected = chunk->chunk_count;
    table.held += slots_footprint(chunk->chunk_count);
  }
  PartialMessage& partial = it->second;
  partial.slots[chunk->chunk_index].emplace(chunk->payload.begin(), chunk->payload.end());
  partial.total += len;
  table.held += len;
  ++partial.received;
  if (partial.received < partial.expected) return std::nullopt;
  ReassembledMessage done{chunk->kind, {}};
  done.payload.reserve(partial.total);
  for (auto& s : partial.slots) done.payload.insert(done.payload.end(), s->begin(), s->end());
  erase_entry(table, it);
  return done;
}

}  // namespace tervin::webrtc_p2p
