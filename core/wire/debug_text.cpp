#include "wire/debug_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "wire/payload.h"

namespace tervin::wire {
namespace {

namespace pb = google::protobuf;

struct EnumNames {
  std::string_view type;
  std::span<const std::string_view> names;
};

constexpr std::string_view kWindowKind[] = {"Main", "Popup", "Menu"};
constexpr std::string_view kMouseEventType[] = {"Move", "Down", "Up", "Drag"};
constexpr std::string_view kClipboardKind[] = {"Text", "Image", "Files"};
constexpr std::string_view kAppActionKind[] = {"LaunchOrActivate", "NewWindow", "CloseWindow", "QuitApp",
                                               "ForceQuitApp"};
constexpr std::string_view kHolePunchKind[] = {"PunchOffer", "PunchReady", "PunchStage2Req", "PunchAck",
                                               "PunchAbort"};
constexpr std::string_view kWebRtcSignalKind[] = {"Offer", "Answer", "IceCandidate", "UpgradeReady",
                                                  "FallbackRelay"};

constexpr EnumNames kEnums[] = {
    {"WindowKind", kWindowKind},       {"MouseEventType", kMouseEventType},
    {"ClipboardKind", kClipboardKind}, {"AppActionKind", kAppActionKind},
    {"HolePunchKind", kHolePunchKind}, {"WebRtcSignalKind", kWebRtcSignalKind},
};

void write_decimal(auto value, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_bytes(const std::string& bytes, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    write_decimal(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])), out);
  }
  out += ']';
}

void write_value(const pb::Message& msg, const pb::Reflection& r, const pb::FieldDescriptor& f, std::string& out) {
  using F = pb::FieldDescriptor;
  switch (f.cpp_type()) {
    case F::CPPTYPE_UINT32: write_decimal(r.GetUInt32(msg, &f), out); break;
    case F::CPPTYPE_INT32: write_decimal(r.GetInt32(msg, &f), out); break;
    case F::CPPTYPE_UINT64: write_decimal(r.GetUInt64(msg, &f), out); break;
    case F::CPPTYPE_INT64: write_decimal(r.GetInt64(msg, &f), out); break;
    case F::CPPTYPE_BOOL: out += r.GetBool(msg, &f) ? "true" : "false"; break;
    case F::CPPTYPE_FLOAT: write_float_debug_text(r.GetFloat(msg, &f), out); break;
    case F::CPPTYPE_DOUBLE: write_float_debug_text(static_cast<float>(r.GetDouble(msg, &f)), out); break;
    case F::CPPTYPE_ENUM: write_enum_debug_text(*f.enum_type(), r.GetEnumValue(msg, &f), out); break;
    case F::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = r.GetStringReference(msg, &f, &scratch);
      if (f.type() == F::TYPE_BYTES) {
        write_bytes(s, out);
      } else {
        write_string_debug_text(s, out);
      }
      break;
    }
    case F::CPPTYPE_MESSAGE: write_debug_text(r.GetMessage(msg, &f), out); break;
  }
}

void write_repeated(const pb::Message& msg, const pb::Reflection& r, const pb::FieldDescriptor& f,
                    std::string& out) {
  out += '[';
  const int n = r.FieldSize(msg, &f);
  for (int i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    switch (f.cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = r.GetRepeatedStringReference(msg, &f, i, &scratch);
        if (f.type() == pb::FieldDescriptor::TYPE_BYTES) {
          write_bytes(s, out);
        } else {
          write_string_debug_text(s, out);
        }
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: write_debug_text(r.GetRepeatedMessage(msg, &f, i), out); break;
      // The schema has no repeated scalars; render their numbers all the same.
      case pb::FieldDescriptor::CPPTYPE_UINT32: write_decimal(r.GetRepeatedUInt32(msg, &f, i), out); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: write_decimal(r.GetRepeatedInt32(msg, &f, i), out); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: write_decimal(r.GetRepeatedUInt64(msg, &f, i), out); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: write_decimal(r.GetRepeatedInt64(msg, &f, i), out); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: out += r.GetRepeatedBool(msg, &f, i) ? "true" : "false"; break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: write_float_debug_text(r.GetRepeatedFloat(msg, &f, i), out); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        write_float_debug_text(static_cast<float>(r.GetRepeatedDouble(msg, &f, i)), out);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        write_enum_debug_text(*f.enum_type(), r.GetRepeatedEnumValue(msg, &f, i), out);
        break;
    }
  }
  out += ']';
}

void write_payload(const tervin::v1::ControlEnvelope& env, std::string& out) {
  const auto kind = payload_kind(env);
  if (!kind) return;
  const pb::FieldDescriptor* f = env.GetDescriptor()->FindFieldByNumber(static_cast<int>(payload_field_number(*kind)));
  out.append(payload_variant_name(*kind));
  out += '(';
  write_debug_text(env.GetReflection()->GetMessage(env, f), out);
  out += ')';
}

}  // namespace

void write_debug_text(const pb::Message& msg, std::string& out) {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  out.append(d->name());
  out += " { ";
  // Fields are declared in field-number order in the schema; the oneof of the
  // envelope renders as one optional `payload` field.
  bool first = true;
  bool payload_done = false;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr) {
      if (payload_done) continue;
      payload_done = true;
      if (!first) out += ", ";
      first = false;
      out.append(f->real_containing_oneof()->name());
      out += ": ";
      const auto& env = static_cast<const tervin::v1::ControlEnvelope&>(msg);
      out += optional_payload_debug_text(env);
      continue;
    }
    if (!first) out += ", ";
    first = false;
    out.append(f->name());
    out += ": ";
    if (f->is_repeated()) {
      write_repeated(msg, *r, *f, out);
    } else {
      write_value(msg, *r, *f, out);
    }
  }
  out += " }";
}

std::string debug_text(const pb::Message& msg) {
  std::string out;
  write_debug_text(msg, out);
  return out;
}

std::string payload_debug_text(const tervin::v1::ControlEnvelope& env) {
  std::string out;
  write_payload(env, out);
  return out;
}

std::string optional_payload_debug_text(const tervin::v1::ControlEnvelope& env) {
  if (env.payload_case() == tervin::v1::ControlEnvelope::PAYLOAD_NOT_SET) return "None";
  std::string out = "Some(";
  write_payload(env, out);
  out += ')';
  return out;
}

void write_enum_debug_text(const pb::EnumDescriptor& type, std::int32_t value, std::string& out) {
  for (const auto& e : kEnums) {
    // Tested as unsigned, so negative numbers never name a value.
    if (e.type == type.name() && static_cast<std::uint32_t>(value) < e.names.size()) {
      out.append(e.names[static_cast<std::uint32_t>(value)]);
      return;
    }
  }
  write_decimal(value, out);
}

void write_float_debug_text(float value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back to the same float come from the
  // scientific form; the plain form is laid out from those digits, because
  // fixed-format to_chars prints the exact binary value of large floats
  // (123456792 rather than 123456790).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const float mag = std::fabs(value);
  if (mag == 0.0f || (mag >= 1e-4f && mag < 1e16f)) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
    return;
  }
  // Very small and very large magnitudes in exponent form: 1e-7, 1.5e20.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exp);
}

void write_string_debug_text(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    std::uint32_t cp = 0xFFFFFFFF;
    if (c < 0x20 || c == 0x7F) {
      cp = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      cp = static_cast<unsigned char>(text[i + 1]);
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 break lines in Unicode-aware displays; the text stays on one line.
      cp = 0x2000u | (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      i += 2;
    }
    if (cp == 0xFFFFFFFF) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const std::uint32_t nibble = (cp >> shift) & 0xF;
      if (nibble == 0 && !digits && shift != 0) continue;
      digits = true;
      out += kHex[nibble];
    }
    out += '}';
  }
  out += '"';
}

}  // namespace tervin::wire
