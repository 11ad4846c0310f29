// The app update check's release listing ("/releases/releases.json") and the
// rules deciding which listed release and which of its assets may be offered:
// the `Request` of the desktop application, candidate releases with their
// asset rule per platform, canonical asset URLs on the update server, App
// Store and TestFlight links, minimum supported versions and the digest
// rule. Pure functions over values; the releases base is an argument.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_update/versions.h"
#include "text/json.h"
#include "text/settings_enums.h"

namespace tervin::app_update {

using text::UpdateChannel;
using text::UpdatePlatform;

struct AndroidApk {
  std::uint64_t version_code = 0;
  std::string signer_sha256;
};

struct Asset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;
  std::uint64_t size = 0;
  std::optional<AndroidApk> android;
};

// channel name -> platform name -> version text
using MinimumVersions = std::map<std::string, std::map<std::string, std::string>>;

struct PublishedRelease {
  std::string tag_name;
  std::optional<std::string> name;
  std::optional<std::string> body;
  bool draft = false;
  bool prerelease = false;
  std::vector<Asset> assets;
  MinimumVersions minimum_supported_versions;
  std::optional<std::string> ios_install_url;
};

struct Request {
  UpdatePlatform platform = UpdatePlatform::Windows;
  std::string arch;
  UpdateChannel channel = UpdateChannel::Stable;
  std::string version;
  std::uint64_t build = 0;
  std::string system_version;
  std::string android_signer;
  bool debug = false;
  bool manual = false;
};

inline auto json_record(text::RecordTag<AndroidApk>) {
  return text::record<AndroidApk>("AndroidApk", text::required_field("version_code", &AndroidApk::version_code),
                                  text::required_field("signer_sha256", &AndroidApk::signer_sha256));
}

inline auto json_record(text::RecordTag<Asset>) {
  return text::record<Asset>("Asset", text::required_field("name", &Asset::name),
                             text::required_field("browser_download_url", &Asset::browser_download_url),
                             text::field("digest", &Asset::digest), text::required_field("size", &Asset::size),
                             text::field("android", &Asset::android));
}

inline auto json_record(text::RecordTag<PublishedRelease>) {
  using R = PublishedRelease;
  return text::record<R>("PublishedRelease", text::required_field("tag_name", &R::tag_name),
                         text::field("name", &R::name), text::field("body", &R::body),
                         text::required_field("draft", &R::draft), text::required_field("prerelease", &R::prerelease),
                         text::required_field("assets", &R::assets),
                         text::field("minimum_supported_versions", &R::minimum_supported_versions),
                         text::field("ios_install_url", &R::ios_install_url));
}

inline auto json_record(text::RecordTag<Request>) {
  return text::record<Request>(
      "Request", text::required_field("platform", &Request::platform), text::required_field("arch", &Request::arch),
      text::required_field("channel", &Request::channel), text::required_field("version", &Request::version),
      text::field("build", &Request::build), text::field("system_version", &Request::system_version),
      text::field("android_signer", &Request::android_signer), text::field("debug", &Request::debug),
      text::field("manual", &Request::manual));
}

text::JsonResult<Request> read_app_update_request(std::string_view json);
text::JsonResult<std::vector<PublishedRelease>> read_release_listing(std::string_view json);

std::string_view platform_name(UpdatePlatform p);

struct ReleaseCandidate {
  const PublishedRelease* release = nullptr;
  SemVer version;
  const Asset* asset = nullptr;
};

// `releases_base` is "https://HOST/releases/".
std::optional<ReleaseCandidate> release_candidate(const SemVer& installed, const Request& request,
                                                  const PublishedRelease& release, std::string_view releases_base);

// The candidates of a listing, newest first (stable for equal versions).
std::vector<ReleaseCandidate> sorted_candidates(const SemVer& installed, const Request& request,
                                                const std::vector<PublishedRelease>& releases,
                                                std::string_view releases_base);

bool macos_asset_matches_arch(std::string_view lower_name, std::string_view arch);
bool asset_url_is_canonical(const PublishedRelease& release, const Asset& asset, std::string_view releases_base);
bool is_app_store_link(std::string_view text);

// A minimum version text to report, nothing, or a failure text.
struct MinimumCheck {
  std::optional<std::string> minimum;
  std::optional<std::string> failure;
};
MinimumCheck check_minimum_supported_version(const Request& request, const PublishedRelease& release,
                                             const SemVer& installed, const SemVer& version);

// The 64 hex digits of a digest of exactly "sha256:" and 64 hex digits (either
// case, kept as listed); nothing otherwise.
std::optional<std::string> listing_sha256(const std::optional<std::string>& digest);

}  // namespace tervin::app_update
