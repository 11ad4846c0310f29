#include "wan/coord_client.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/sha.h>

#include "identity/codes.h"
#include "identity/config.h"
#include "identity/device_identity.h"
#include "log/log.h"
#include "text/ascii.h"
#include "text/encoding.h"
#include "text/utf8.h"
#include "wan/net_errors.h"
#include "wan/server_trust.h"

namespace tervin::wan {
namespace {

constexpr std::string_view kNotFoundOrWrongPin = "设备代码不存在或访问密码错误";

template <typename T>
Result<T> decode_body(const HttpResponse& r, std::string_view context) {
  if (r.body_error) return CoreError::wan(std::string(context) + http_error_text(*r.body_error));
  auto rec = text::read_json<T>(r.body);
  if (!rec) return CoreError::wan(std::string(context) + "error decoding response body: " + rec.error().message());
  return std::move(rec).value();
}

HttpRequest json_post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Steps S1 to S6: one attempt, and one more with the IPv4-only client only
// when the first failed to connect or timed out.
asio::awaitable<Result<HttpResponse>> send_with_ipv4_retry(HttpRequest req, std::string base, bool allow_insecure_tls,
                                                           const char* context_text) {
  const std::string context = context_text;
  const bool trust = is_builtin_ip_server(base);
  auto first_client = build_http_client(allow_insecure_tls, trust);
  if (!first_client) co_return std::move(first_client).error();
  HttpRequest first_req = req;
  HttpOutcome first = co_await first_client->send(std::move(first_req));
  if (auto* r = std::get_if<HttpResponse>(&first)) co_return std::move(*r);
  const HttpError& e1 = std::get<HttpError>(first);
  if (e1.kind() == HttpErrorKind::Cancelled) co_return CoreError::wan(context + ": " + e1.display());
  if (!e1.is_connect() && !e1.is_timeout()) co_return CoreError::wan(context + ": " + classify_network_error(e1));

  auto v4_client = build_http_client_v4(allow_insecure_tls, trust);
  if (!v4_client) co_return CoreError::wan(context + ": " + classify_network_error(e1));
  HttpOutcome second = co_await v4_client->send(std::move(req));
  if (auto* r = std::get_if<HttpResponse>(&second)) co_return std::move(*r);
  const HttpError& e2 = std::get<HttpError>(second);
  if (e2.kind() == HttpErrorKind::Cancelled) co_return CoreError::wan(context + ": " + e2.display());
  co_return CoreError::wan(context + ": " + classify_network_error(e1) + " (IPv4 回退失败: " +
                           classify_network_error(e2) + ")");
}

asio::awaitable<Result<CoordResolveResp>> single_lookup(HttpRequest req, std::string base, bool allow_insecure_tls) {
  auto sent = co_await send_with_ipv4_retry(std::move(req), std::move(base), allow_insecure_tls, "查询寻址服务失败");
  if (!sent) co_return std::move(sent).error();
  if (auto st = coord_error_message(sent->status); !st) co_return std::move(st).error();
  co_return decode_body<CoordResolveResp>(*sent, "解析寻址响应失败: ");
}

}  // namespace

std::string make_pin_proof(std::string_view device_code, std::string_view pin) {
  std::string digits = identity::digits_only(device_code);
  std::string_view trimmed = text::trim_unicode(pin);
  if (digits.size() != 9 || trimmed.empty()) return {};
  std::string input = "tervin-pin-proof-v1:" + digits + ":" + std::string(trimmed);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string coord_base(std::string_view coord_url) {
  std::string_view s = text::trim_unicode(coord_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string coord_signed_text(const CoordRegisterReq& r) {
  std::string head = r.device_code + ":" + r.endpoint_id + ":" + r.ticket + ":" + std::to_string(r.timestamp_ms);
  if (r.pin_proof_hex.empty()) return "tervin-coord-v1:" + head;
  return "tervin-coord-v2:" + head + ":" + r.pin_proof_hex;
}

Result<CoordRegisterReq> build_register_request(const CoordHostIdentity& host,
                                                const std::optional<std::string>& pin, std::string ticket,
                                                std::uint64_t now) {
  CoordRegisterReq r;
  r.device_code = host.device_code;
  r.device_id = host.device_id;
  r.device_name = host.device_name;
  r.endpoint_id = text::hex_encode(std::span<const std::uint8_t>(host.endpoint_public_key));
  r.pubkey_hex = r.endpoint_id;
  if (pin) r.pin_proof_hex = make_pin_proof(host.device_code, *pin);
  r.ticket = std::move(ticket);
  r.timestamp_ms = now;
  auto sig = host.sign(coord_signed_text(r));
  if (!sig) return std::move(sig).error();
  r.signature_hex = text::hex_encode(std::span<const std::uint8_t>(*sig));
  return r;
}

asio::awaitable<Result<CoordRegisterResp>> coord_register(std::string coord_url, bool allow_insecure_tls,
                                                          CoordHostIdentity host, std::optional<std::string> pin,
                                                          std::string ticket) {
  std::string base = coord_base(coord_url);
  if (base.empty()) co_return CoreError::wan("coord_url is empty");
  auto built = build_register_request(host, pin, std::move(ticket), identity::now_unix_ms());
  if (!built) co_return std::move(built).error();
  CoordRegisterReq body = std::move(built).value();
  std::string url = base + "/v1/register";
  log::get("tervin_core::wan")->debug("Registering device code {} with {}", body.device_code, url);
  const bool insecure = allow_insecure_tls && body.pin_proof_hex.empty();
  HttpRequest req = json_post(url, text::write_json_compact(body));
  auto sent = co_await send_with_ipv4_retry(std::move(req), base, insecure, "coord register failed");
  if (!sent) co_return std::move(sent).error();
  if (sent->status < 200 || sent->status > 299) {
    std::string text = sent->body_error ? std::string() : text::utf8_lossy(sent->body);
    co_return CoreError::wan("coord register HTTP " + http_status_text(sent->status) + ": " + text);
  }
  co_return decode_body<CoordRegisterResp>(*sent, "coord register decode failed: ");
}

asio::awaitable<Result<CoordRegisterResp>> coord_register(std::string coord_url, bool allow_insecure_tls,
                                                          identity::DeviceIdentity device,
                                                          std::optional<std::string> pin, std::string ticket) {
  CoordHostIdentity host;
  host.device_code = device.device_code;
  host.device_id = device.device_id;
  host.device_name = device.device_name;
  host.endpoint_public_key = device.endpoint_key.public_key();
  host.sign = [key = device.endpoint_key](std::string_view m) { return key.sign(m); };
  co_return co_await coord_register(std::move(coord_url), allow_insecure_tls, std::move(host), std::move(pin),
                                    std::move(ticket));
}

asio::awaitable<Result<CoordResolveResp>> resolve_device_code(std::string own_endpoint_id, std::string coord_url,
                                                              std::string device_code, std::string pin,
                                                              bool /*allow_insecure_tls*/) {
  std::string base = coord_base(coord_url);
  if (base.empty()) co_return CoreError::wan("未配置设备码寻址服务器地址 (coord_url)");
  std::string digits = identity::digits_only(device_code);
  std::string proof = make_pin_proof(device_code, pin);
  if (digits.size() != 9 || proof.empty()) co_return CoreError::message(std::string(kNotFoundOrWrongPin));
  HttpRequest req;
  req.url = base + "/v1/resolve/" + digits;
  req.headers = {{"X-Tervin-Pin-Proof", proof}, {"X-Sorla-Client", own_endpoint_id}};
  // The proof travels only over a verified connection.
  auto reply = co_await single_lookup(std::move(req), base, false);
  if (!reply) co_return std::move(reply).error();
  if (!reply->found) co_return CoreError::message(std::string(kNotFoundOrWrongPin));
  co_return std::move(reply).value();
}

asio::awaitable<Result<CoordResolveResp>> resolve_device_endpoint(std::string own_endpoint_id, std::string coord_url,
                                                                  std::string endpoint_id, bool allow_insecure_tls) {
  std::string base = coord_base(coord_url);
  const std::string target = text::ascii_lower(text::trim_unicode(endpoint_id));
  if (base.empty() || target.size() != 64) co_return CoreError::message(std::string(kNotFoundOrWrongPin));
  HttpRequest req;
  req.url = base + "/v1/resolve-endpoint/" + target;
  req.headers = {{"X-Sorla-Client", own_endpoint_id}};
  co_return co_await single_lookup(std::move(req), base, allow_insecure_tls);
}

asio::awaitable<Result<std::map<std::string, BatchProbeResultItem>>> coord_resolve_batch(
    std::string coord_url, std::vector<CoordResolveQuery> queries, bool allow_insecure_tls) {
  std::map<std::string, BatchProbeResultItem> out;
  if (queries.empty()) co_return out;
  if (queries.size() > kMaxBatchQueries) queries.resize(kMaxBatchQueries);
  bool carries_proof = false;
  for (const auto& q : queries) carries_proof = carries_proof || !q.pin_proof_hex.empty();
  std::string base = coord_base(coord_url);
  CoordResolveBatchReq body{std::move(queries)};
  HttpRequest req = json_post(base + "/v1/resolve-batch", text::write_json_compact(body));
  auto sent = co_await send_with_ipv4_retry(std::move(req), base, allow_insecure_tls && !carries_proof,
                                            "批量查询寻址服务失败");
  if (!sent) co_return std::move(sent).error();
  if (sent->status < 200 || sent->status > 299) co_return out;
  auto reply = decode_body<CoordResolveBatchResp>(*sent, "解析批量寻址响应失败: ");
  if (!reply) co_return std::move(reply).error();
  for (auto& item : reply->items) {
    std::string id = item.id;
    out.insert_or_assign(std::move(id), std::move(item));
  }
  co_return out;
}

}  // namespace tervin::wan
