#include "app_update/release_feed.h"

#include "app_update/update_host.h"
#include "app_update/versions.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace tervin::app_update {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

using Pass = bool (*)(std::string_view lower_name, bool arm, bool x86);

bool win1(std::string_view n, bool, bool) { return contains(n, "windows") && n.ends_with(".exe"); }
bool win2(std::string_view n, bool, bool) { return n.ends_with(".exe"); }
bool win3(std::string_view n, bool, bool) { return n.ends_with(".msi"); }
bool win4(std::string_view n, bool, bool) {
  return (contains(n, "windows") && n.ends_with(".zip")) || n.ends_with("-x64.zip");
}
bool mac1(std::string_view n, bool arm, bool x86) {
  return n.ends_with(".dmg") && ((arm && (contains(n, "arm64") || contains(n, "aarch64"))) ||
                                 (x86 && (contains(n, "x64") || contains(n, "x86_64"))));
}
bool mac2(std::string_view n, bool, bool) { return n.ends_with(".dmg") && contains(n, "universal"); }
bool mac3(std::string_view n, bool, bool) { return n.ends_with(".dmg"); }
bool ios1(std::string_view n, bool, bool) { return n.ends_with(".ipa"); }
bool ios2(std::string_view n, bool, bool) { return contains(n, "ios") && n.ends_with(".app.zip"); }
bool and1(std::string_view n, bool arm, bool x86) {
  return n.ends_with(".apk") && ((arm && contains(n, "arm64")) || (x86 && contains(n, "x86_64")));
}
bool and2(std::string_view n, bool, bool) { return n.ends_with(".apk"); }

std::vector<Pass> passes_for(std::string_view platform) {
  if (platform == "win" || platform == "win32" || platform == "windows") return {win1, win2, win3, win4};
  if (platform == "macos" || platform == "darwin") return {mac1, mac2, mac3};
  if (platform == "ios" || platform == "ipados") return {ios1, ios2};
  if (platform == "android") return {and1, and2};
  return {};
}

}  // namespace

UpdateChannel parse_update_channel(std::string_view t) {
  const std::string key = text::ascii_lower(text::trim_unicode(t));
  for (std::string_view beta : {"pre", "exp", "beta", "prerelease", "experimental"}) {
    if (key == beta) return UpdateChannel::Beta;
  }
  return UpdateChannel::Stable;
}

std::string_view channel_name(UpdateChannel c) { return c == UpdateChannel::Beta ? "beta" : "stable"; }

UpdateCheckResult new_update_check_result(std::string current_version, UpdateChannel channel, std::string error) {
  UpdateCheckResult r;
  r.channel = std::string(channel_name(channel));
  r.current_version = std::move(current_version);
  r.html_url = releases_base();
  r.error = std::move(error);
  return r;
}

void write_update_check_result(const UpdateCheckResult& result, std::string& out) {
  out += text::write_json_compact(result);
}

std::optional<ReleasePayload> pick_newest_release(const std::vector<ReleasePayload>& releases, bool allow_prerelease) {
  const ReleasePayload* kept = nullptr;
  for (const auto& r : releases) {
    if (r.draft || text::is_blank(r.tag_name) || (r.prerelease && !allow_prerelease)) continue;
    if (!kept || compare_versions(r.tag_name, kept->tag_name) == 1) kept = &r;
  }
  if (!kept) return std::nullopt;
  return *kept;
}

std::optional<ReleaseAsset> choose_release_asset(const std::vector<ReleaseAsset>& assets, std::string_view platform,
                                                 std::string_view architecture) {
  const std::string plat = text::ascii_lower(text::trim_unicode(platform));
  const std::string arch = text::ascii_lower(text::trim_unicode(architecture));
  const bool arm = contains(arch, "arm") || contains(arch, "aarch64");
  const bool x86 = contains(arch, "x86") || contains(arch, "amd64") || contains(arch, "x64");
  std::vector<std::pair<const ReleaseAsset*, std::string>> candidates;
  for (const auto& a : assets) {
    if (!a.name.empty() && !a.browser_download_url.empty()) candidates.emplace_back(&a, text::ascii_lower(a.name));
  }
  for (Pass pass : passes_for(plat)) {
    for (const auto& [asset, lower] : candidates) {
      if (pass(lower, arm, x86)) return *asset;
    }
  }
  return std::nullopt;
}

std::string digest_sha256_text(const std::optional<std::string>& digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (!digest || !digest->starts_with(kPrefix)) return {};
  return text::ascii_lower(std::string_view(*digest).substr(kPrefix.size()));
}

SelectOutcome select_release(const ReleasePayload& release, UpdateChannel channel, std::string_view current,
                             std::string_view platform, std::string_view architecture) {
  if (release.draft || text::is_blank(release.tag_name)) return {std::nullopt, "未获取到有效的发布版本信息"};
  std::string cur = trimmed(current);
  if (cur.empty()) cur = std::string(kCoreVersion);
  UpdateCheckResult r;
  r.ok = true;
  r.current_version = normalize_version(cur);
  r.latest_version = normalize_version(release.tag_name);
  r.has_update = compare_versions(r.latest_version, r.current_version) == 1;
  r.channel = std::string(channel_name(channel));
  r.tag_name = release.tag_name;
  r.is_prerelease = release.prerelease || contains(release.tag_name, "-");
  r.release_title = text::is_blank(release.name) ? "Sorla " + release.tag_name : release.name;
  r.release_notes = trimmed(release.body);
  r.published_at = release.published_at;
  r.html_url = text::is_blank(release.html_url) ? releases_base() : release.html_url;
  if (auto asset = choose_release_asset(release.assets, platform, architecture)) {
    r.asset_name = asset->name;
    r.download_url = asset->browser_download_url;
    r.asset_size_bytes = asset->size;
    r.asset_sha256 = digest_sha256_text(asset->digest);
  }
  return {std::move(r), {}};
}

}  // namespace tervin::app_update
