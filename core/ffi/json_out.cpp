#include "ffi/json_out.h"

#include <charconv>
#include <cmath>

#include "text/utf8.h"
#include "wire/debug_text.h"

namespace tervin::ffi {

std::string json_f32(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find('e') != std::string::npos) return s;
  // The plain form of to_chars holds the float's exact binary digits
  // (123456792 for 123456790.0f); the debug text lays out the shortest ones.
  s.clear();
  wire::write_float_debug_text(v, s);
  return s;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void JsonOut::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonOut& JsonOut::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
JsonOut& JsonOut::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
JsonOut& JsonOut::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonOut& JsonOut::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
JsonOut& JsonOut::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
JsonOut& JsonOut::str(std::string_view text) {
  before_value();
  if (!text::is_valid_utf8(text)) ok_ = false;
  append_json_string(out_, text);
  return *this;
}
JsonOut& JsonOut::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonOut& JsonOut::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonOut& JsonOut::f32(float v) {
  before_value();
  out_ += json_f32(v);
  return *this;
}
JsonOut& JsonOut::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
JsonOut& JsonOut::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

std::optional<std::string> JsonOut::finish() && {
  if (!ok_ || !first_.empty()) return std::nullopt;
  return std::move(out_);
}

}  // namespace tervin::ffi
