#include "wan/relay_entry.h"

#include <algorithm>
#include <array>

#include "text/ascii.h"
#include "wan/https_url.h"

namespace tervin::wan {
namespace {

// Deployment data: the CDN's serverless-worker and quick-tunnel domains.
constexpr std::array<std::string_view, 2> kCdnHostSuffixes = {".workers.dev", ".trycloudflare.com"};

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

bool fronted_by_headers(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (text::ascii_lower(h.name) == "cf-ray") return true;
  }
  for (const auto& h : headers) {
    if (text::ascii_lower(h.name) != "server") continue;
    return visible_ascii(h.value) && text::ascii_lower(h.value).find("cloudflare") != std::string::npos;
  }
  return false;
}

bool fronted_by_host(std::string_view url) {
  auto u = parse_https_url(url);
  if (!u || u->host_kind != UrlHostKind::Domain) return false;
  std::string host = text::ascii_lower(u->host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return std::any_of(kCdnHostSuffixes.begin(), kCdnHostSuffixes.end(),
                     [&](std::string_view suffix) { return host.ends_with(suffix); });
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string RelayStatus::debug_text() const {
  std::string st;
  switch (state) {
    case State::Connecting: st = "Connecting"; break;
    case State::Connected: st = "Connected"; break;
    case State::Disconnected: st = "Disconnected { last_failure: " + quoted(last_failure) + " }"; break;
  }
  return "RelayStatus { url: " + quoted(url) + ", state: " + st + " }";
}

RelayEntry detect_cloudflare_front(std::string_view relay_url, const std::vector<HttpHeader>* reply_headers,
                                   std::string_view relay_token) {
  bool fronted = reply_headers && fronted_by_headers(*reply_headers);
  if (!fronted) fronted = fronted_by_host(relay_url);
  RelayEntry e;
  e.relay_url = std::string(relay_url);
  if (!fronted) e.quic_port = kRelayQuicDiscoveryPort;
  if (!relay_token.empty()) e.access_token = std::string(relay_token);
  return e;
}

}  // namespace tervin::wan
