#include "text/json.h"

#include <string>
#include <unordered_set>

namespace tervin::text {

namespace {

// 1-based line and column of a byte offset, the way editors count them.
std::string position_text(std::string_view bytes, std::size_t offset) {
  if (offset > bytes.size()) offset = bytes.size();
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line 1,
// column 2: syntax error while parsing value - ..."; keep what follows the
// position, which says what went wrong.
std::string library_reason(const std::string& what) {
  const auto colon = what.find(": ");
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  const auto close = reason.find("] ");
  if (reason.rfind("[json.exception", 0) == 0 && close != std::string::npos) reason = reason.substr(close + 2);
  // The library quotes the token it was reading; that may be a secret from a
  // key file, and error texts end up in logs.
  const auto last = reason.find("; last read: ");
  if (last != std::string::npos) {
    const auto expected = reason.find("; expected", last + 1);
    reason.erase(last, expected == std::string::npos ? std::string::npos : expected - last);
  }
  return reason;
}

// Builds the document while enforcing what nlohmann's own parser lets
// through: repeated keys (it keeps the last) and unbounded nesting.
class StrictSax {
 public:
  explicit StrictSax(std::string_view input) : input_(input) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail(JsonErrorClass::Syntax, "unexpected binary value"); }

  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      return fail(JsonErrorClass::Data, "duplicate field `" + k + "`");
    }
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The lexer counts the byte it failed on; past the last byte means the
    // input ended inside a value.
    const bool at_end = position > input_.size();
    const std::size_t at = position == 0 ? 0 : position - 1;
    std::string reason = library_reason(ex.what());
    if (at_end) {
      return fail(JsonErrorClass::Eof, "EOF while parsing a value (" + reason + ") at " + position_text(input_, input_.size()));
    }
    return fail(JsonErrorClass::Syntax, reason + " at " + position_text(input_, at));
  }

  Json take() { return std::move(root_); }
  std::optional<JsonError>& error() { return error_; }

 private:
  bool fail(JsonErrorClass cls, std::string message) {
    if (!error_) error_.emplace(cls, std::move(message));
    return false;
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= kMaxJsonDepth) {
      return fail(JsonErrorClass::Syntax, "recursion limit exceeded");
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::string_view input_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  Json* slot_ = nullptr;
  std::optional<JsonError> error_;
};

}  // namespace

JsonResult<Json> parse_json(std::string_view bytes) {
  // nlohmann skips a UTF-8 byte-order mark silently; our files and texts must
  // be JSON from their first byte.
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0xEF) {
    return JsonError(JsonErrorClass::Syntax, "expected value (byte-order mark) at line 1 column 1");
  }
  StrictSax sax(bytes);
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return JsonError(JsonErrorClass::Syntax, library_reason(e.what()));
  }
  if (!ok || sax.error()) {
    if (sax.error()) return std::move(*sax.error());
    return JsonError(JsonErrorClass::Syntax, "invalid JSON");
  }
  return sax.take();
}

std::string dump_json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: {
      // Long texts are cut so an error line stays readable in a log.
      const auto& str = value.get_ref<const std::string&>();
      if (str.size() <= 64) return "string " + dump_json_compact(value);
      std::size_t cut = 64;
      while (cut > 0 && (static_cast<unsigned char>(str[cut]) & 0xC0) == 0x80) --cut;
      return "string " + dump_json_compact(Json(str.substr(0, cut))) + "...";
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

JsonError invalid_type(const Json& value, std::string_view expected) {
  return JsonError(JsonErrorClass::Data,
                   "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

JsonError invalid_value(const Json& value, std::string_view expected) {
  return JsonError(JsonErrorClass::Data,
                   "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected));
}

JsonError missing_field(std::string_view key) {
  return JsonError(JsonErrorClass::Data, "missing field `" + std::string(key) + "`");
}

JsonError invalid_length(std::size_t got, std::string_view expected) {
  return JsonError(JsonErrorClass::Data,
                   "invalid length " + std::to_string(got) + ", expected " + std::string(expected));
}

std::string list_variants(const std::string_view* texts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += i + 1 == count ? (count == 2 ? " or " : ", or ") : ", ";
    out += '`';
    out += texts[i];
    out += '`';
  }
  return out;
}

namespace detail {

JsonError record_invalid_type(const Json& value, std::string_view record_name) {
  return invalid_type(value, "struct " + std::string(record_name));
}

JsonError record_invalid_length(std::size_t got, std::string_view record_name, std::size_t members) {
  return invalid_length(got, "struct " + std::string(record_name) + " with " + std::to_string(members) +
                                 (members == 1 ? " element" : " elements"));
}

JsonError enum_error(const Json& value, std::string_view, const std::string_view* texts, std::size_t count) {
  std::string text = value.is_string() ? value.get_ref<const std::string&>() : std::string();
  if (value.is_object() && value.size() == 1) text = value.begin().key();
  return JsonError(JsonErrorClass::Data,
                   "unknown variant `" + text + "`, expected one of " + list_variants(texts, count));
}

std::optional<std::string_view> enum_text(const Json& value, std::string_view enum_name,
                                          const std::string_view* texts, std::size_t count,
                                          std::optional<JsonError>& err) {
  const std::string expected = "enum " + std::string(enum_name) + " (one of " + list_variants(texts, count) + ")";
  if (value.is_string()) return std::string_view(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    const auto it = value.begin();
    if (it.value().is_null()) return std::string_view(it.key());
    // A variant without data carries no value but null.
    err.emplace(JsonErrorClass::Syntax, "invalid type: " + describe_json_value(it.value()) +
                                            ", expected unit variant `" + it.key() + "` of " + expected);
    return std::nullopt;
  }
  // Any other value, the empty object and objects of several members are not
  // an enumeration form at all.
  err.emplace(JsonErrorClass::Syntax, "invalid type: " + describe_json_value(value) + ", expected " + expected);
  return std::nullopt;
}

}  // namespace detail

}  // namespace tervin::text
