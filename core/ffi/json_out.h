// The compact JSON writer of everything the library hands to the desktop
// application as an event or a document: members in the order written, texts
// escaped with the short escapes (\" \\ \b \f \n \r \t) and \u00XX for the
// other control characters, non-ASCII passed as its UTF-8 bytes, and 32-bit
// floats in the shortest form that reads back to the same value, always with
// a fraction or an exponent (2 is written 2.0; infinities and NaN as null).
// A text that is not valid UTF-8 makes the whole document fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::ffi {

class JsonOut {
 public:
  JsonOut() { out_.reserve(128); }

  JsonOut& begin_object();
  JsonOut& end_object();
  JsonOut& begin_array();
  JsonOut& end_array();
  JsonOut& key(std::string_view name);

  JsonOut& str(std::string_view text);
  JsonOut& u64(std::uint64_t v);
  JsonOut& i64(std::int64_t v);
  JsonOut& f32(float v);
  JsonOut& boolean(bool v);
  // A JSON text written as it is (already rendered by a JsonOut).
  JsonOut& raw(std::string_view json);

  // The document; nullopt when a text was not valid UTF-8.
  std::optional<std::string> finish() &&;

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  bool ok_ = true;
};

// The float rendering alone.
std::string json_f32(float v);
// The text as a quoted JSON string (no UTF-8 check).
void append_json_string(std::string& out, std::string_view text);

}  // namespace tervin::ffi
