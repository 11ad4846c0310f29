// Delivery of texts and events to the desktop application's callbacks: the
// NUL rule (a text holding a NUL byte is not delivered at all), the rewriting
// of the built-in servers' host names in status texts (never in JSON
// events), and copies that live only for the duration of the call.
#pragma once

#include <string>
#include <string_view>

#include "ffi/host_event.h"
#include "tervin_core.h"

namespace tervin::ffi {

// Status text: redacted, then delivered on the calling thread.
void emit_host_text(TextCallback fn, void* user_data, std::string_view text);
// One event, rendered as compact JSON, not redacted.
void emit_host_json(EventCallback fn, void* user_data, const HostEvent& event);
// An already rendered JSON text (the control event pump's path).
void emit_json_text(EventCallback fn, void* user_data, std::string_view json);

// The product-name rewrite of four fields of a diagnosis report before it is
// rendered: "Tervin", then "tervin", become "Quenlor", then "TERVIN" becomes
// "QUENLOR" (exact matches, left to right, no overlap). The rendered report
// then goes through emit_host_text.
std::string rebrand_report_text(std::string_view text);

// Nine bytes as "abc def ghi"; any other length, or a split inside a
// multi-byte character, unchanged.
std::string format_device_code(std::string_view text);

}  // namespace tervin::ffi
