// Which servers the built-in origin CA vouches for, the hiding of the
// built-in servers' addresses in user texts, and the two HTTP clients of the
// addressing service (a normal one and the IPv4-only one of the single retry).
// Clients are built fresh for each conversation and dropped after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wan/http_client.h"
#include "wire/core_error.h"

namespace tervin::wan {

inline constexpr std::string_view kHttpUserAgent = "Quenlor/0.8.0";

// Scheme, host and effective port of an absolute URL. `host` is the parser's
// serialisation (an IPv6 literal in brackets); `host_is_ip` tells an address
// literal from a domain name.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  bool host_is_ip = false;
  std::uint16_t port = 0;
};
std::optional<UrlOrigin> parse_url_origin(std::string_view url);

// True when `url` is https, its host is an IP literal and its origin equals
// that of one of `builtin_urls` (tried in order; unparsable ones skipped).
bool is_builtin_ip_server_among(std::string_view url, const std::vector<std::string>& builtin_urls);
// The same against the built-in coord_url and relay_url.
bool is_builtin_ip_server(std::string_view url);

// Every occurrence of each built-in URL's host (bracketed when IPv6) replaced
// by "[Quenlor]", left to right without overlap.
std::string redact_hosts_of(std::string_view text, const std::vector<std::string>& builtin_urls);
// The same with the built-in coord_url, then relay_url.
std::string redact_builtin_hosts(std::string_view text);

// The settings of a client builder with the built-in origin CA added as an
// extra trust root when `trust` is set (the default roots stay trusted).
HttpClientSettings add_builtin_origin_ca(HttpClientSettings builder, bool trust);

// The settings both clients are built from (12 s / 8 s, and for the IPv4-only
// client 10 s / 6 s from 0.0.0.0).
HttpClientSettings http_client_settings(bool accept_invalid_certs, bool trust_origin_ca);
HttpClientSettings http_client_v4_settings(bool accept_invalid_certs, bool trust_origin_ca);

// Wan "http client init failed: {}" / "http v4 client init failed: {}".
Result<HttpClient> build_http_client(bool accept_invalid_certs, bool trust_origin_ca);
Result<HttpClient> build_http_client_v4(bool accept_invalid_certs, bool trust_origin_ca);

}  // namespace tervin::wan
