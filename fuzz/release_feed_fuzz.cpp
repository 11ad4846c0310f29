// Fuzzes the release JSON readers of both update checks (a release, a
// release list, a release listing, a request) and the rules over what they
// read: no input may crash, leak or hang; version comparison is antisymmetric;
// and no listed asset is ever a candidate unless it is canonical on the
// update server with an allowed name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app_update/release_feed.h"
#include "app_update/release_listing.h"
#include "app_update/versions.h"

namespace {

using namespace tervin::app_update;
using namespace tervin;

constexpr std::string_view kBase = "https://updates.test/releases/";

void check(bool ok) {
  if (!ok) std::abort();
}

void loose_rules(const std::string& a, const std::string& b) {
  const int ab = compare_versions(a, b);
  const int ba = compare_versions(b, a);
  // A result of -2 must come back in both directions. It needs its own case because negating it
  // gives 2, while an ordinary 1 must simply turn into -1.
  check(ab == -2 ? ba == -2 : ab == -ba);
  if (parse_loose_version(a)) check(compare_versions(normalize_version(a), a) == 0);
  const auto x = parse_release_version(a);
  const auto y = parse_release_version(b);
  if (x && y) check(semver_compare(*x, *y) == -semver_compare(*y, *x));
  // Compares optionals, so text() output that fails to parse aborts just like a changed version.
  if (x) check(parse_release_version(x->text()) == x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto mid = input.find('\n');
  // The first newline splits the input into two versions: "1.2\n1.3" compares 1.2 with 1.3.
  // Without one, the whole input is the first and the second is empty; later newlines stay in the
  // second.
  loose_rules(std::string(input.substr(0, mid)), mid == std::string_view::npos ? "" : std::string(input.substr(mid + 1)));

  // Each reader below tries the same whole input, and a refusal just skips that reader's checks.
  if (auto one = text::read_json<ReleasePayload>(input)) {
    for (const char* platform : {"windows", "macos", "ios", "android", "linux"}) {
      auto sel = select_release(*one, UpdateChannel::Stable, "1.0.0", platform, "arm64");
      // Exactly one of result and failure must be set. A result may lack a download, but then both
      // name and URL are empty.
      check(sel.result.has_value() != !sel.failure.empty());
      if (sel.result) check(sel.result->asset_name.empty() == sel.result->download_url.empty());
    }
  }
  if (auto list = text::read_json<std::vector<ReleasePayload>>(input)) {
    if (auto newest = pick_newest_release(*list, true)) check(!newest->draft);
    if (auto stable = pick_newest_release(*list, false)) check(!stable->prerelease);
  }
  if (auto listing = read_release_listing(input)) {
    const SemVer installed = *parse_release_version("1.0.0");
    for (auto platform : {UpdatePlatform::Macos, UpdatePlatform::Windows, UpdatePlatform::Android, UpdatePlatform::Ios,
                          UpdatePlatform::IosSimulator}) {
      for (auto channel : {UpdateChannel::Stable, UpdateChannel::Beta}) {
        Request req;
        req.platform = platform;
        req.channel = channel;
        req.arch = platform == UpdatePlatform::Windows ? "x64" : "arm64";
        const auto candidates = sorted_candidates(installed, req, *listing, kBase);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          const auto& c = candidates[i];
          check(asset_url_is_canonical(*c.release, *c.asset, kBase));
          check(!c.release->draft && semver_compare(c.version, installed) > 0);
          // Stable needs both tests, since the flag and the version text are separate:
          // 1.1.0-beta.1 must stay out even when its release is not flagged as a prerelease.
          check(channel == UpdateChannel::Beta || (!c.release->prerelease && c.version.pre.empty()));
          // Newest first, with ties allowed: 1.2.0, 1.2.0, 1.1.0 passes.
          if (i > 0) check(semver_compare(candidates[i - 1].version, c.version) >= 0);
          // A SHA-256 written in hex has 64 characters. A digest that yields no hash is tolerated
          // here.
          if (auto sha = listing_sha256(c.asset->digest)) check(sha->size() == 64);
          (void)check_minimum_supported_version(req, *c.release, installed, c.version);
        }
      }
    }
  }
  if (auto req = read_app_update_request(input)) {
    check(!platform_name(req->platform).empty());
  }
  (void)is_app_store_link(input);
  return 0;
}
