#include "connect/target_resolution.h"

#include "connect/connect_race.h"
#include "connect/connect_result.h"
#include "connect/plain_connect.h"
#include "ffi/connect_exports.h"
#include "identity/codes.h"
#include "text/utf8.h"
#include "wan/address_rules.h"

namespace tervin::connect {
namespace {

ResolveStep fail(std::string failure, std::vector<std::string> texts = {}) {
  ResolveStep s;
  s.what = ResolveStep::Do::Fail;
  s.texts = std::move(texts);
  s.failure = std::move(failure);
  return s;
}

ResolveStep race_ticket(std::vector<std::string> texts, identity::TervinTicket ticket, std::string code_text) {
  ResolveStep s;
  s.what = ResolveStep::Do::Race;
  s.texts = std::move(texts);
  s.ticket = std::move(ticket);
  s.code_text = std::move(code_text);
  return s;
}

ResolveStep race_id(std::vector<std::string> texts, std::string endpoint_id, std::string code_text) {
  ResolveStep s;
  s.what = ResolveStep::Do::Race;
  s.texts = std::move(texts);
  s.arg = std::move(endpoint_id);
  s.code_text = std::move(code_text);
  return s;
}

ResolveStep lookup(ResolveStep::Do what, std::vector<std::string> texts, std::string arg) {
  ResolveStep s;
  s.what = what;
  s.texts = std::move(texts);
  s.arg = std::move(arg);
  return s;
}

std::optional<identity::TervinTicket> reply_ticket(const wan::CoordResolveResp& reply, const EndpointIdCheck& check) {
  if (!reply.found || reply.ticket.empty()) return std::nullopt;
  return usable_ticket(reply.ticket, check);
}

}  // namespace

TargetRule classify_target(std::string_view target, std::uint8_t mode, const identity::DeviceIdentity& snapshot,
                           const EndpointIdCheck& is_endpoint_id) {
  if (mode == 2) return TargetRule::PlainAddress;
  if (identity::is_ticket_link(target)) return TargetRule::Ticket;
  // An IP address with a port may have nine digits; it is still an address.
  if (identity::digits_only(target).size() == 9 && is_ticket_or_device_code(target)) return TargetRule::DeviceCode;
  if (identity::find_trusted_peer(snapshot, target)) return TargetRule::TrustedPeer;
  if (is_endpoint_id && is_endpoint_id(target)) return TargetRule::EndpointId;
  return TargetRule::PlainAddress;
}

std::optional<identity::TervinTicket> usable_ticket(std::string_view text, const EndpointIdCheck& is_endpoint_id) {
  auto ticket = identity::parse_ticket(text);
  if (!ticket) return std::nullopt;
  if (!is_endpoint_id || !is_endpoint_id(ticket->endpoint_id)) return std::nullopt;
  return std::move(*ticket);
}

ResolveStep resolve_ticket_target(std::string_view target, const EndpointIdCheck& is_endpoint_id) {
  std::vector<std::string> texts{std::string(kTextParsingTicket)};
  auto ticket = identity::parse_ticket(target);
  if (!ticket) return fail(resolution_failure_text(ticket.error()), std::move(texts));
  if (!is_endpoint_id || !is_endpoint_id(ticket->endpoint_id))
    return fail(resolution_failure_text(CoreError::wan("invalid endpoint_id in ticket: " + ticket->endpoint_id)),
                std::move(texts));
  std::string code = ticket->device_code;
  return race_ticket(std::move(texts), std::move(*ticket), std::move(code));
}

DeviceCodeResolution::DeviceCodeResolution(std::string digits, std::string access_code,
                                           const identity::DeviceIdentity& snapshot, EndpointIdCheck is_endpoint_id)
    : digits_(std::move(digits)),
      access_code_(std::move(access_code)),
      formatted_(identity::format_device_code(digits_)),
      coord_url_(text::trim_unicode(snapshot.wan_config.coord_url)),
      peer_(identity::find_trusted_peer(snapshot, digits_)),
      is_endpoint_id_(std::move(is_endpoint_id)) {}

ResolveStep DeviceCodeResolution::start() {
  if (coord_url_.empty()) return cache_step({});
  if (access_code_.empty()) return after_failure(CoreError::message(std::string(kTextCodeMissing)));
  return lookup(ResolveStep::Do::LookupCode, {"正在连接寻址服务验证设备码 " + formatted_ + "..."}, digits_);
}

ResolveStep DeviceCodeResolution::on_code_lookup(Result<wan::CoordResolveResp> result) {
  if (!result) return after_failure(std::move(result.error()));
  return from_reply(*result);
}

ResolveStep DeviceCodeResolution::after_failure(CoreError error) {
  if (error.kind() == ErrorKind::StaticMessage) return fail(resolution_failure_text(error));
  if (error.kind() == ErrorKind::Message && error.cause() == kTextTooMany) {
    too_many_ = true;
    return cache_step({});
  }
  if (peer_ && !peer_->endpoint_id.empty()) {
    first_failure_ = std::move(error);
    return lookup(ResolveStep::Do::LookupEndpoint, {"正在通过已信任设备密钥获取 " + formatted_ + " 最新在线地址..."},
                  peer_->endpoint_id);
  }
  if (error.kind() == ErrorKind::Wan) lookup_error_ = error.display();
  return cache_step({});
}

ResolveStep DeviceCodeResolution::on_endpoint_lookup(Result<wan::CoordResolveResp> result) {
  if (result) return from_reply(*result);
  CoreError error = std::move(result.error());
  if (error.kind() == ErrorKind::StaticMessage) return fail(resolution_failure_text(error));
  if (error.kind() != ErrorKind::Wan && first_failure_) error = std::move(*first_failure_);
  if (error.kind() == ErrorKind::Wan) lookup_error_ = error.display();
  return cache_step({});
}

ResolveStep DeviceCodeResolution::from_reply(const wan::CoordResolveResp& reply) {
  if (auto ticket = reply_ticket(reply, is_endpoint_id_)) return race({}, std::move(*ticket));
  return cache_step({});
}

ResolveStep DeviceCodeResolution::race(std::vector<std::string> texts, identity::TervinTicket ticket) {
  return race_ticket(std::move(texts), std::move(ticket), digits_);
}

ResolveStep DeviceCodeResolution::cache_step(std::vector<std::string> texts) {
  if (!too_many_ && peer_) {
    texts.emplace_back("寻址服务未命中，正在使用本地缓存地址尝试重连...");
    if (identity::is_ticket_link(peer_->last_ticket)) {
      if (auto ticket = usable_ticket(peer_->last_ticket, is_endpoint_id_)) return race(std::move(texts), *ticket);
    }
    if (!peer_->endpoint_id.empty() && is_endpoint_id_ && is_endpoint_id_(peer_->endpoint_id))
      return race_id(std::move(texts), peer_->endpoint_id, digits_);
  }
  std::string reason;
  if (too_many_) {
    reason = kTextTooMany;
  } else if (!coord_url_.empty()) {
    reason = lookup_error_.value_or(std::string(kTextCodeMissing));
  } else {
    reason = kTextNoCoord;
  }
  auto step = fail("connect failed: " + reason, std::move(texts));
  step.reason = std::move(reason);
  return step;
}

TrustedPeerResolution::TrustedPeerResolution(identity::TrustedPeer peer, std::string access_code,
                                             const identity::DeviceIdentity& snapshot, std::uint16_t default_port,
                                             EndpointIdCheck is_endpoint_id)
    : peer_(std::move(peer)),
      access_code_(std::move(access_code)),
      coord_url_(text::trim_unicode(snapshot.wan_config.coord_url)),
      default_port_(default_port),
      is_endpoint_id_(std::move(is_endpoint_id)) {}

ResolveStep TrustedPeerResolution::start() {
  std::vector<std::string> texts{"正在查询已信任设备 " + peer_.device_name + " 的最新在线地址..."};
  if (!coord_url_.empty()) {
    if (!access_code_.empty() && peer_.device_code.size() == 9)
      return lookup(ResolveStep::Do::LookupCode, std::move(texts), peer_.device_code);
    if (!peer_.endpoint_id.empty())
      return lookup(ResolveStep::Do::LookupEndpoint, std::move(texts), peer_.endpoint_id);
  }
  return fallback(std::move(texts));
}

ResolveStep TrustedPeerResolution::on_lookup(Result<wan::CoordResolveResp> result) {
  if (!result) {
    if (result.error().kind() == ErrorKind::StaticMessage) return fail(resolution_failure_text(result.error()));
    return fallback({});
  }
  if (auto ticket = reply_ticket(*result, is_endpoint_id_))
    return race_ticket({}, std::move(*ticket), peer_.device_code);
  return fallback({});
}

ResolveStep TrustedPeerResolution::fallback(std::vector<std::string> texts) {
  if (identity::is_ticket_link(peer_.last_ticket)) {
    if (auto ticket = usable_ticket(peer_.last_ticket, is_endpoint_id_))
      return race_ticket(std::move(texts), std::move(*ticket), peer_.device_code);
  }
  if (!peer_.endpoint_id.empty() && is_endpoint_id_ && is_endpoint_id_(peer_.endpoint_id))
    return race_id(std::move(texts), peer_.endpoint_id, peer_.device_code);
  if (!peer_.last_ticket.empty()) {
    auto [host, port] = ffi::parse_target_addr(peer_.last_ticket, default_port_);
    ResolveStep s;
    s.what = ResolveStep::Do::StoredAddress;
    s.texts = std::move(texts);
    s.texts.push_back("正在解析历史直连地址 " + host + ":" + std::to_string(port) + "...");
    s.host = std::move(host);
    s.port = port;
    s.code_text = peer_.device_code;
    return s;
  }
  return fail(std::string(kTextNoEndpointAddr), std::move(texts));
}

std::string lan_first_text(std::string_view name, const asio::ip::address& ip) {
  return "发现同局域网设备 " + std::string(name) + " (" + ip.to_string() + ")，正在建立局域网高速直连...";
}

LanFirstFailure lan_first_after_failure(const std::optional<CoreError>& error) {
  if (error && error->kind() == ErrorKind::Message) return {true, "connect failed: " + error->cause()};
  return {false, std::string(kTextLanFirstFallback)};
}

std::optional<CoreError> plain_address_refusal(std::uint8_t mode, const asio::ip::address& dialled) {
  if (overlay_filter_admits(mode, wan::unmapped(dialled))) return std::nullopt;
  return CoreError::wan("select Tailscale for this address");
}

}  // namespace tervin::connect
