// Strict JSON for everything the core reads from the desktop application,
// from its own files and from peers, and the writers for what it emits.
//
// Reading is two steps: parse_json() turns bytes into a document (a leading
// byte-order mark, a key given twice in one object, nesting deeper than
// kMaxJsonDepth and anything but white space after the value are refused),
// then a codec maps the document onto a C++ record. Records describe their
// members once, with a field table found by argument-dependent lookup:
//
//   struct Endpoints { std::string coord_url, relay_url, relay_auth_token; };
//   inline auto json_record(text::RecordTag<Endpoints>) {
//     return text::record<Endpoints>("Endpoints",
//         text::required_field("coord_url", &Endpoints::coord_url),
//         text::field("relay_url", &Endpoints::relay_url, default_relay_url),
//         text::field("relay_auth_token", &Endpoints::relay_auth_token));
//   }
//   auto r = text::read_json<Endpoints>(bytes);     // JsonResult<Endpoints>
//   std::string s = text::write_json_compact(r.value());
//
// Record rules: unknown keys are skipped, an absent key keeps the member's
// default (or the field's default function) unless the field is required, a
// record may also be given as a JSON array of its members in declaration
// order, and writers emit the members in declaration order. Integers and
// fractional numbers stay apart: 1.0 is not an integer. Enumerations declare
// their texts with json_enum(text::EnumTag<E>) and read from a string or from
// an object with one member whose value is null ({"beta": null}).
//
// Errors tell a document that is not well-formed (syntax, or a premature end
// of input) from one that does not fit the record (data); identity repair
// depends on the difference. Error texts name records as "struct <Name>".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/core_error.h"

namespace tervin::text {

// The document model: an object keeps its members in insertion order, so
// writers emit keys in the order a record declares them.
using Json = nlohmann::ordered_json;

// Deeper nesting is refused while parsing, before any value is built.
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class JsonErrorClass : std::uint8_t {
  Syntax,  // not JSON: a bad token, a byte-order mark, trailing characters
  Eof,     // the input ended inside a value (a cut-off file)
  Data,    // well-formed JSON that does not fit: type, missing or repeated key
};

class JsonError {
 public:
  JsonError(JsonErrorClass cls, std::string message) : cls_(cls), message_(std::move(message)) {}

  JsonErrorClass error_class() const noexcept { return cls_; }
  // Not well-formed JSON: a syntax error or a premature end of input.
  bool is_syntax() const noexcept { return cls_ != JsonErrorClass::Data; }
  bool is_eof() const noexcept { return cls_ == JsonErrorClass::Eof; }
  bool is_data() const noexcept { return cls_ == JsonErrorClass::Data; }
  const std::string& message() const noexcept { return message_; }

  // The error as a CoreError of the given kind, the message as its cause.
  CoreError to_core_error(ErrorKind kind = ErrorKind::Message) const { return CoreError(kind, message_); }

 private:
  JsonErrorClass cls_;
  std::string message_;
};

// Value or JsonError: Result<T> with the JSON reader's own error type.
template <typename T>
using JsonResult = Result<T, JsonError>;
using JsonStatus = JsonResult<void>;

// ---- documents ---------------------------------------------------------------

// Parses exactly one JSON value from the bytes, with the strict rules above.
JsonResult<Json> parse_json(std::string_view bytes);

// No white space between tokens. Invalid UTF-8 in a string is written as U+FFFD.
std::string dump_json_compact(const Json& value);
// Two-space indentation, "key": value, "{}" and "[]" for empty containers, no
// line break after the last brace.
std::string dump_json_pretty(const Json& value);

// ---- error helpers shared by the codecs ----------------------------------------

// serde-like descriptions of a JSON value for "invalid type" errors:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const Json& value);
JsonError invalid_type(const Json& value, std::string_view expected);
JsonError invalid_value(const Json& value, std::string_view expected);
JsonError missing_field(std::string_view key);
JsonError invalid_length(std::size_t got, std::string_view expected);
// Lists accepted texts as `a`, `b`, `c`.
std::string list_variants(const std::string_view* texts, std::size_t count);

// ---- codecs --------------------------------------------------------------------

// JsonCodec<T>::read(const Json&, T&) -> JsonStatus and ::write(const T&) -> Json.
// Specialise it for a type with its own JSON form.
template <typename T, typename Enable = void>
struct JsonCodec;

template <typename T>
struct RecordTag {};
template <typename T>
struct EnumTag {};

template <typename T, typename M>
struct FieldDesc {
  std::string_view key;
  M T::*member;
  bool required;
  M (*make_default)();
};

// An optional member; absent keeps the member's own default.
template <typename T, typename M>
constexpr FieldDesc<T, M> field(std::string_view key, M T::*member) {
  return {key, member, false, nullptr};
}
// An optional member whose default is computed when the key is absent.
template <typename T, typename M>
constexpr FieldDesc<T, M> field(std::string_view key, M T::*member, M (*make_default)()) {
  return {key, member, false, make_default};
}
// A member that must be present.
template <typename T, typename M>
constexpr FieldDesc<T, M> required_field(std::string_view key, M T::*member) {
  return {key, member, true, nullptr};
}

template <typename T, typename... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <typename T, typename... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <typename E>
struct EnumEntry {
  E value;
  std::string_view text;
};

template <typename E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<EnumEntry<E>, N> entries;
};

template <typename E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const EnumEntry<E> (&entries)[N]) {
  EnumDesc<E, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.entries[i] = entries[i];
  return d;
}

namespace detail {

template <typename T, typename = void>
struct has_record : std::false_type {};
template <typename T>
struct has_record<T, std::void_t<decltype(json_record(RecordTag<T>{}))>> : std::true_type {};

template <typename T, typename = void>
struct has_enum : std::false_type {};
template <typename T>
struct has_enum<T, std::void_t<decltype(json_enum(EnumTag<T>{}))>> : std::true_type {};

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return std::is_signed_v<T> ? "a signed integer" : "an unsigned integer";
}

JsonError record_invalid_type(const Json& value, std::string_view record_name);
JsonError record_invalid_length(std::size_t got, std::string_view record_name, std::size_t members);
JsonError enum_error(const Json& value, std::string_view enum_name, const std::string_view* texts,
                     std::size_t count);
// Finds the accepted text of an enumeration value: the string itself, or the
// one member name of {"text": null}. Returns nullopt with `err` set otherwise.
std::optional<std::string_view> enum_text(const Json& value, std::string_view enum_name,
                                          const std::string_view* texts, std::size_t count,
                                          std::optional<JsonError>& err);

}  // namespace detail

template <typename T>
JsonStatus read_json_value(const Json& value, T& out) {
  return JsonCodec<T>::read(value, out);
}

template <typename T>
Json to_json_value(const T& value) {
  return JsonCodec<T>::write(value);
}

template <>
struct JsonCodec<std::string> {
  static JsonStatus read(const Json& j, std::string& out) {
    if (!j.is_string()) return invalid_type(j, "a string");
    out = j.get_ref<const std::string&>();
    return {};
  }
  static Json write(const std::string& v) { return Json(v); }
};

template <>
struct JsonCodec<bool> {
  static JsonStatus read(const Json& j, bool& out) {
    if (!j.is_boolean()) return invalid_type(j, "a boolean");
    out = j.get<bool>();
    return {};
  }
  static Json write(bool v) { return Json(v); }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static JsonStatus read(const Json& j, T& out) {
    constexpr std::string_view name = detail::integer_name<T>();
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(j, name);
      out = static_cast<T>(v);
      return {};
    }
    if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return invalid_value(j, name);
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return invalid_value(j, name);
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return invalid_value(j, name);
      }
      out = static_cast<T>(v);
      return {};
    }
    return invalid_type(j, name);
  }
  static Json write(T v) { return Json(v); }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static JsonStatus read(const Json& j, T& out) {
    if (!j.is_number()) return invalid_type(j, "a number");
    out = j.get<T>();
    return {};
  }
  static Json write(T v) { return Json(v); }
};

template <>
struct JsonCodec<Json> {
  static JsonStatus read(const Json& j, Json& out) {
    out = j;
    return {};
  }
  static Json write(const Json& v) { return v; }
};

template <typename U>
struct JsonCodec<std::optional<U>> {
  static JsonStatus read(const Json& j, std::optional<U>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    U v{};
    if (auto st = JsonCodec<U>::read(j, v); !st) return st;
    out = std::move(v);
    return {};
  }
  static Json write(const std::optional<U>& v) { return v ? JsonCodec<U>::write(*v) : Json(nullptr); }
};

template <typename U>
struct JsonCodec<std::vector<U>> {
  static JsonStatus read(const Json& j, std::vector<U>& out) {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    std::vector<U> items;
    items.reserve(j.size());
    for (const auto& e : j) {
      U v{};
      if (auto st = JsonCodec<U>::read(e, v); !st) return st;
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return {};
  }
  static Json write(const std::vector<U>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(JsonCodec<U>::write(e));
    return a;
  }
};

namespace detail {
template <typename MapT>
struct MapCodec {
  using V = typename MapT::mapped_type;
  static JsonStatus read(const Json& j, MapT& out) {
    if (!j.is_object()) return invalid_type(j, "a map");
    MapT m;
    for (const auto& [k, e] : j.items()) {
      V v{};
      if (auto st = JsonCodec<V>::read(e, v); !st) return st;
      m.emplace(k, std::move(v));
    }
    out = std::move(m);
    return {};
  }
  static Json write(const MapT& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = JsonCodec<V>::write(v);
    return o;
  }
};
}  // namespace detail

template <typename V>
struct JsonCodec<std::map<std::string, V>> : detail::MapCodec<std::map<std::string, V>> {};
template <typename V>
struct JsonCodec<std::unordered_map<std::string, V>> : detail::MapCodec<std::unordered_map<std::string, V>> {};

// Records declared with json_record().
template <typename T>
struct JsonCodec<T, std::enable_if_t<detail::has_record<T>::value>> {
  static JsonStatus read(const Json& j, T& out) {
    const auto desc = json_record(RecordTag<T>{});
    constexpr std::size_t n = decltype(desc)::size;
    T rec{};
    std::optional<JsonError> err;
    if (j.is_object()) {
      std::apply(
          [&](const auto&... f) {
            ((err ? void() : read_member(j, f, rec, err)), ...);
          },
          desc.fields);
    } else if (j.is_array()) {
      if (j.size() > n) return detail::record_invalid_length(j.size(), desc.name, n);
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            ((err ? void() : read_element(j, i++, f, rec, err, desc.name, n)), ...);
          },
          desc.fields);
    } else {
      return detail::record_invalid_type(j, desc.name);
    }
    if (err) return std::move(*err);
    out = std::move(rec);
    return {};
  }

  static Json write(const T& v) {
    const auto desc = json_record(RecordTag<T>{});
    Json o = Json::object();
    std::apply([&](const auto&... f) { ((o[std::string(f.key)] = to_json_value(v.*(f.member))), ...); },
               desc.fields);
    return o;
  }

 private:
  template <typename F>
  static void absent(const F& f, T& rec, std::optional<JsonError>& err, std::optional<JsonError> missing) {
    if (f.required) {
      err = std::move(missing);
    } else if (f.make_default != nullptr) {
      rec.*(f.member) = f.make_default();
    }
  }
  template <typename F>
  static void read_member(const Json& j, const F& f, T& rec, std::optional<JsonError>& err) {
    const auto it = j.find(f.key);
    if (it == j.end()) {
      absent(f, rec, err, missing_field(f.key));
      return;
    }
    if (auto st = read_json_value(*it, rec.*(f.member)); !st) err = std::move(st).error();
  }
  template <typename F>
  static void read_element(const Json& j, std::size_t i, const F& f, T& rec, std::optional<JsonError>& err,
                           std::string_view name, std::size_t n) {
    if (i >= j.size()) {
      absent(f, rec, err, detail::record_invalid_length(j.size(), name, n));
      return;
    }
    if (auto st = read_json_value(j[i], rec.*(f.member)); !st) err = std::move(st).error();
  }
};

// Enumerations declared with json_enum().
template <typename E>
struct JsonCodec<E, std::enable_if_t<detail::has_enum<E>::value>> {
  static JsonStatus read(const Json& j, E& out) {
    const auto desc = json_enum(EnumTag<E>{});
    std::array<std::string_view, desc.entries.size()> texts{};
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = desc.entries[i].text;
    std::optional<JsonError> err;
    const auto text = detail::enum_text(j, desc.name, texts.data(), texts.size(), err);
    if (!text) return std::move(*err);
    for (const auto& e : desc.entries) {
      if (e.text == *text) {
        out = e.value;
        return {};
      }
    }
    return detail::enum_error(j, desc.name, texts.data(), texts.size());
  }
  static Json write(E v) { return Json(std::string(enum_to_text(v))); }

  static std::string_view enum_to_text(E v) {
    const auto desc = json_enum(EnumTag<E>{});
    for (const auto& e : desc.entries)
      if (e.value == v) return e.text;
    return {};
  }
};

// The accepted text of an enumeration value ("" for a value outside the table).
template <typename E>
std::string_view enum_text_of(E v) {
  return JsonCodec<E>::enum_to_text(v);
}

// ---- whole texts -----------------------------------------------------------------

template <typename T>
JsonResult<T> from_json_value(const Json& value) {
  T out{};
  if (auto st = read_json_value(value, out); !st) return std::move(st).error();
  return out;
}

// Parses the bytes strictly and reads them as T.
template <typename T>
JsonResult<T> read_json(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc) return std::move(doc).error();
  return from_json_value<T>(*doc);
}

template <typename T>
std::string write_json_compact(const T& value) {
  return dump_json_compact(to_json_value(value));
}

template <typename T>
std::string write_json_pretty(const T& value) {
  return dump_json_pretty(to_json_value(value));
}

}  // namespace tervin::text
