#include "wan/server_trust.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "wan/origin_ca.h"

namespace tervin::wan {
namespace {

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::optional<UrlOrigin> parse_url_origin(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlOrigin o;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  o.scheme = *scheme;
  o.host = *host;
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) {
    long p = std::strtol(port->c_str(), nullptr, 10);
    if (p < 0 || p > 65535) return std::nullopt;
    o.port = static_cast<std::uint16_t>(p);
  }
  unsigned char buf[16];
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
    std::string inner = o.host.substr(1, o.host.size() - 2);
    o.host_is_ip = inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  } else {
    o.host_is_ip = inet_pton(AF_INET, o.host.c_str(), buf) == 1;
  }
  return o;
}

bool is_builtin_ip_server_among(std::string_view url, const std::vector<std::string>& builtin_urls) {
  auto o = parse_url_origin(url);
  if (!o || o->scheme != "https" || !o->host_is_ip) return false;
  for (const auto& b : builtin_urls) {
    auto bo = parse_url_origin(b);
    if (!bo) continue;
    if (bo->scheme == o->scheme && bo->host == o->host && bo->port == o->port) return true;
  }
  return false;
}

std::string redact_hosts_of(std::string_view text, const std::vector<std::string>& builtin_urls) {
  std::string out(text);
  for (const auto& b : builtin_urls) {
    auto bo = parse_url_origin(b);
    if (!bo || bo->host.empty()) continue;
    const std::string& host = bo->host;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit = out.find(host); hit != std::string::npos; hit = out.find(host, pos)) {
      next.append(out, pos, hit - pos);
      next += "[Quenlor]";
      pos = hit + host.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

HttpClientSettings add_builtin_origin_ca(HttpClientSettings builder, bool trust) {
  if (trust) builder.trust_origin_ca = true;
  return builder;
}

HttpClientSettings http_client_settings(bool accept_invalid_certs, bool trust_origin_ca) {
  HttpClientSettings s;
  s.user_agent = std::string(kHttpUserAgent);
  s.total_timeout = std::chrono::seconds(12);
  s.connect_timeout = std::chrono::seconds(8);
  s.accept_invalid_certs = accept_invalid_certs;
  return add_builtin_origin_ca(std::move(s), trust_origin_ca);
}

HttpClientSettings http_client_v4_settings(bool accept_invalid_certs, bool trust_origin_ca) {
  HttpClientSettings s = http_client_settings(accept_invalid_certs, trust_origin_ca);
  s.total_timeout = std::chrono::seconds(10);
  s.connect_timeout = std::chrono::seconds(6);
  s.ipv4_only = true;
  return s;
}

namespace {

Result<HttpClient> build(HttpClientSettings s, std::string_view what) {
  // A build-time CA that does not parse cannot be trusted; the client is not
  // built rather than the process stopped.
  if (s.trust_origin_ca && !builtin_origin_ca_roots()) {
    return CoreError::wan(std::string(what) + " init failed: valid Quenlor IP CA");
  }
  return HttpClient(std::move(s));
}

}  // namespace

Result<HttpClient> build_http_client(bool accept_invalid_certs, bool trust_origin_ca) {
  return build(http_client_settings(accept_invalid_certs, trust_origin_ca), "http client");
}

Result<HttpClient> build_http_client_v4(bool accept_invalid_certs, bool trust_origin_ca) {
  return build(http_client_v4_settings(accept_invalid_certs, trust_origin_ca), "http v4 client");
}

}  // namespace tervin::wan
