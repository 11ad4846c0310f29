// The appcast of a macOS release: an RSS document of feed items, each naming
// one build by its marketing version, build number, system-version bounds and
// an enclosure with the download URL and the build's ed25519 signature.
// Elements and attributes are matched by local name (a "sparkle:" prefix is
// not part of the match). The document is outside input: it is bounded in
// size and depth, a DOCTYPE (and with it every entity definition) is refused,
// and anything that does not fit the records is an error, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_update/release_listing.h"
#include "app_update/versions.h"

namespace tervin::app_update {

inline constexpr std::size_t kMaxAppcastBytes = 1u << 20;
inline constexpr std::size_t kMaxAppcastDepth = 32;

struct SparkleEnclosure {
  std::string url;
  std::optional<std::string> ed_signature;
};

struct SparkleItem {
  std::string short_version_string;
  std::uint64_t version = 0;
  std::optional<std::string> minimum_system_version;
  std::optional<std::string> maximum_system_version;
  SparkleEnclosure enclosure;
};

struct RssChannel {
  std::vector<SparkleItem> items;
};

struct Rss {
  RssChannel channel;
};

// The document as `Rss`, or the reader's error text.
std::variant<Rss, std::string> read_rss(std::string_view xml);

// The first item (document order) for this version and machine with a
// well-formed signature.
const SparkleItem* choose_sparkle_item(const std::vector<SparkleItem>& items, const SemVer& candidate,
                                       const Request& request);

struct SparkleOutcome {
  const Asset* asset = nullptr;  // the release asset the chosen item names
  std::optional<std::string> failure;
};

SparkleOutcome read_sparkle_feed(std::string_view xml, const PublishedRelease& release, const SemVer& candidate,
                                 const Request& request, std::string_view releases_base);

}  // namespace tervin::app_update
