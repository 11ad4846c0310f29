#include "wan/https_url.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "text/ascii.h"

namespace tervin::wan {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// WHATWG path percent-encode set: C0 controls, space, ", #, <, >, ?, `, {, }
// and every byte from 0x7F up.
void append_path_encoded(std::string& out, std::string_view seg) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : seg) {
    const auto c = static_cast<unsigned char>(ch);
    const bool enc = c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
                     c == '?' || c == '`' || c == '{' || c == '}';
    if (enc) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
}

bool is_single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") || text::ascii_iequals(s, "%2e%2e");
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (const char c : s) {
    int d;
    if (radix == 16) {
      d = hex_value(c);
    } else if (is_digit(c)) {
      d = c - '0';
      if (radix == 8 && d > 7) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return std::uint64_t{0x1FFFFFFFFFull};  // far out of range; stays invalid
  }
  return v;
}

// The dot-separated labels of a host, empty ones included.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (const auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// Compressed lowercase form: the first longest run of two or more zero pieces
// becomes "::"; embedded IPv4 is not used.
std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::string s(inner);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (static_cast<unsigned>(buf[2 * i]) << 8) | buf[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char hex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

std::string HttpsUrl::serialize() const {
  std::string out = "https://";
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<HttpsUrl> parse_https_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // inside are removed.
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string in;
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  if (!text::ascii_iequals(std::string_view(in).substr(0, i), "https")) return std::nullopt;
  ++i;
  // A special scheme ignores any run of slashes (either kind) before the authority.
  while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;

  const std::size_t auth_end = in.find_first_of("/\\?#", i);
  std::string_view authority = std::string_view(in).substr(i, auth_end == std::string::npos ? std::string::npos : auth_end - i);
  std::string_view rest = auth_end == std::string::npos ? std::string_view() : std::string_view(in).substr(auth_end);

  HttpsUrl url;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) url.password = std::string(userinfo.substr(colon + 1));
  }

  // Host and port; a colon inside brackets belongs to the IPv6 address.
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    has_port = true;
    port_text = authority.substr(colon + 1);
  }
  if (host_text.empty()) return std::nullopt;

  if (host_text[0] == '[') {
    auto v6 = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return std::nullopt;
    url.host = *v6;
    url.host_kind = UrlHostKind::Ipv6;
  } else {
    std::string domain = percent_decode(host_text);
    for (char& c : domain) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) return std::nullopt;  // would need IDNA processing
      if (u <= 0x20 || u == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr) return std::nullopt;
      c = text::ascii_lower(c);
    }
    if (domain.empty()) return std::nullopt;
    if (ends_in_number(domain)) {
      auto v4 = parse_ipv4(domain);
      if (!v4) return std::nullopt;
      url.host = *v4;
      url.host_kind = UrlHostKind::Ipv4;
    } else {
      url.host = domain;
    }
  }

  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (port != 443) url.port = static_cast<std::uint16_t>(port);
  }

  // Path, query and fragment.
  std::string_view path_text = rest, query_text, fragment_text;
  bool has_query = false, has_fragment = false;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    has_fragment = true;
    fragment_text = rest.substr(hash + 1);
    path_text = rest.substr(0, hash);
  }
  if (const auto q = path_text.find('?'); q != std::string_view::npos) {
    has_query = true;
    query_text = path_text.substr(q + 1);
    path_text = path_text.substr(0, q);
  }
  std::vector<std::string> segments;
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the separator that ended the authority
    std::size_t start = 0;
    for (;;) {
      const auto sep = path_text.find_first_of("/\\", start);
      const auto seg = path_text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
      const bool last = sep == std::string_view::npos;
      if (is_double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string enc;
        append_path_encoded(enc, seg);
        segments.push_back(std::move(enc));
      }
      if (last) break;
      start = sep + 1;
    }
  }
  url.path.clear();
  for (const auto& s : segments) url.path += "/" + s;
  if (url.path.empty()) url.path = "/";
  if (has_query) url.query = std::string(query_text);
  if (has_fragment) url.fragment = std::string(fragment_text);
  return url;
}

}  // namespace tervin::wan
