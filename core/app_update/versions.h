// Version texts of the update checks. Two grammars live here: the loose one of
// the core release check (a "v" prefix, missing minor or patch, "+" signs and
// build metadata tolerated, -2 for texts that do not read) and the strict
// semantic version of the release listing and the appcast, compared by
// Semantic Versioning 2.0.0 precedence. Pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::app_update {

// ---- loose grammar (core release check) ------------------------------------------

struct LooseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is not kept
  bool operator==(const LooseVersion&) const = default;
};

std::optional<LooseVersion> parse_loose_version(std::string_view text);

// "major.minor.patch[-pre]" for a valid text; otherwise the text trimmed and
// stripped of its leading "v"/"V" characters.
std::string normalize_version(std::string_view text);

// -1 (a older), 0, 1 (a newer), or -2 when either text does not parse.
int compare_versions(std::string_view a, std::string_view b);

// ---- strict semantic versions (release listing, appcast) ----------------------------

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // empty: a release version
  bool operator==(const SemVer&) const = default;

  // "major.minor.patch" with "-" and the identifiers when there are any.
  std::string text() const;
};

// Semantic Versioning 2.0.0 precedence: <0, 0, >0.
int semver_compare(const SemVer& a, const SemVer& b);

// Trimmed, every leading "v"/"V" removed, then a complete semantic version
// (no leading zeros, optional pre-release and build metadata); the build
// metadata is dropped.
std::optional<SemVer> parse_release_version(std::string_view text);

// ---- shared small helpers -------------------------------------------------------------

// Optional leading "+", then one or more ASCII digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_u64_text(std::string_view s);

}  // namespace tervin::app_update
