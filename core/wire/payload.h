// Payload kinds of a ControlEnvelope. The kind number (0 to 30, in the order of
// the envelope's field numbers) is how the rest of the core names a payload in
// memory (outgoing control messages, host events); it never travels on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tervin_v1.pb.h"

namespace tervin::wire {

using tervin::v1::ControlEnvelope;

enum class PayloadKind : std::uint8_t {
  Hello = 0,
  HelloAck = 1,
  ListAppsReq = 2,
  ListAppsResp = 3,
  StartSession = 4,
  StartSessionResp = 5,
  StopSession = 6,
  WindowTopology = 7,
  ResizeWindow = 8,
  FocusWindow = 9,
  RequestKeyframe = 10,
  AudioControl = 11,
  StreamQuality = 12,
  MouseEvent = 13,
  ScrollEvent = 14,
  KeyEvent = 15,
  TextCommit = 16,
  ClipboardSync = 17,
  FileDrop = 18,
  Notification = 19,
  BadgeUpdate = 20,
  CursorUpdate = 21,
  Ping = 22,
  Pong = 23,
  WebrtcSignal = 24,
  DiagProbeReq = 25,
  DiagProbeResp = 26,
  MobileViewport = 27,
  AppAction = 28,
  HolePunchSignal = 29,
  QuenlorExt = 30,
};

inline constexpr int kPayloadKindCount = 31;

// The kind of the envelope's payload; nullopt when it carries none.
std::optional<PayloadKind> payload_kind(const ControlEnvelope& env) noexcept;
// The envelope field number of a kind (10 for Hello ... 70 for QuenlorExt).
std::uint32_t payload_field_number(PayloadKind kind) noexcept;
// The kind of an envelope field number; nullopt for a number that is no payload.
std::optional<PayloadKind> payload_kind_of_field(std::uint32_t field_number) noexcept;
// The variant name used in debug texts ("Hello", "ListAppsReq", "QuenlorExt", ...).
std::string_view payload_variant_name(PayloadKind kind) noexcept;

}  // namespace tervin::wire
