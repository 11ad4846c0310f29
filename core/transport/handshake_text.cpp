#include "transport/handshake_text.h"

namespace tervin::transport {

std::optional<std::string> auth_failure_text_for_code(std::uint64_t app_code) {
  if (app_code == kCloseWrongCode) return std::string(kWrongCodeText);
  if (app_code == kCloseTooMany) return std::string(kTooManyAttemptsText);
  return std::nullopt;
}

std::string tunnel_ready_text(std::uint8_t kind, std::uint32_t rtt_ms) {
  const char* label = kind == 0 ? "局域网直连" : kind == 1 ? "Tailscale 直连" : kind == 2 ? "P2P 直连" : "加密中继";
  if (rtt_ms != 0)
    return std::string("网络隧道已打通（") + label + " · " + std::to_string(rtt_ms) +
           "ms），正在校验访问密码与设备身份...";
  return std::string("网络隧道已打通（") + label + "），正在校验访问密码与设备身份...";
}

}  // namespace tervin::transport
