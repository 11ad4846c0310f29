// Debug text of received payloads: the one-line rendering the host-event layer
// hands to the desktop application for payloads without an event of their own.
//   message:  `Name { field: value, ... }`, every field in field-number order
//   payload:  `Variant(message)`, e.g. `Ping(Ping { timestamp_us: 5 })`
//   envelope: `Some(payload)` or `None`
// Rendering never fails and is never truncated. libprotobuf's DebugString uses
// another format and is not used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "tervin_v1.pb.h"

namespace tervin::wire {

// Any tervin.v1 message (the 31 payload messages, AppInfo, AppWindowBrief,
// WindowInfo; the envelope renders as `ControlEnvelope { seq: n, payload: ... }`).
void write_debug_text(const google::protobuf::Message& msg, std::string& out);
std::string debug_text(const google::protobuf::Message& msg);

// The payload's variant name and message; "" when the envelope has none.
std::string payload_debug_text(const tervin::v1::ControlEnvelope& env);
// "Some(<payload>)" or "None".
std::string optional_payload_debug_text(const tervin::v1::ControlEnvelope& env);

// Enumeration values: the name when the number is a known value, else the number.
void write_enum_debug_text(const google::protobuf::EnumDescriptor& type, std::int32_t value, std::string& out);

// The value renderings, shared with other debug outputs.
void write_float_debug_text(float value, std::string& out);
void write_string_debug_text(std::string_view text, std::string& out);

}  // namespace tervin::wire
