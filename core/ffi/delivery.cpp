#include "ffi/delivery.h"

#include <cstring>
#include <memory>

#include "wan/network_settings.h"

namespace tervin::ffi {
namespace {

template <typename Fn>
void deliver_copy(Fn fn, void* user_data, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  fn(user_data, copy.get());
  copy[0] = '\0';  // a callee that kept the pointer sees an empty text, not stale data
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos).append(to);
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string rebrand_report_text(std::string_view text) {
  std::string s = replace_all(std::string(text), "Tervin", "Quenlor");
  s = replace_all(std::move(s), "tervin", "Quenlor");
  return replace_all(std::move(s), "TERVIN", "QUENLOR");
}

void emit_host_text(TextCallback fn, void* user_data, std::string_view text) {
  if (!fn) return;
  deliver_copy(fn, user_data, wan::redact_builtin_hosts(text));
}

void emit_host_json(EventCallback fn, void* user_data, const HostEvent& event) {
  if (!fn) return;
  auto json = render_host_event(event);
  if (!json) return;
  deliver_copy(fn, user_data, *json);
}

void emit_json_text(EventCallback fn, void* user_data, std::string_view json) {
  if (!fn) return;
  deliver_copy(fn, user_data, json);
}

std::string format_device_code(std::string_view text) {
  if (text.size() != 9 || continuation_byte(text[3]) || continuation_byte(text[6])) return std::string(text);
  std::string out;
  out.reserve(11);
  out.append(text.substr(0, 3)).append(" ").append(text.substr(3, 3)).append(" ").append(text.substr(6, 3));
  return out;
}

}  // namespace tervin::ffi
