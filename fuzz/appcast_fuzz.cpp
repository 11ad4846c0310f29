// Fuzzes the appcast reader: no input may crash, leak or hang; a document
// is refused exactly when read_sparkle_feed fails; and an asset is only ever
// offered when it is a canonical release asset for the requested
// architecture that the chosen item's enclosure names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app_update/appcast.h"
#include "text/encoding.h"

namespace {

using namespace tervin::app_update;

constexpr std::string_view kBase = "https://updates.test/releases/";

// Built on the first call and shared by every later run, so no input may change it. Four assets
// sit under kBase and the tag; one name holds a space, which its URL carries unescaped.
const PublishedRelease& release() {
  static const PublishedRelease r = [] {
    PublishedRelease p;
    p.tag_name = "v2.3.0";
    for (const char* n : {"quenlor-macos-arm64.zip", "quenlor-macos-x64.zip", "quenlor-macos-universal.dmg", "a b.zip"}) {
      Asset a;
      a.name = n;
      a.browser_download_url = std::string(kBase) + "v2.3.0/" + n;
      p.assets.push_back(a);
    }
    // Bait: a plausible name and path on a host other than kBase's. Offering it would trip the
    // canonical check below.
    Asset elsewhere;
    elsewhere.name = "quenlor-macos-x64.dmg";
    elsewhere.browser_download_url = "https://evil.test/releases/v2.3.0/quenlor-macos-x64.dmg";
    p.assets.push_back(elsewhere);
    return p;
  }();
  return r;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const auto rss = read_rss(xml);
  const SemVer candidate = *parse_release_version("2.3.0");
  for (const char* arch : {"x64", "arm64"}) {
    Request req;
    req.platform = UpdatePlatform::Macos;
    req.arch = arch;
    // Input length picks a build of 0, 1 or 2. With 7 bytes the build is 1, so an offered item
    // needs version 2 or higher.
    req.build = size % 3;
    req.system_version = "13.0";
    const auto out = read_sparkle_feed(xml, release(), candidate, req, kBase);
    check(out.failure.has_value() == std::holds_alternative<std::string>(rss));
    if (out.failure) {
      check(!out.failure->empty() && out.asset == nullptr);
      continue;
    }
    // Neither failure nor asset is a valid outcome: the feed was read but offers nothing.
    if (!out.asset) continue;
    const auto& items = std::get<Rss>(rss).channel.items;
    // Repeats the choice with the same arguments to learn which item the asset came from.
    const SparkleItem* item = choose_sparkle_item(items, candidate, req);
    check(item != nullptr && item->enclosure.url == out.asset->browser_download_url);
    check(asset_url_is_canonical(release(), *out.asset, kBase));
    check(macos_asset_matches_arch(ascii_lower(out.asset->name), arch));
    check(item->version > req.build);
    // An Ed25519 signature is 64 bytes once decoded. Only its form is checked here, not whether it
    // verifies.
    auto sig = tervin::text::base64_decode(item->enclosure.ed_signature.value_or(""));
    check(sig && sig->size() == 64);
  }
  return 0;
}
