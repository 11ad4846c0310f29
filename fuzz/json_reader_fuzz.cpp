// Fuzzes the strict JSON reader and the record codecs: no input may crash,
// leak or hang, a document that parses must survive a compact write and a
// second parse unchanged, and a record that reads must read back equal
// from what its writer produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.h"
#include "text/settings_enums.h"
#include "text/utf8.h"

namespace {

using namespace tervin::text;

struct Inner {
  std::string id;
  std::uint64_t when = 0;
  std::optional<std::int32_t> delta;
  bool operator==(const Inner&) const = default;
};
inline auto json_record(RecordTag<Inner>) {
  return record<Inner>("Inner", required_field("id", &Inner::id), field("when", &Inner::when),
                       field("delta", &Inner::delta));
}

std::string fallback() { return "fallback"; }

struct Outer {
  std::string name;
  bool flag = false;
  std::uint8_t small = 0;
  double ratio = 0;
  LinkMode mode = LinkMode::Automatic;
  UpdateChannel channel = UpdateChannel::Stable;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_id;
  Json extra;
  bool operator==(const Outer&) const = default;
};
inline auto json_record(RecordTag<Outer>) {
  return record<Outer>("Outer", field("name", &Outer::name, fallback), field("flag", &Outer::flag),
                       field("small", &Outer::small), field("ratio", &Outer::ratio), field("mode", &Outer::mode),
                       field("channel", &Outer::channel), field("items", &Outer::items),
                       field("by_id", &Outer::by_id), field("extra", &Outer::extra));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string lossy = utf8_lossy(input);
  if (!is_valid_utf8(lossy)) std::abort();
  if (is_valid_utf8(input) && lossy != input) std::abort();
  (void)trim_unicode(input);

  auto doc = parse_json(input);
  if (!doc) {
    (void)doc.error().message();
    return 0;
  }
  const std::string compact = dump_json_compact(*doc);
  auto again = parse_json(compact);
  if (!again || *again != *doc) std::abort();
  (void)dump_json_pretty(*doc);

  auto rec = from_json_value<Outer>(*doc);
  if (rec) {
    auto back = read_json<Outer>(write_json_compact(*rec));
    // NaN cannot be written as JSON, but the reader never produces it.
    if (!back || !(*back == *rec)) std::abort();
  }
  (void)read_link_mode(*doc);
  (void)read_update_platform(*doc);
  return 0;
}
