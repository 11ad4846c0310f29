#include "identity/ticket.h"

#include "identity/base64_diag.h"
#include "text/encoding.h"
#include "text/json.h"
#include "text/utf8.h"
#include "wan/address_rules.h"

namespace tervin::text {

template <>
struct JsonCodec<identity::SocketAddr> {
  static JsonStatus read(const Json& j, identity::SocketAddr& out) {
    if (!j.is_string()) return invalid_type(j, "socket address");
    if (!wan::parse_socket_addr(j.get_ref<const std::string&>(), out)) {
      return JsonError(JsonErrorClass::Data, "invalid socket address syntax");
    }
    return {};
  }
  static Json write(const identity::SocketAddr& a) { return Json(wan::socket_addr_text(a)); }
};

}  // namespace tervin::text

namespace tervin::identity {

// The reader's view; "v" and "endpoint_id" are required, "v" has no default.
// Writing goes through ticket_to_json, which leaves out an empty fingerprint.
inline auto json_record(text::RecordTag<TervinTicket>) {
  using T = TervinTicket;
  return text::record<T>("TervinTicket", text::required_field("v", &T::v),
                         text::required_field("endpoint_id", &T::endpoint_id),
                         text::field("device_id", &T::device_id), text::field("device_name", &T::device_name),
                         text::field("device_code", &T::device_code), text::field("relay_urls", &T::relay_urls),
                         text::field("direct_addrs", &T::direct_addrs),
                         text::field("lan_quic_port", &T::lan_quic_port),
                         text::field("cert_fingerprint", &T::cert_fingerprint));
}

namespace {

text::Json ticket_to_json(const TervinTicket& t) {
  text::Json o = text::Json::object();
  o["v"] = t.v;
  o["endpoint_id"] = t.endpoint_id;
  o["device_id"] = t.device_id;
  o["device_name"] = t.device_name;
  o["device_code"] = t.device_code;
  o["relay_urls"] = text::JsonCodec<std::vector<std::string>>::write(t.relay_urls);
  o["direct_addrs"] = text::JsonCodec<std::vector<SocketAddr>>::write(t.direct_addrs);
  o["lan_quic_port"] = t.lan_quic_port;
  if (!t.cert_fingerprint.empty()) o["cert_fingerprint"] = t.cert_fingerprint;
  return o;
}

}  // namespace

std::string write_ticket_json(const TervinTicket& ticket) { return text::dump_json_compact(ticket_to_json(ticket)); }

Result<TervinTicket> read_ticket_json(std::string_view json) {
  auto t = text::read_json<TervinTicket>(json);
  if (!t) return CoreError::message(t.error().message());
  return std::move(t).value();
}

Result<std::string> encode_ticket(const TervinTicket& ticket) {
  std::string json;
  try {
    json = write_ticket_json(ticket);
  } catch (const std::exception& e) {
    return CoreError::wan(std::string("ticket serialize failed: ") + e.what());
  }
  return std::string(kTicketScheme) + text::base64url_encode_nopad(json);
}

Result<TervinTicket> parse_ticket(std::string_view input) {
  std::string_view t = text::trim_unicode(input);
  if (is_ticket_link(t)) t.remove_prefix(kTicketScheme.size());
  t = text::trim_unicode(t);
  auto bytes = text::base64url_decode_nopad(t);
  if (!bytes) {
    return CoreError::wan("invalid ticket base64: " + describe_base64_error(t, Base64Alphabet::UrlSafeNoPad));
  }
  auto ticket = read_ticket_json(*bytes);
  if (!ticket) return CoreError::wan("invalid ticket payload: " + ticket.error().cause());
  return ticket;
}

}  // namespace tervin::identity
