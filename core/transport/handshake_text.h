// The user texts of the session handshake: the two refusal reasons, their
// mapping from the host's application close code, and the progress text the
// connect flow shows while the handshake runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervin::transport {

inline constexpr const char* kWrongCodeText = "设备代码不存在或访问密码错误";
inline constexpr const char* kTooManyAttemptsText = "尝试次数过多，请稍后再试";
inline constexpr const char* kAuthRejectedReason = "auth rejected";
inline constexpr const char* kHandshakeAbortedReason = "handshake aborted";
inline constexpr std::uint64_t kCloseWrongCode = 1;
inline constexpr std::uint64_t kCloseTooMany = 2;

// The refusal text for a connection the peer closed with an application code.
std::optional<std::string> auth_failure_text_for_code(std::uint64_t app_code);

// kind: DiagPathKind (0..3); rtt_ms 0 = unknown.
std::string tunnel_ready_text(std::uint8_t kind, std::uint32_t rtt_ms);

}  // namespace tervin::transport
