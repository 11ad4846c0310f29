/*
 * Picks out of a release listing the updates that may be offered for one request.
 * sorted_candidates passes each release to release_candidate, which tests the version, then the
 * channel, then the assets until one fits. Platform rules match lower-cased names, while the URL
 * test uses the name as listed. A candidate points into the listing, so the listing must outlive
 * it. The minimum version, store link and digest checks are separate calls that share no state.
 */
#include "app_update/release_listing.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/utf8.h"
#include "wan/https_url.h"

namespace tervin::app_update {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool name_chars_ok(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// `name` must already be lower case, and `rest` is that name without its product prefix. On
// Windows, "sorla-setup-x64.exe" passes without the word "windows" because its rest begins with
// "setup-".
bool asset_fits(const Request& req, std::string_view name, std::string_view rest) {
  switch (req.platform) {
    case UpdatePlatform::Windows:
      return req.arch == "x64" && contains(name, "x64") && (contains(name, "windows") || rest.starts_with("setup-")) &&
             (name.ends_with(".exe") || name.ends_with(".msi"));
    case UpdatePlatform::Android:
      // The debug flag must agree both ways: a debug request takes only "-debug" packages, and
      // other requests take none of them.
      return req.arch == "arm64" && contains(name, "android-arm64") && name.ends_with(".apk") &&
             contains(name, "-debug") == req.debug;
    case UpdatePlatform::Ios:
      return rest == "ios-install.json";
    case UpdatePlatform::IosSimulator:
      return contains(name, "ios-simulator") && name.ends_with(".app.zip");
    case UpdatePlatform::Macos:
      return macos_asset_matches_arch(name, req.arch);
  }
  return false;
}

}  // namespace

text::JsonResult<Request> read_app_update_request(std::string_view json) { return text::read_json<Request>(json); }

text::JsonResult<std::vector<PublishedRelease>> read_release_listing(std::string_view json) {
  return text::read_json<std::vector<PublishedRelease>>(json);
}

std::string_view platform_name(UpdatePlatform p) { return text::enum_text_of(p); }

bool macos_asset_matches_arch(std::string_view name, std::string_view arch) {
  if (!contains(name, "macos") || !(name.ends_with(".zip") || name.ends_with(".dmg"))) return false;
  // A universal build fits whatever arch is asked for. Below, "x86_64" needs its own test because
  // it does not contain "x64".
  if (contains(name, "universal")) return true;
  if (arch == "x64") return contains(name, "x64") || contains(name, "x86_64");
  if (arch == "arm64") return contains(name, "arm64");
  return false;
}

bool asset_url_is_canonical(const PublishedRelease& release, const Asset& asset, std::string_view releases_base) {
  // Checking the characters first keeps "/", "?" and "%" out of the name, so it stays one path
  // segment of the expected URL. The base must bring its own trailing slash.
  if (!name_chars_ok(asset.name)) return false;
  const std::string expected = std::string(releases_base) + release.tag_name + "/" + asset.name;
  return asset.browser_download_url == expected;
}

bool is_app_store_link(std::string_view t) {
  const auto url = wan::parse_https_url(t);
  if (!url || url->host_kind != wan::UrlHostKind::Domain) return false;
  // "/join/" is 6 characters long, so the size test demands something after it.
  if (url->host == "testflight.apple.com") return url->path.starts_with("/join/") && url->path.size() > 6;
  if (url->host == "apps.apple.com") return contains(url->path, "/app/");
  return false;
}

std::optional<ReleaseCandidate> release_candidate(const SemVer& installed, const Request& request,
                                                  const PublishedRelease& release, std::string_view releases_base) {
  auto version = parse_release_version(release.tag_name);
  if (!version || release.draft) return std::nullopt;
  // Equal versions are dropped too. Build metadata is not compared, so 1.2.0+5 is no update for
  // 1.2.0.
  if (semver_compare(*version, installed) <= 0) return std::nullopt;
  // Either sign rules a release out for Stable: the listing's flag, or a suffix as in
  // 1.3.0-beta.1.
  if (request.channel == UpdateChannel::Stable && (release.prerelease || !version->pre.empty())) return std::nullopt;
  for (const auto& asset : release.assets) {
    if (!asset_url_is_canonical(release, asset, releases_base)) continue;
    const std::string name = text::ascii_lower(asset.name);
    std::string_view rest;
    if (name.starts_with("sorla-")) {
      rest = std::string_view(name).substr(6);
    } else if (name.starts_with("quenlor-")) {
      rest = std::string_view(name).substr(8);
    } else {
      continue;
    }
    // The first fitting asset in listing order wins. The version can be moved out inside the loop
    // because this returns at once.
    if (asset_fits(request, name, rest)) return ReleaseCandidate{&release, std::move(*version), &asset};
  }
  return std::nullopt;
}

std::vector<ReleaseCandidate> sorted_candidates(const SemVer& installed, const Request& request,
                                                const std::vector<PublishedRelease>& releases,
                                                std::string_view releases_base) {
  std::vector<ReleaseCandidate> out;
  for (const auto& r : releases) {
    if (auto c = release_candidate(installed, request, r, releases_base)) out.push_back(std::move(*c));
  }
  // The comparison must stay strict for the sort to be valid; 2.0.0+1 and 2.0.0+2 count as equal
  // and keep their listing order.
  std::stable_sort(out.begin(), out.end(), [](const ReleaseCandidate& a, const ReleaseCandidate& b) {
    return semver_compare(a.version, b.version) > 0;
  });
  return out;
}

MinimumCheck check_minimum_supported_version(const Request& request, const PublishedRelease& release,
                                             const SemVer& installed, const SemVer& version) {
  if (request.platform == UpdatePlatform::IosSimulator) return {};
  const auto by_channel = release.minimum_supported_versions.find(std::string(text::enum_text_of(request.channel)));
  if (by_channel == release.minimum_supported_versions.end()) return {};
  const auto entry = by_channel->second.find(std::string(platform_name(request.platform)));
  if (entry == by_channel->second.end()) return {};
  const auto min = parse_release_version(entry->second);
  if (!min) return {std::nullopt, "invalid minimum supported version"};
  // Tested before the installed version, so an unreachable minimum fails whatever is installed:
  // with a minimum of 2.1.0, a release of 2.0.0 could not satisfy it.
  if (semver_compare(*min, version) > 0 || (request.channel == UpdateChannel::Stable && !min->pre.empty())) {
    return {std::nullopt, "minimum supported version cannot be installed from this release"};
  }
  if (semver_compare(installed, *min) < 0) return {min->text(), std::nullopt};
  return {};
}

std::optional<std::string> listing_sha256(const std::optional<std::string>& digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // 71 is the 7 characters of the prefix plus 64 digits, so only the digits themselves remain to
  // be tested.
  if (!digest || digest->size() != 71 || !digest->starts_with(kPrefix)) return std::nullopt;
  const std::string_view hex = std::string_view(*digest).substr(kPrefix.size());
  if (!std::all_of(hex.begin(), hex.end(), is_hex)) return std::nullopt;
  return std::string(hex);
}

}  // namespace tervin::app_update
