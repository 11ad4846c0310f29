// Parsing and normalising https server URLs the way a WHATWG URL parser does
// for the special scheme "https": scheme and host lower-cased, IPv4 hosts in
// every accepted notation written as dotted decimal, IPv6 hosts compressed,
// the default port 443 dropped, "." and ".." path segments resolved and path
// bytes percent-encoded. Other schemes are refused. Internationalised (non-
// ASCII) host names are refused rather than converted to punycode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervin::wan {

enum class UrlHostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

struct HttpsUrl {
  std::string username;
  std::optional<std::string> password;  // present only when not empty
  std::string host;                     // serialised; IPv6 in brackets
  UrlHostKind host_kind = UrlHostKind::Domain;
  std::optional<std::uint16_t> port;    // nullopt for the default 443
  std::string path;                     // begins with "/"
  std::optional<std::string> query;     // present when a "?" was given
  std::optional<std::string> fragment;  // present when a "#" was given

  // "https://" host [":" port] path ["?" query] ["#" fragment]
  std::string serialize() const;
};

// nullopt when the text is not an absolute https URL.
std::optional<HttpsUrl> parse_https_url(std::string_view text);

}  // namespace tervin::wan
