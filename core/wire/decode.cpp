// decode_control_envelope: one pass over the whole slice that checks every
// rule and fills the generated message through the field tables.
//
// The rules mirror a strict proto3 decoder: keys and lengths may be overlong
// (up to 10 bytes); a known field must arrive with its own wire type; fields of
// an embedded message are read against the whole buffer and the message must
// end exactly at its declared length; unknown fields (groups included) are
// skipped and dropped; nesting has a budget of 100. Error texts name every
// message level the failure passed through, innermost first.
//
// The memory the envelope takes is charged as it is built (each message
// object, each repeated slot, each text's bytes) against a budget that grows
// with the input, so bytes that decode into far larger objects (empty
// repeated entries) fail instead of multiplying the receiver's memory.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wire/codec.h"
#include "wire/field_tables.h"
#include "wire/utf8.h"

namespace tervin::wire {
namespace {

using detail::FieldEntry;
using detail::FieldKind;
using detail::MessageTable;
using detail::PbMessage;

enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr const char* kWireTypeNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",   "ThirtyTwoBit"};

constexpr std::uint32_t kRecursionBudget = 100;

WireType expected_wire_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::UInt32:
    case FieldKind::Int32:
    case FieldKind::UInt64:
    case FieldKind::Bool:
    case FieldKind::Enum:
      return kVarint;
    case FieldKind::Float:
      return kThirtyTwoBit;
    default:
      return kLengthDelimited;
  }
}

// A repeated slot is a pointer in the field's array, and every heap block
// carries the allocator's header.
constexpr std::size_t kSlotCost = sizeof(void*) + 16;
// Texts up to this length live inside the string object.
constexpr std::size_t kInlineText = 15;

class Decoder {
 public:
  Decoder(const std::uint8_t* begin, const std::uint8_t* end)
      : p_(begin),
        end_(end),
        budget_(kDecodeBudgetBase + kDecodeBudgetFactor * static_cast<std::size_t>(end - begin)) {}

  bool decode_envelope(ControlEnvelope* env) {
    const MessageTable& table = detail::envelope_table();
    while (p_ < end_) {
      std::uint32_t tag = 0, wt = 0;
      if (!read_key(tag, wt)) return false;
      if (!merge_field(table, env, tag, wt, kRecursionBudget)) return false;
    }
    return true;
  }

  // Walks the envelope's own fields without building anything and reports
  // the payload variant that decoding would keep (the last one present).
  // False when the walk meets anything a full decode would reject there.
  bool peek_payload(std::uint32_t& number) {
    const MessageTable& table = detail::envelope_table();
    number = 0;
    while (p_ < end_) {
      std::uint32_t tag = 0, wt = 0;
      if (!read_key(tag, wt)) return false;
      const FieldEntry* field = table.find(tag);
      if (field == nullptr) {
        if (!skip_field(wt, tag, kRecursionBudget)) return false;
        continue;
      }
      if (wt != expected_wire_type(field->kind)) return false;
      if (field->kind != FieldKind::Payload) {
        std::uint64_t ignored;
        if (!read_varint(ignored)) return false;
        continue;
      }
      std::size_t len = 0;
      if (!read_length(len)) return false;
      p_ += len;
      number = tag;
    }
    return true;
  }

  std::string error_text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : levels_) {
      out.append(message);
      out += '.';
      out.append(field);
      out += ": ";
    }
    out += desc_;
    return out;
  }

 private:
  // Failure paths are kept out of line so the hot loop stays small.
  [[gnu::cold, gnu::noinline]] bool fail(const char* desc) {
    desc_ = desc;
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_repeated_cap() {
    desc_ = "repeated field exceeds " + std::to_string(kMaxRepeatedEntries) + " entries";
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_key_value(std::uint64_t key) {
    desc_ = "invalid key value: " + std::to_string(key);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_wire_type_value(std::uint32_t wt) {
    desc_ = "invalid wire type value: " + std::to_string(wt);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_wire_type(std::uint32_t got, std::uint32_t want) {
    desc_ = std::string("invalid wire type: ") + kWireTypeNames[got] + " (expected " + kWireTypeNames[want] + ")";
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  [[gnu::always_inline]] bool charge(std::size_t bytes) {
    if (bytes > budget_) [[unlikely]] return fail("decoded envelope exceeds memory budget");
    budget_ -= bytes;
    return true;
  }

  bool check_repeated(const FieldEntry& field, const PbMessage* msg) {
    if (field.count(msg) >= static_cast<int>(kMaxRepeatedEntries)) [[unlikely]] return fail_repeated_cap();
    return true;
  }

  [[gnu::always_inline]] bool read_varint(std::uint64_t& out) {
    if (p_ < end_ && *p_ < 0x80) [[likely]] {
      out = *p_++;
      return true;
    }
    return read_varint_slow(out);
  }

  [[gnu::noinline]] bool read_varint_slow(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const std::uint8_t b = *p_++;
      // The 10th byte holds bit 63 only; anything larger overflows 64 bits.
      if (i == 9 && b > 1) return fail("invalid varint");
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  [[gnu::always_inline]] bool read_key(std::uint32_t& tag, std::uint32_t& wt) {
    std::uint64_t key = 0;
    if (!read_varint(key)) return false;
    if (key > 0xFFFFFFFFull) [[unlikely]] return fail_key_value(key);
    wt = static_cast<std::uint32_t>(key & 7);
    if (wt > kThirtyTwoBit) [[unlikely]] return fail_wire_type_value(wt);
    tag = static_cast<std::uint32_t>(key) >> 3;
    if (tag == 0) [[unlikely]] return fail("invalid tag value: 0");
    return true;
  }

  [[gnu::always_inline]] bool read_length(std::size_t& len) {
    std::uint64_t v = 0;
    if (!read_varint(v)) return false;
    if (v > remaining()) return fail("buffer underflow");
    len = static_cast<std::size_t>(v);
    return true;
  }

  bool merge_field(const MessageTable& table, PbMessage* msg, std::uint32_t tag, std::uint32_t wt,
                   std::uint32_t budget) {
    const FieldEntry* field = table.find(tag);
    // Unknown fields add no level of their own.
    if (field == nullptr) return skip_field(wt, tag, budget);
    if (merge_known(*field, msg, wt, budget)) [[likely]] return true;
    levels_.emplace_back(table.name, field->name);
    return false;
  }

  bool merge_known(const FieldEntry& field, PbMessage* msg, std::uint32_t wt, std::uint32_t budget) {
    const WireType expected = expected_wire_type(field.kind);
    if (wt != expected) [[unlikely]] return fail_wire_type(wt, expected);
    switch (field.kind) {
      case FieldKind::UInt32:
      case FieldKind::Int32:
      case FieldKind::UInt64:
      case FieldKind::Bool:
      case FieldKind::Enum: {
        std::uint64_t v = 0;
        if (!read_varint(v)) return false;
        field.set_varint(msg, v);
        return true;
      }
      case FieldKind::Float: {
        if (remaining() < 4) return fail("buffer underflow");
        float f;
        std::memcpy(&f, p_, 4);  // little-endian wire order on little-endian hosts
        p_ += 4;
        field.set_float(msg, f);
        return true;
      }
      case FieldKind::String:
      case FieldKind::Bytes:
      case FieldKind::RepeatedString: {
        std::size_t len = 0;
        if (!read_length(len)) return false;
        const std::uint8_t* data = p_;
        p_ += len;
        if (field.kind != FieldKind::Bytes && !is_valid_utf8(data, len)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        std::size_t cost = len > kInlineText ? len + 1 : 0;
        if (field.kind == FieldKind::RepeatedString) {
          if (!check_repeated(field, msg)) return false;
          cost += sizeof(std::string) + kSlotCost;
        }
        if (!charge(cost)) return false;
        field.text(msg)->assign(reinterpret_cast<const char*>(data), len);
        return true;
      }
      case FieldKind::RepeatedMessage:
      case FieldKind::Payload: {
        if (budget == 0) return fail("recursion limit reached");
        std::size_t len = 0;
        if (!read_length(len)) return false;
        if (field.kind == FieldKind::RepeatedMessage) {
          if (!check_repeated(field, msg)) return false;
          if (!charge(field.child().object_size + kSlotCost)) return false;
        } else if (!charge(field.child().object_size)) {
          return false;
        }
        // A payload variant already held merges; another variant is replaced by
        // a fresh message (mutable_<variant>() does both).
        return merge_message(field.child(), field.message(msg), len, budget - 1);
      }
    }
    return fail("internal: unhandled field kind");
  }

  bool merge_message(const MessageTable& table, PbMessage* msg, std::size_t len, std::uint32_t budget) {
    const std::uint8_t* limit = p_ + len;
    // Inner fields are read against the whole buffer, not clipped to `limit`;
    // a field that runs past it is caught by the end check below.
    while (p_ < limit) {
      std::uint32_t tag = 0, wt = 0;
      if (!read_key(tag, wt)) return false;
      if (!merge_field(table, msg, tag, wt, budget)) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Only entering a group spends the budget; a scalar or length-delimited
  // field inside the innermost allowed group is skipped like any other.
  bool skip_field(std::uint32_t wt, std::uint32_t tag, std::uint32_t budget) {
    std::uint64_t len = 0;
    switch (wt) {
      case kVarint: {
        std::uint64_t ignored;
        if (!read_varint(ignored)) return false;
        break;
      }
      case kThirtyTwoBit:
        len = 4;
        break;
      case kSixtyFourBit:
        len = 8;
        break;
      case kLengthDelimited:
        if (!read_varint(len)) return false;
        break;
      case kStartGroup:
        if (budget == 0) return fail("recursion limit reached");
        for (;;) {
          std::uint32_t inner_tag = 0, inner_wt = 0;
          if (!read_key(inner_tag, inner_wt)) return false;
          if (inner_wt == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            break;
          }
          if (!skip_field(inner_wt, inner_tag, budget - 1)) return false;
        }
        break;
      case kEndGroup:
      default:
        return fail("unexpected end group tag");
    }
    if (len > remaining()) return fail("buffer underflow");
    p_ += len;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::size_t budget_;
  std::string desc_;
  std::vector<std::pair<std::string_view, std::string_view>> levels_;
};

}  // namespace

std::optional<ControlEnvelope::PayloadCase> peek_payload_case(std::span<const std::uint8_t> bytes) {
  Decoder decoder(bytes.data(), bytes.data() + bytes.size());
  std::uint32_t number = 0;
  if (!decoder.peek_payload(number)) return std::nullopt;
  return static_cast<ControlEnvelope::PayloadCase>(number);
}

Result<ControlEnvelope> decode_control_envelope(std::span<const std::uint8_t> bytes) {
  // One result object returned on every path, so the envelope is built in place.
  Result<ControlEnvelope> out(std::in_place);
  Decoder decoder(bytes.data(), bytes.data() + bytes.size());
  if (!decoder.decode_envelope(&*out)) out = CoreError::decode(decoder.error_text());
  return out;
}

}  // namespace tervin::wire
