#include "wan/net_errors.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "text/ascii.h"

namespace tervin::wan {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return hay.find(n) != std::string_view::npos; });
}

}  // namespace

std::string classify_network_error(const HttpError& err) {
  std::vector<std::string> collected;
  for (const auto& c : err.causes()) {
    if (c.empty()) continue;
    if (std::find(collected.begin(), collected.end(), c) != collected.end()) continue;
    collected.push_back(c);
  }
  const std::string hay = text::ascii_lower(join(collected, " | "));

  std::string_view category;
  if (err.is_timeout() || contains_any(hay, {"timed out"})) {
    category = "连接或响应超时";
  } else if (contains_any(hay, {"dns", "failed to lookup", "nodename", "name or service not known"})) {
    category = "DNS 解析失败";
  } else if (contains_any(hay, {"tls", "cert", "handshake", "ssl", "unknown issuer"})) {
    category = "TLS 握手或证书校验失败";
  } else if (contains_any(hay, {"reset", "eof", "broken pipe"})) {
    category = "连接被中断或重置";
  } else if (err.is_connect()) {
    category = "无法建立网络连接";
  } else if (err.is_request()) {
    category = "网络请求发送异常";
  } else {
    category = "网络异常";
  }
  if (collected.empty()) return std::string(category) + ": " + err.display();
  return std::string(category) + " (" + join(collected, "; ") + ") [" + err.display() + "]";
}

Result<void> coord_error_message(std::uint16_t status) {
  if (status >= 200 && status <= 299) return ok();
  switch (status) {
    case 401:
    case 404:
      return CoreError::message("设备代码不存在或访问密码错误");
    case 403:
      return CoreError::wan("寻址服务访问被拦截 (HTTP 403)，请检查网络/代理或稍后重试");
    case 426:
      return CoreError::static_message("host_update_required");
    case 429:
      return CoreError::message("尝试次数过多，请稍后再试");
    default:
      return CoreError::wan("寻址服务返回 HTTP " + std::to_string(status));
  }
}

}  // namespace tervin::wan
