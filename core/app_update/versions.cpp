/*
 * Reads version texts under a loose and a strict grammar and orders the results. Both parsers
 * strip whitespace and leading "v" characters, cut the text at "+", then at the first "-", and
 * split the pieces at dots. The loose one fills gaps with zeros and works in 32 bits; the strict
 * one rejects whatever is incomplete and works in 64. Each grammar has its own comparison, because
 * the strict one depends on guarantees that only its parser gives.
 */
#include "app_update/versions.h"

#include <limits>

#include "text/utf8.h"

namespace tervin::app_update {
namespace {

std::string_view strip_leading_v(std::string_view s) {
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keeps empty parts, so "1..2" gives three parts and an empty text gives one; number and
// identifier checks can then reject them. The parts are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

std::optional<std::uint32_t> parse_u32_part(std::string_view s) {
  auto v = parse_u64_text(s);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Reduces the result to -1, 0 or 1, since compare() may return any magnitude and compare_versions
// reserves -2 for unreadable texts.
int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Loose identifiers: numbers (u64 with an optional "+") below words; words bytewise.
int compare_loose_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const auto x = parse_u64_text(a[i]);
    const auto y = parse_u64_text(b[i]);
    if (x && y) {
      if (*x != *y) return cmp(*x, *y);
      continue;  // "01" and "1": the same number
    }
    if (x) return -1;
    if (y) return 1;
    return compare_bytes(a[i], b[i]);
  }
  // With all shared identifiers equal, the longer list is newer: "rc" comes before "rc.1".
  return cmp(a.size(), b.size());
}

// SemVer numbers: digits only, no leading zero (except "0"), within 64 bits.
std::optional<std::uint64_t> semver_number(std::string_view s) {
  // Only the leading zero and the sign need testing here, as parse_u64_text would accept both "01"
  // and "+1"; it still catches overflow.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  return parse_u64_text(s);
}

bool semver_ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

}  // namespace


std::optional<std::uint64_t> parse_u64_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. At v = 1844674407370955161 a next digit of 5
    // gives exactly the 64-bit maximum and passes, while 6 lowers the limit to 1844674407370955160
    // and fails.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---- loose grammar ------------------------------------------------------------------------

std::optional<LooseVersion> parse_loose_version(std::string_view text) {
  std::string_view s = strip_leading_v(text::trim_unicode(text));
  // Build metadata goes first, or a dash inside it would be taken for the start of a pre-release:
  // "1.4+a-b" must read as 1.4.0.
  s = s.substr(0, s.find('+'));
  s = text::trim_unicode(s);
  std::string_view core = s;
  LooseVersion v;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    core = text::trim_unicode(s.substr(0, dash));
    for (auto id : split(text::trim_unicode(s.substr(dash + 1)), '.')) v.pre.emplace_back(id);
  }
  const auto parts = split(core, '.');
  std::uint32_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
    const auto n = parse_u32_part(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

std::string normalize_version(std::string_view text) {
  const auto v = parse_loose_version(text);
  if (!v) return std::string(strip_leading_v(text::trim_unicode(text)));
  std::string out = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
  for (std::size_t i = 0; i < v->pre.size(); ++i) out += (i == 0 ? "-" : ".") + v->pre[i];
  return out;
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_loose_version(a);
  const auto y = parse_loose_version(b);
  // This value is negative as well, so a caller must test for -2 before taking a result below zero
  // to mean "older".
  if (!x || !y) return -2;
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A version without a pre-release is newer than the same numbers with one: 1.4.0 is above
  // 1.4.0-rc.1.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  return compare_loose_ids(x->pre, y->pre);
}

// ---- semantic versions ------------------------------------------------------------------

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  return out;
}

int semver_compare(const SemVer& a, const SemVer& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    if (x == y) continue;
    // Digit strings are compared as text, so identifiers too large for 64 bits still order
    // correctly. "9" is below "10" by length, although bytewise it would come after.
    const bool xn = all_digits(x), yn = all_digits(y);
    // Numeric identifiers carry no leading zeros, so length then bytes orders them.
    if (xn && yn) return x.size() != y.size() ? cmp(x.size(), y.size()) : compare_bytes(x, y);
    if (xn) return -1;
    if (yn) return 1;
    return compare_bytes(x, y);
  }
  return cmp(a.pre.size(), b.pre.size());
}

std::optional<SemVer> parse_release_version(std::string_view text) {
  std::string_view s = strip_leading_v(text::trim_unicode(text));
  std::string_view build;
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    // The metadata is checked although it is then dropped: "1.0.0+" yields one empty identifier
    // and makes the whole text invalid.
    for (auto id : split(build, '.')) {
      if (!semver_ident_chars(id)) return std::nullopt;
    }
  }
  std::string_view core = s;
  SemVer v;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (!semver_ident_chars(id)) return std::nullopt;
      // Rejects "rc.01" but keeps "rc.0" and "rc.0a". semver_compare relies on this, since a
      // padded number would look larger by its length.
      if (all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = semver_number(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

}  // namespace tervin::app_update
