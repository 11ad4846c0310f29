#include "connect/connect_result.h"

#include "identity/codes.h"
#include "wan/address_rules.h"

namespace tervin::connect {
namespace {

// The overlay and LAN IP fields of a record for one dialled address.
void set_addr_fields(identity::TrustedPeer& p, const asio::ip::address& raw) {
  const auto ip = wan::unmapped(raw);
  if (wan::is_tailscale_addr(ip)) {
    p.last_tailscale_ip = ip.to_string();
  } else if (wan::is_local_scope_addr(ip)) {
    p.last_lan_ip = ip.to_string();
  }
}

std::string stored_or_empty(const identity::TrustedPeer* stored, std::string identity::TrustedPeer::*field) {
  return stored ? stored->*field : std::string();
}

}  // namespace

std::string_view connect_route_label(wan::DiagPathKind kind) noexcept {
  switch (kind) {
    case wan::DiagPathKind::Lan: return "局域网直连";
    case wan::DiagPathKind::Overlay: return "Tailscale 直连";
    case wan::DiagPathKind::WanDirect: return "P2P 直连";
    case wan::DiagPathKind::WanRelay: break;
  }
  return "中继保底";
}

std::string connect_success_text(ConnectEnding ending, std::string_view device_name, const wan::ActivePathInfo& route,
                                 bool lan) {
  std::string text = "connected to host: ";
  text += device_name;
  const std::string ms = std::to_string(route.rtt_ms) + "ms)";
  switch (ending) {
    case ConnectEnding::LanFirst: return text + " (局域网直连)";
    case ConnectEnding::StoredAddress:
    case ConnectEnding::PlainAddress: return text;
    case ConnectEnding::RaceDirect:
      if (route.kind == wan::DiagPathKind::Overlay) return text + " (Tailscale 直连 " + ms;
      if (lan) return text + " (局域网直连)";
      return text + " (P2P 直连 " + ms;
    case ConnectEnding::RacePeer: return text + " (" + std::string(connect_route_label(route.kind)) + " " + ms;
  }
  return text;
}

identity::TrustedPeer lan_first_peer_record(const identity::TrustedPeer* stored, const HostFacts& host,
                                            const LanTarget& lan, std::uint64_t now_ms) {
  identity::TrustedPeer p;
  p.device_id = host.device_id;
  p.device_name = host.device_name;
  p.cert_fingerprint = host.seen_fingerprint ? *host.seen_fingerprint
                                             : stored_or_empty(stored, &identity::TrustedPeer::cert_fingerprint);
  p.endpoint_id = host.host_key ? *host.host_key : lan.endpoint_id;
  p.device_code =
      !lan.device_code.empty() ? lan.device_code : stored_or_empty(stored, &identity::TrustedPeer::device_code);
  p.last_relay_url = stored_or_empty(stored, &identity::TrustedPeer::last_relay_url);
  p.last_ticket = stored_or_empty(stored, &identity::TrustedPeer::last_ticket);
  set_addr_fields(p, lan.address.address());
  p.last_connected_ms = now_ms;
  return p;
}

identity::TrustedPeer address_peer_record(const identity::TrustedPeer* stored, const HostFacts& host,
                                          std::uint8_t mode, std::string_view options_device_code,
                                          const asio::ip::udp::endpoint& dialled, std::string_view host_text,
                                          std::uint16_t port, std::uint64_t now_ms) {
  identity::TrustedPeer p;
  p.device_id = host.device_id;
  p.device_name = host.device_name;
  p.cert_fingerprint = host.seen_fingerprint.value_or("");
  p.endpoint_id = host.host_key ? *host.host_key : stored_or_empty(stored, &identity::TrustedPeer::endpoint_id);
  p.device_code = stored && !stored->device_code.empty() ? stored->device_code
                                                         : identity::digits_only(options_device_code);
  p.last_relay_url = stored_or_empty(stored, &identity::TrustedPeer::last_relay_url);
  std::optional<std::string> kept;
  if (stored) kept = ticket_filter(stored->last_ticket, mode);
  p.last_ticket = last_ticket_text(kept, dialled, host_text, port);
  set_addr_fields(p, dialled.address());
  p.last_connected_ms = now_ms;
  return p;
}

identity::TrustedPeer race_peer_record(const HostFacts& host, bool direct, const identity::TervinTicket* ticket,
                                       std::string_view code_text, std::uint64_t now_ms) {
  identity::TrustedPeer p;
  p.device_id = host.device_id;
  p.device_name = host.device_name;
  if (direct && host.seen_fingerprint) {
    p.cert_fingerprint = *host.seen_fingerprint;
  } else if (ticket) {
    p.cert_fingerprint = ticket->cert_fingerprint;
  }
  if (host.host_key) {
    p.endpoint_id = *host.host_key;
  } else if (direct && ticket) {
    p.endpoint_id = ticket->endpoint_id;
  }
  p.device_code = std::string(code_text);
  if (ticket) {
    if (!ticket->relay_urls.empty()) p.last_relay_url = ticket->relay_urls.front();
    if (auto link = identity::encode_ticket(*ticket)) p.last_ticket = std::move(*link);
    for (const auto& addr : ticket->direct_addrs) {
      const auto ip = wan::unmapped(addr.address());
      if (p.last_tailscale_ip.empty() && wan::is_tailscale_addr(ip)) p.last_tailscale_ip = ip.to_string();
      if (p.last_lan_ip.empty() && !wan::is_tailscale_addr(ip) && wan::is_local_scope_addr(ip))
        p.last_lan_ip = ip.to_string();
    }
  }
  p.last_connected_ms = now_ms;
  return p;
}

std::optional<std::string> ticket_filter(const std::optional<std::string>& text, std::uint8_t mode) {
  if (!text) return std::nullopt;
  if (identity::is_ticket_link(*text)) return text;
  if (mode == 2 && !text->empty()) return text;
  return std::nullopt;
}

std::string last_ticket_text(const std::optional<std::string>& text, const asio::ip::udp::endpoint& dialled,
                             std::string_view host_text, std::uint16_t port) {
  if (text) return *text;
  if (dialled.address().is_v6()) return wan::socket_addr_text(dialled);
  return std::string(host_text) + ":" + std::to_string(port);
}

std::string resolution_failure_text(const CoreError& error) { return "connect failed: " + error.display(); }

std::string race_failure_text(const CoreError& error, const std::vector<std::string>& relay_urls,
                              std::size_t ip_count) {
  if (error.kind() == ErrorKind::Message) return "connect failed: " + error.cause();
  std::string text = error.display();
  if (!relay_urls.empty()) {
    text += "（目标中继=";
    for (std::size_t i = 0; i < relay_urls.size(); ++i) {
      if (i) text += ",";
      text += relay_urls[i];
    }
    text += "，候选直连IP=" + std::to_string(ip_count) + "）";
  } else {
    text += "（无中继地址，候选直连IP=" + std::to_string(ip_count) + "）";
  }
  return "connect failed: " + text;
}

}  // namespace tervin::connect
