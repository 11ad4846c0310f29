// The desktop application's own update check: reads the release listing of
// the update server, keeps the releases newer than the installed version with
// an asset for the requesting platform, and tries them newest first against
// the platform's acceptance rule (a well-formed digest, the Android signer,
// an App Store or TestFlight link, or for macOS the release's appcast). One
// call keeps no state; the whole check runs under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "app_update/release_listing.h"
#include "text/json.h"

namespace tervin::app_update {

struct OfferedRelease {
  std::string version;
  std::string tag_name;
  std::string title;
  std::string notes;
  std::string html_url;
  std::string download_url;
  std::string asset_name;
  std::uint64_t asset_size = 0;
  std::string sha256;
  bool prerelease = false;
  std::optional<std::string> sparkle_feed_url;
  std::optional<std::string> minimum_version;
};

struct AppUpdateResult {
  std::optional<OfferedRelease> release;
  std::optional<std::string> error;
};

inline auto json_record(text::RecordTag<OfferedRelease>) {
  using R = OfferedRelease;
  return text::record<R>(
      "OfferedRelease", text::field("version", &R::version), text::field("tag_name", &R::tag_name),
      text::field("title", &R::title), text::field("notes", &R::notes), text::field("html_url", &R::html_url),
      text::field("download_url", &R::download_url), text::field("asset_name", &R::asset_name),
      text::field("asset_size", &R::asset_size), text::field("sha256", &R::sha256),
      text::field("prerelease", &R::prerelease), text::field("sparkle_feed_url", &R::sparkle_feed_url),
      text::field("minimum_version", &R::minimum_version));
}

inline auto json_record(text::RecordTag<AppUpdateResult>) {
  return text::record<AppUpdateResult>("AppUpdateResult", text::field("release", &AppUpdateResult::release),
                                       text::field("error", &AppUpdateResult::error));
}

struct AppCheckLimits {
  std::chrono::milliseconds normal{5000};
  std::chrono::milliseconds manual{15000};  // the user asked for the check
};

std::chrono::milliseconds update_time_limit(const Request& request, const AppCheckLimits& limits = {});

// An offered release, nothing (std::nullopt), or a failure text.
using FetchOutcome = std::variant<std::optional<OfferedRelease>, std::string>;

asio::awaitable<FetchOutcome> fetch_release_feed(Request request);

// Never fails: failures and the time limit ("timeout") come back in `error`;
// requests still in flight at the limit are abandoned.
asio::awaitable<AppUpdateResult> update_fetch_timeout(Request request, AppCheckLimits limits = {});

// Compact JSON, keys in declaration order.
std::string write_app_update_result(const AppUpdateResult& result);

}  // namespace tervin::app_update
