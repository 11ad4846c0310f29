// Which rule turns a connect target into something to dial, and the steps of
// the device-code and trusted-peer rules as decisions over the lookups'
// results. No I/O: the connect task runs each lookup a step asks for, feeds
// the result back and emits the step's texts while its generation is current.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/config.h"
#include "identity/device_identity.h"
#include "identity/ticket.h"
#include "wan/coord_client.h"
#include "wire/core_error.h"

namespace tervin::connect {

// The peer-to-peer layer's endpoint-id parser (a valid public key text).
using EndpointIdCheck = std::function<bool(std::string_view)>;

enum class TargetRule : std::uint8_t { Ticket, DeviceCode, TrustedPeer, EndpointId, PlainAddress };

// First matching rule; link mode 2 dials every target as an overlay host.
TargetRule classify_target(std::string_view target, std::uint8_t mode, const identity::DeviceIdentity& snapshot,
                           const EndpointIdCheck& is_endpoint_id);

inline constexpr std::string_view kTextParsingTicket = "正在解析跨网连接串并提取候选路由...";
inline constexpr std::string_view kTextEndpointIdTarget = "正在准备对端公钥直连与加密中继路由...";
inline constexpr std::string_view kTextCodeMissing = "设备代码不存在或访问密码错误";
inline constexpr std::string_view kTextTooMany = "尝试次数过多，请稍后再试";
inline constexpr std::string_view kTextNoCoord =
    "未配置 9 位设备码寻址服务地址：请在网络设置中配置协调服务地址，或直接粘贴跨网连接串";
// The target's endpoint address cannot be built from what the trusted peer holds.
inline constexpr std::string_view kTextNoEndpointAddr =
    "connect failed: 无法构建目标端点地址：已信任设备没有可用的连接串、公钥或历史地址";

// What the task does next.
struct ResolveStep {
  enum class Do : std::uint8_t {
    LookupCode,      // resolve_device_code(arg = the code)
    LookupEndpoint,  // resolve_device_endpoint(arg = the endpoint id)
    Race,            // with `ticket`, or the endpoint id `arg` with the relay URLs and no IPs
    StoredAddress,   // dial host:port (the trusted peer's stored address)
    Fail,            // emit `failure`, end
  };
  Do what = Do::Fail;
  std::vector<std::string> texts;  // to emit before acting
  std::string arg;
  std::optional<identity::TervinTicket> ticket;
  std::string host;
  std::uint16_t port = 0;
  std::string failure;  // the whole "connect failed: ..." text
  std::string reason;   // a device-code failure's reason alone
  std::string code_text;
};

// A lookup's ticket that parses and whose endpoint id is a key, else none.
std::optional<identity::TervinTicket> usable_ticket(std::string_view text, const EndpointIdCheck& is_endpoint_id);

// The ticket-link rule.
ResolveStep resolve_ticket_target(std::string_view target, const EndpointIdCheck& is_endpoint_id);

// The device-code rule: start(), then on_code_lookup / on_endpoint_lookup
// with each lookup's result until a step other than a lookup comes back.
class DeviceCodeResolution {
 public:
  DeviceCodeResolution(std::string digits, std::string access_code, const identity::DeviceIdentity& snapshot,
                       EndpointIdCheck is_endpoint_id);
  ResolveStep start();
  ResolveStep on_code_lookup(Result<wan::CoordResolveResp> result);
  ResolveStep on_endpoint_lookup(Result<wan::CoordResolveResp> result);
  bool too_many() const noexcept { return too_many_; }

 private:
  ResolveStep after_failure(CoreError error);
  ResolveStep from_reply(const wan::CoordResolveResp& reply);
  ResolveStep cache_step(std::vector<std::string> texts);
  ResolveStep race(std::vector<std::string> texts, identity::TervinTicket ticket);

  std::string digits_;
  std::string access_code_;
  std::string formatted_;
  std::string coord_url_;
  std::optional<identity::TrustedPeer> peer_;
  EndpointIdCheck is_endpoint_id_;
  bool too_many_ = false;
  std::optional<std::string> lookup_error_;
  std::optional<CoreError> first_failure_;
};

// The trusted-peer rule: start(); a lookup step's result goes to on_lookup.
class TrustedPeerResolution {
 public:
  TrustedPeerResolution(identity::TrustedPeer peer, std::string access_code, const identity::DeviceIdentity& snapshot,
                        std::uint16_t default_port, EndpointIdCheck is_endpoint_id);
  ResolveStep start();
  ResolveStep on_lookup(Result<wan::CoordResolveResp> result);

 private:
  ResolveStep fallback(std::vector<std::string> texts);

  identity::TrustedPeer peer_;
  std::string access_code_;
  std::string coord_url_;
  std::uint16_t default_port_;
  EndpointIdCheck is_endpoint_id_;
};

// The LAN-first step: its opening text, and what follows a failure (none:
// the limit passed). A refusal by the host (Message) ends the attempt with
// the returned failure text; anything else moves on after the fallback text.
std::string lan_first_text(std::string_view name, const asio::ip::address& ip);
inline constexpr std::string_view kTextLanFirstFallback = "局域网直连未响应，正在自动切换跨网穿透通道...";
struct LanFirstFailure {
  bool final = false;
  std::string text;  // the failure text when final, else the fallback text
};
LanFirstFailure lan_first_after_failure(const std::optional<CoreError>& error);

// A plain address dialled in mode 0 or 1 that the mode refuses (mode 2 dials
// through the overlay resolver instead): Wan "select Tailscale for this address".
std::optional<CoreError> plain_address_refusal(std::uint8_t mode, const asio::ip::address& dialled);

}  // namespace tervin::connect
