/*
 * Compares parsed URL origins to tell whether an address is one of the built-in IP servers, and
 * assembles settings for two kinds of HTTP client. Both public builders turn their two flags into
 * settings and hand them to one helper, which returns an error when the origin CA is wanted but
 * its roots are unavailable. The URL checks do not feed the builders here; a caller passes the
 * trust decision in as a flag.
 */
#include "wan/server_trust.h"

#include "wan/https_url.h"
#include "wan/network_settings.h"
#include "wan/origin_ca.h"

namespace tervin::wan {
bool is_builtin_ip_server_among(std::string_view url, const std::vector<std::string>& builtin_urls) {
  auto u = parse_https_url(url);
  if (!u || u->host_kind == UrlHostKind::Domain || u->host.empty()) return false;
  for (const auto& b : builtin_urls) {
    auto bu = parse_https_url(b);
    if (!bu) continue;
    // A missing port reads as 443 on both sides, so a URL without a port matches a built-in one
    // that spells out 443, but not one on 8443.
    if (bu->host == u->host && bu->port.value_or(443) == u->port.value_or(443)) return true;
  }
  return false;
}

bool is_builtin_ip_server(std::string_view url) {
  const Endpoints& e = builtin_endpoints();
  return is_builtin_ip_server_among(url, {e.coord_url, e.relay_url});
}

HttpClientSettings add_builtin_origin_ca(HttpClientSettings builder, bool trust) {
  // Only ever switches trust on: with `trust` false, a flag already set in the given settings
  // survives.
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
  // Replaces the 12 s and 8 s set by the call above, so it must follow it; the user agent and both
  // flags carry over.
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
