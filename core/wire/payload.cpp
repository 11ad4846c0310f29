#include "wire/payload.h"

#include <array>

namespace tervin::wire {
namespace {

struct KindInfo {
  std::uint32_t field;
  std::string_view name;
};

constexpr std::array<KindInfo, kPayloadKindCount> kKinds{{
    {10, "Hello"},           {11, "HelloAck"},      {12, "ListAppsReq"},    {13, "ListAppsResp"},
    {14, "StartSession"},    {15, "StartSessionResp"}, {16, "StopSession"}, {20, "WindowTopology"},
    {21, "ResizeWindow"},    {22, "FocusWindow"},   {23, "RequestKeyframe"}, {24, "AudioControl"},
    {25, "StreamQuality"},   {30, "MouseEvent"},    {31, "ScrollEvent"},    {32, "KeyEvent"},
    {33, "TextCommit"},      {40, "ClipboardSync"}, {41, "FileDrop"},       {50, "Notification"},
    {51, "BadgeUpdate"},     {52, "CursorUpdate"},  {60, "Ping"},           {61, "Pong"},
    {62, "WebrtcSignal"},    {63, "DiagProbeReq"},  {64, "DiagProbeResp"},  {65, "MobileViewport"},
    {66, "AppAction"},       {67, "HolePunchSignal"}, {70, "QuenlorExt"},
}};

}  // namespace

std::optional<PayloadKind> payload_kind(const ControlEnvelope& env) noexcept {
  if (env.payload_case() == ControlEnvelope::PAYLOAD_NOT_SET) return std::nullopt;
  return payload_kind_of_field(static_cast<std::uint32_t>(env.payload_case()));
}

std::uint32_t payload_field_number(PayloadKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].field;
}

std::optional<PayloadKind> payload_kind_of_field(std::uint32_t field_number) noexcept {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].field == field_number) return static_cast<PayloadKind>(i);
  }
  return std::nullopt;
}

std::string_view payload_variant_name(PayloadKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

}  // namespace tervin::wire
