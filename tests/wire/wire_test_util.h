// Helpers shared by the wire tests: hex texts and messages with every field set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "support/bytes.h"
#include "wire/codec.h"

namespace tervin::wire::testing {

using tervin::testing::from_hex;

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Sets every field of `msg` to a value other than its default (distinct per
// field, negative for signed ones); repeated fields get two filled elements and,
// for messages, a third element left at its defaults.
inline void fill_all_fields(google::protobuf::Message& msg, int salt = 0) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int n = f->number() + salt;
    if (f->is_repeated()) {
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        fill_all_fields(*r->AddMessage(&msg, f), salt + 100);
        fill_all_fields(*r->AddMessage(&msg, f), salt + 200);
        r->AddMessage(&msg, f);
      } else {
        r->AddString(&msg, f, "[2001:db8::" + std::to_string(n) + "]:443");
        r->AddString(&msg, f, "192.0.2." + std::to_string(n) + ":9");
      }
      continue;
    }
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&msg, f, 4000000000u + n); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&msg, f, -7 - n); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&msg, f, (1ull << 40) + n); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&msg, f, true); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&msg, f, -1.25f * static_cast<float>(n)); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&msg, f, 1 + n % 3); break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          r->SetString(&msg, f, std::string("\x00\xff\x80", 3) + std::to_string(n));
        } else {
          r->SetString(&msg, f, f->name() + "·文本\"" + std::to_string(n));
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: fill_all_fields(*r->MutableMessage(&msg, f), salt + 1); break;
      default: break;
    }
  }
}

}  // namespace tervin::wire::testing
