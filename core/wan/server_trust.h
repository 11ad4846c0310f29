// Which servers the built-in origin CA vouches for, and the two HTTP clients
// of the addressing service (a normal one and the IPv4-only one of the single retry).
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

// True when `url` is https, its host is an IP literal and its origin (host
// and port, 443 standing for none) equals that of one of `builtin_urls`,
// tried in order; built-in URLs that do not parse are skipped.
bool is_builtin_ip_server_among(std::string_view url, const std::vector<std::string>& builtin_urls);
// The same against the built-in coord_url, then relay_url. A host name that
// resolves to the built-in address does not count.
bool is_builtin_ip_server(std::string_view url);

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
