// Per-message field tables for the decoder: for every tervin.v1 message, each
// field's number, name, value kind and a typed store through the generated
// accessors. The decoder walks these instead of libprotobuf's reflection (which
// is several times slower) and never hands bytes to libprotobuf's parser.
// A test checks the tables against the schema's descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace tervin::wire::detail {

using PbMessage = google::protobuf::Message;

enum class FieldKind : std::uint8_t {
  UInt32,
  Int32,
  UInt64,
  Bool,
  Enum,
  Float,
  String,
  Bytes,
  RepeatedString,
  RepeatedMessage,
  Payload,  // a variant of the envelope's `payload` oneof
};

struct MessageTable;

struct FieldEntry {
  std::uint32_t number = 0;
  FieldKind kind = FieldKind::UInt32;
  // The field name as error texts name it ("payload" for every oneof variant).
  std::string_view name;
  void (*set_varint)(PbMessage*, std::uint64_t) = nullptr;
  void (*set_float)(PbMessage*, float) = nullptr;
  // mutable_<field>() for text and bytes fields, add_<field>() for repeated text.
  std::string* (*text)(PbMessage*) = nullptr;
  // mutable_<variant>() for payload variants, add_<field>() for repeated messages.
  PbMessage* (*message)(PbMessage*) = nullptr;
  const MessageTable& (*child)() = nullptr;
  // <field>_size() for repeated fields.
  int (*count)(const PbMessage*) = nullptr;
};

struct MessageTable {
  MessageTable(std::string_view message_name, std::span<const FieldEntry> entries, std::size_t object_size);

  const FieldEntry* find(std::uint32_t number) const noexcept {
    return number < by_number.size() ? by_number[number] : nullptr;
  }

  std::string_view name;
  // sizeof the generated class: what one instance costs the decode budget.
  std::size_t object_size = 0;
  std::span<const FieldEntry> fields;
  std::vector<const FieldEntry*> by_number;
};

const MessageTable& envelope_table();
// Every table, envelope first; for the schema check.
std::vector<const MessageTable*> all_tables();

}  // namespace tervin::wire::detail
