// The core release check's feed and result: the release records of
// "/releases/latest.json" and "/releases/releases.json", the choice of the
// newest release, the asset passes per platform, and `UpdateCheckResult`
// with its compact JSON form. Pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.h"
#include "text/settings_enums.h"

namespace tervin::app_update {

inline constexpr std::string_view kCoreVersion = "0.8.0";

using text::UpdateChannel;

// Trimmed, ASCII-lowercased: "pre", "exp", "beta", "prerelease" and
// "experimental" are beta; everything else (the empty text too) stable.
UpdateChannel parse_update_channel(std::string_view text);
std::string_view channel_name(UpdateChannel c);

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;
  std::uint64_t size = 0;
};

struct ReleasePayload {
  std::string tag_name;
  std::string name;
  std::string body;
  std::string html_url;
  std::string published_at;
  bool draft = false;
  bool prerelease = false;
  std::vector<ReleaseAsset> assets;
};

inline auto json_record(text::RecordTag<ReleaseAsset>) {
  return text::record<ReleaseAsset>("ReleaseAsset", text::field("name", &ReleaseAsset::name),
                                    text::field("browser_download_url", &ReleaseAsset::browser_download_url),
                                    text::field("digest", &ReleaseAsset::digest),
                                    text::field("size", &ReleaseAsset::size));
}

inline auto json_record(text::RecordTag<ReleasePayload>) {
  return text::record<ReleasePayload>(
      "ReleasePayload", text::field("tag_name", &ReleasePayload::tag_name), text::field("name", &ReleasePayload::name),
      text::field("body", &ReleasePayload::body), text::field("html_url", &ReleasePayload::html_url),
      text::field("published_at", &ReleasePayload::published_at), text::field("draft", &ReleasePayload::draft),
      text::field("prerelease", &ReleasePayload::prerelease), text::field("assets", &ReleasePayload::assets));
}

struct UpdateCheckResult {
  bool ok = false;
  bool has_update = false;
  std::string channel;
  bool is_prerelease = false;
  std::string current_version;
  std::string latest_version;
  std::string tag_name;
  std::string release_title;
  std::string release_notes;
  std::string published_at;
  std::string html_url;
  std::string asset_name;
  std::string download_url;
  std::uint64_t asset_size_bytes = 0;
  std::string asset_sha256;
  std::string error;
};

inline auto json_record(text::RecordTag<UpdateCheckResult>) {
  using R = UpdateCheckResult;
  return text::record<R>(
      "UpdateCheckResult", text::field("ok", &R::ok), text::field("has_update", &R::has_update),
      text::field("channel", &R::channel), text::field("is_prerelease", &R::is_prerelease),
      text::field("current_version", &R::current_version), text::field("latest_version", &R::latest_version),
      text::field("tag_name", &R::tag_name), text::field("release_title", &R::release_title),
      text::field("release_notes", &R::release_notes), text::field("published_at", &R::published_at),
      text::field("html_url", &R::html_url), text::field("asset_name", &R::asset_name),
      text::field("download_url", &R::download_url), text::field("asset_size_bytes", &R::asset_size_bytes),
      text::field("asset_sha256", &R::asset_sha256), text::field("error", &R::error));
}

// The failure form: flags false, size 0, html_url the releases page of the
// update server, every other text empty.
UpdateCheckResult new_update_check_result(std::string current_version, UpdateChannel channel, std::string error);

// Appends the compact JSON object to `out`.
void write_update_check_result(const UpdateCheckResult& result, std::string& out);

// The first usable release (no draft, a non-blank tag, a pre-release only when
// allowed), replaced only by later ones whose tag compares newer.
std::optional<ReleasePayload> pick_newest_release(const std::vector<ReleasePayload>& releases, bool allow_prerelease);

// The chosen asset of a release for a platform and architecture (the pass
// table), or nothing.
std::optional<ReleaseAsset> choose_release_asset(const std::vector<ReleaseAsset>& assets, std::string_view platform,
                                                 std::string_view architecture);

// The lowercase hex after an exact "sha256:" prefix, else "".
std::string digest_sha256_text(const std::optional<std::string>& digest);

struct SelectOutcome {
  std::optional<UpdateCheckResult> result;
  std::string failure;  // set when result is empty
};

SelectOutcome select_release(const ReleasePayload& release, UpdateChannel channel, std::string_view current,
                             std::string_view platform, std::string_view architecture);

}  // namespace tervin::app_update
