#include "app_update/app_check.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app_update/appcast.h"
#include "app_update/update_host.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "wan/http_client.h"

namespace tervin::app_update {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Fetched {
  std::optional<std::string> body;
  std::string error;
};

// GET with "Cache-Control: no-cache"; the status is not examined.
asio::awaitable<Fetched> get_body(const wan::HttpClient& client, std::string url) {
  wan::HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"Cache-Control", "no-cache"}};
  wan::HttpOutcome outcome = co_await client.send(std::move(req));
  if (auto* err = std::get_if<wan::HttpError>(&outcome)) co_return Fetched{std::nullopt, wan::http_error_text(*err)};
  auto& resp = std::get<wan::HttpResponse>(outcome);
  if (resp.body_error) co_return Fetched{std::nullopt, wan::http_error_text(*resp.body_error)};
  co_return Fetched{std::move(resp.body), {}};
}

OfferedRelease offer(const ReleaseCandidate& c, std::string_view base, std::string download_url,
                     std::optional<std::string> sha256, std::optional<std::string> feed_url,
                     std::optional<std::string> minimum) {
  const PublishedRelease& r = *c.release;
  OfferedRelease o;
  o.version = c.version.text();
  o.tag_name = r.tag_name;
  o.title = r.name ? *r.name : "Sorla " + r.tag_name;
  o.notes = r.body.value_or("");
  o.html_url = std::string(base) + "#" + r.tag_name;
  o.download_url = std::move(download_url);
  o.asset_name = c.asset->name;
  o.asset_size = c.asset->size;
  o.sha256 = sha256.value_or("");
  o.prerelease = r.prerelease || !c.version.pre.empty();
  o.sparkle_feed_url = std::move(feed_url);
  o.minimum_version = std::move(minimum);
  return o;
}

}  // namespace

std::chrono::milliseconds update_time_limit(const Request& request, const AppCheckLimits& limits) {
  return request.manual ? limits.manual : limits.normal;
}

asio::awaitable<FetchOutcome> fetch_release_feed(Request request) {
  const auto installed = parse_release_version(request.version);
  if (!installed) co_return std::string("invalid installed version");
  auto base_or = checked_releases_base();
  if (!base_or) co_return base_or.error().display();
  const std::string base = base_or.value();
  wan::HttpClientSettings settings;
  settings.user_agent = "Sorla/updates";
  const wan::HttpClient client(settings);

  Fetched listing = co_await get_body(client, base + "releases.json");
  if (!listing.body) co_return listing.error;
  auto releases = read_release_listing(*listing.body);
  if (!releases) co_return "error decoding response body: " + releases.error().message();

  for (const auto& c : sorted_candidates(*installed, request, *releases, base)) {
    auto minimum = check_minimum_supported_version(request, *c.release, *installed, c.version);
    if (minimum.failure) co_return *minimum.failure;
    auto sha256 = listing_sha256(c.asset->digest);
    std::string download_url = c.asset->browser_download_url;
    std::optional<std::string> feed_url;
    switch (request.platform) {
      case UpdatePlatform::Windows:
        if (!sha256) continue;
        break;
      case UpdatePlatform::Android:
        if (!sha256 || !c.asset->android || c.asset->android->version_code <= request.build ||
            !text::ascii_iequals(c.asset->android->signer_sha256, request.android_signer)) {
          continue;
        }
        break;
      case UpdatePlatform::Ios:
        if (!c.release->ios_install_url || !is_app_store_link(*c.release->ios_install_url)) continue;
        download_url = *c.release->ios_install_url;
        break;
      case UpdatePlatform::IosSimulator:
        minimum.minimum.reset();
        break;
      case UpdatePlatform::Macos: {
        const Asset* appcast = nullptr;
        for (const auto& a : c.release->assets) {
          if (a.name == "appcast.xml" && asset_url_is_canonical(*c.release, a, base)) {
            appcast = &a;
            break;
          }
        }
        if (!appcast) continue;
        Fetched feed = co_await get_body(client, appcast->browser_download_url);
        if (!feed.body) co_return feed.error;
        auto chosen = read_sparkle_feed(text::utf8_lossy(*feed.body), *c.release, c.version, request, base);
        if (chosen.failure) co_return *chosen.failure;
        if (!chosen.asset) continue;
        download_url = chosen.asset->browser_download_url;
        feed_url = appcast->browser_download_url;
        break;
      }
    }
    co_return std::optional<OfferedRelease>(
        offer(c, base, std::move(download_url), std::move(sha256), std::move(feed_url), std::move(minimum.minimum)));
  }
  co_return std::optional<OfferedRelease>();
}

asio::awaitable<AppUpdateResult> update_fetch_timeout(Request request, AppCheckLimits limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor, update_time_limit(request, limits));
  // The operator flattens a variant operand: 0 offered or nothing, 1 failure, 2 time limit.
  auto raced = co_await (fetch_release_feed(std::move(request)) || timer.async_wait(asio::use_awaitable));
  switch (raced.index()) {
    case 0:
      co_return AppUpdateResult{std::move(std::get<0>(raced)), std::nullopt};
    case 1:
      co_return AppUpdateResult{std::nullopt, std::move(std::get<1>(raced))};
    default:
      co_return AppUpdateResult{std::nullopt, std::string("timeout")};
  }
}

std::string write_app_update_result(const AppUpdateResult& result) {
  std::string out;
  out.reserve(128);
  out += text::write_json_compact(result);
  return out;
}

}  // namespace tervin::app_update
