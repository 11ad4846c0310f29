/*
 * Feeds hand-built appcast XML to read_rss and read_sparkle_feed and checks what is read, what is
 * refused and which release asset is picked. item() and feed() build the XML, release() supplies
 * the assets an enclosure may point to, and mac() gives the request an item is measured against.
 * chosen() joins these and folds the outcome into one string, so a table row needs a single
 * expected text. The defaults describe one fitting setup around 2.3.0, and a row spells out where
 * it departs from that.
 */
#include <gtest/gtest.h>

#include "app_update/appcast.h"
#include "text/encoding.h"

namespace tervin::app_update {
namespace {

constexpr std::string_view kBase = "https://updates.test/releases/";
// 64 bytes encode to 88 characters ending in "==". Signatures of 63 and 65 bytes are refused
// below, so 64 is the one accepted size. The content is a repeated byte: choosing an item tests
// the form of the signature and does not verify it.
const std::string kSig = text::base64_encode(std::string(64, '\x5a'));

// Must build the same address as release() gives its assets, because an enclosure is matched to an
// asset by URL. A name missing from release() still gives a URL under kBase, but one that fits no
// asset.
std::string url_of(const std::string& name) { return std::string(kBase) + "v2.3.0/" + name; }

// extra goes in as raw XML between the version and the enclosure, which is how rows add system
// version bounds. Passing "" for sig leaves an empty edSignature attribute in place; it does not
// drop the attribute.
std::string item(const std::string& short_version, const std::string& build, const std::string& file,
                 const std::string& extra = "", const std::string& sig = kSig) {
  return "<item><title>x</title><sparkle:shortVersionString>" + short_version +
         "</sparkle:shortVersionString><sparkle:version>" + build + "</sparkle:version>" + extra +
         "<enclosure url=\"" + url_of(file) + "\" sparkle:edSignature=\"" + sig + "\" length=\"1\"/></item>";
}

// The title and the line breaks put an unused element and blank text into the channel, so
// documents that read well also show that both are passed over.
std::string feed(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
         "<channel><title>Quenlor</title>\n" +
         items + "\n</channel></rss>";
}

PublishedRelease release() {
  PublishedRelease r;
  r.tag_name = "v2.3.0";
  for (std::string n : {"quenlor-macos-arm64.zip", "quenlor-macos-x64.zip", "quenlor-macos-universal.dmg"}) {
    Asset a;
    a.name = n;
    a.browser_download_url = url_of(n);
    r.assets.push_back(a);
  }
  Asset stray;  // fitting name, but lives elsewhere
  stray.name = "quenlor-macos-x86_64.zip";
  stray.browser_download_url = "https://evil.test/quenlor-macos-x86_64.zip";
  r.assets.push_back(stray);
  return r;
}

// The defaults let a plain 2.3.0 item with build 1 through: x64 matches the asset, 1 exceeds build
// 0, and 13.0 is compared only with the bounds an item states.
Request mac(std::string arch = "x64", std::uint64_t build = 0, std::string system = "13.0") {
  Request r;
  r.platform = UpdatePlatform::Macos;
  r.arch = std::move(arch);
  r.version = "2.0.0";
  r.build = build;
  r.system_version = std::move(system);
  return r;
}

// Dereferenced during static initialization, so the literal has to be a version that
// parse_release_version accepts.
const SemVer kCandidate = *parse_release_version("2.3.0");

// Three outcomes share one string: "error: " plus the reader's text for a feed that cannot be
// read, the asset name for a match, and "none" for a readable feed without a fitting item. The
// release is built on the first call and then shared, so it must stay unchanged between cases.
std::string chosen(const std::string& xml, const Request& r = mac()) {
  static const PublishedRelease rel = release();
  auto out = read_sparkle_feed(xml, rel, kCandidate, r, kBase);
  if (out.failure) return "error: " + *out.failure;
  return out.asset ? out.asset->name : "none";
}

TEST(Appcast, ReadsRecordsByLocalName) {
  // The build text " +151 " reads as 151: surrounding blanks and a leading plus are accepted. The
  // short version keeps its "v" here, since the reader stores the text and the comparison with the
  // candidate comes later.
  auto rss = read_rss(feed(item("v2.3.0", " +151 ", "a.zip", "<sparkle:minimumSystemVersion>12.0</sparkle:minimumSystemVersion>")));
  ASSERT_TRUE(std::holds_alternative<Rss>(rss)) << std::get<std::string>(rss);
  const auto& items = std::get<Rss>(rss).channel.items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].short_version_string, "v2.3.0");
  EXPECT_EQ(items[0].version, 151u);
  EXPECT_EQ(items[0].minimum_system_version, "12.0");
  EXPECT_FALSE(items[0].maximum_system_version);
  EXPECT_EQ(items[0].enclosure.url, url_of("a.zip"));
  EXPECT_EQ(items[0].enclosure.ed_signature, kSig);

  // Any root name, no namespace declarations needed, CDATA text, empty channel.
  auto other = read_rss("<feed><x:channel><x:item><shortVersionString><![CDATA[2.3.0]]></shortVersionString>"
                        "<version>1</version><enclosure url='u'/></x:item></x:channel></feed>");
  ASSERT_TRUE(std::holds_alternative<Rss>(other)) << std::get<std::string>(other);
  EXPECT_EQ(std::get<Rss>(other).channel.items.at(0).short_version_string, "2.3.0");
  // A channel without items is a valid feed, unlike a missing channel. The choice table gets
  // "none" for it, not an error.
  EXPECT_TRUE(std::holds_alternative<Rss>(read_rss("<rss><channel/></rss>")));
}

TEST(Appcast, InvalidDocumentsTable) {
  const std::string ok_item = item("2.3.0", "1", "a.zip");
  std::string nested = "<rss><channel>";
  // The 200 tags are balanced, so the document is well formed and has to be refused for its depth.
  // An unknown element alone is no reason, as the title in feed() shows.
  for (int i = 0; i < 200; ++i) nested += "<a>";
  for (int i = 0; i < 200; ++i) nested += "</a>";
  nested += "</channel></rss>";
  // The padding alone equals kMaxAppcastBytes, and the surrounding tags add 30 bytes, so the
  // document is just over the limit. Blank text is otherwise allowed in a channel.
  std::string huge = "<rss><channel>" + std::string(kMaxAppcastBytes, ' ') + "</channel></rss>";
  // Some rows are near misses of valid input. Cutting 10 characters off a good feed ends it at
  // "</chan". 18446744073709551616 is 2^64, one more than a 64-bit unsigned build can hold. url
  // next to x:url clashes because names are compared without their prefix, so the enclosure has
  // the same attribute twice. Both DOCTYPE rows must fail as well, whether the entity is internal
  // or external.
  const std::string cases[] = {
      "",
      "not xml",
      "<rss><channel>",                                          // truncated
      feed(ok_item).substr(0, feed(ok_item).size() - 10),        // truncated
      "<rss></rss>",                                             // no channel
      "<rss><channel/><channel/></rss>",                         // channel twice
      "<rss>text</rss>",                                         // record holding text
      "<rss><channel>words</channel></rss>",
      feed(ok_item + "<title>between</title>" + ok_item),        // items not adjacent
      feed(item("2.3.0", "2.3.0", "a.zip")),                     // version not an integer
      feed(item("2.3.0", "-1", "a.zip")),
      feed(item("2.3.0", "18446744073709551616", "a.zip")),
      feed("<item><version>1</version><enclosure url='u'/></item>"),                      // no shortVersionString
      feed("<item><shortVersionString>2.3.0</shortVersionString><enclosure url='u'/></item>"),  // no version
      feed("<item><shortVersionString>2.3.0</shortVersionString><version>1</version></item>"),  // no enclosure
      feed("<item><shortVersionString>2.3.0</shortVersionString><version>1</version><enclosure/></item>"),
      feed("<item><shortVersionString>2</shortVersionString><shortVersionString>2</shortVersionString>"
           "<version>1</version><enclosure url='u'/></item>"),
      feed("<item><shortVersionString><b>2</b></shortVersionString><version>1</version><enclosure url='u'/></item>"),
      feed("<item><shortVersionString>2</shortVersionString><version>1</version>"
           "<enclosure url='u' x:url='v'/></item>"),
      "<!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><rss><channel>&b;</channel></rss>",
      "<!DOCTYPE rss SYSTEM \"file:///etc/passwd\"><rss><channel/></rss>",
      nested,
      huge,
  };
  for (const auto& c : cases) {
    // Shortens the trace, as one of the documents is larger than kMaxAppcastBytes.
    SCOPED_TRACE(c.substr(0, 160));
    auto r = read_rss(c);
    // Fatal on purpose of the next lines: std::get throws when the variant holds an Rss.
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_FALSE(std::get<std::string>(r).empty());
    // The failure reaches the check as the reader's text.
    EXPECT_EQ(chosen(c), "error: " + std::get<std::string>(r));
  }
}

TEST(Appcast, ItemChoiceTable) {
  struct Case {
    const char* what;
    std::string items;
    Request request;
    const char* expected;
  };
  // The bounds are set around the request's system version 13.0: 12.9 as maximum and 14.0 as
  // minimum exclude it, while 12.0 as minimum and 13.0 as maximum include it. The last one shows
  // that the maximum is inclusive.
  const std::string max129 = "<sparkle:maximumSystemVersion>12.9</sparkle:maximumSystemVersion>";
  const std::string min14 = "<sparkle:minimumSystemVersion>14.0</sparkle:minimumSystemVersion>";
  const std::string min12 = "<sparkle:minimumSystemVersion>12.0</sparkle:minimumSystemVersion>";
  const std::string max13 = "<sparkle:maximumSystemVersion>13.0</sparkle:maximumSystemVersion>";
  // The order of items decides, not the build: 5 wins over a later 9. A build must be greater than
  // the request's, so 150 against 150 is skipped and 151 is taken. A 65-byte signature also
  // encodes to 88 characters, so only the decoded length tells it from a good one. Bytes of 0xfb
  // encode to a leading "+", which is swapped for its URL-safe twin "-".
  const Case cases[] = {
      {"first fitting item wins over a higher build", item("2.3.0", "5", "quenlor-macos-x64.zip") +
                                                          item("2.3.0", "9", "quenlor-macos-universal.dmg"),
       mac(), "quenlor-macos-x64.zip"},
      {"v prefix matches", item("v2.3.0", "1", "quenlor-macos-x64.zip"), mac(), "quenlor-macos-x64.zip"},
      {"2.3 does not match", item("2.3", "1", "quenlor-macos-x64.zip"), mac(), "none"},
      {"pre-release does not match", item("2.3.0-beta.1", "1", "quenlor-macos-x64.zip"), mac(), "none"},
      {"build must exceed", item("2.3.0", "150", "quenlor-macos-x64.zip") + item("2.3.0", "151", "quenlor-macos-universal.dmg"),
       mac("x64", 150), "quenlor-macos-universal.dmg"},
      {"build 0 fails with default", item("2.3.0", "0", "quenlor-macos-x64.zip"), mac(), "none"},
      {"minimum above system", item("2.3.0", "1", "quenlor-macos-x64.zip", min14), mac(), "none"},
      {"maximum below system", item("2.3.0", "1", "quenlor-macos-x64.zip", max129), mac(), "none"},
      {"within bounds", item("2.3.0", "1", "quenlor-macos-x64.zip", min12 + max13), mac(), "quenlor-macos-x64.zip"},
      {"no comparable system version", item("2.3.0", "1", "quenlor-macos-x64.zip", min12), mac("x64", 0, ""), "none"},
      {"no signature", item("2.3.0", "1", "quenlor-macos-x64.zip", "", ""), mac(), "none"},
      {"63-byte signature", item("2.3.0", "1", "quenlor-macos-x64.zip", "", text::base64_encode(std::string(63, 'a'))),
       mac(), "none"},
      {"65-byte signature", item("2.3.0", "1", "quenlor-macos-x64.zip", "", text::base64_encode(std::string(65, 'a'))),
       mac(), "none"},
      {"url-safe alphabet", item("2.3.0", "1", "quenlor-macos-x64.zip", "", text::base64_encode(std::string(64, '\xfb'))
                                                                            .replace(0, 1, "-")),
       mac(), "none"},
      {"unpadded", item("2.3.0", "1", "quenlor-macos-x64.zip", "", kSig.substr(0, kSig.size() - 2)), mac(), "none"},
      {"other architecture", item("2.3.0", "1", "quenlor-macos-arm64.zip"), mac("x64"), "none"},
      {"arm64", item("2.3.0", "1", "quenlor-macos-arm64.zip"), mac("arm64"), "quenlor-macos-arm64.zip"},
      {"not a release asset", item("2.3.0", "1", "quenlor-macos-x64-other.zip"), mac(), "none"},
      {"empty channel", "", mac(), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chosen(feed(c.items), c.request), c.expected);
  }
}

// The enclosure URL equals that of the stray asset in release() exactly, and version, build and
// signature all fit. What rules it out is the address, which does not lie under kBase.
TEST(Appcast, EnclosureMustNameACanonicalAsset) {
  std::string xml = feed("<item><shortVersionString>2.3.0</shortVersionString><version>1</version>"
                         "<enclosure url=\"https://evil.test/quenlor-macos-x86_64.zip\" edSignature=\"" +
                         kSig + "\"/></item>");
  EXPECT_EQ(chosen(xml), "none");
}

}  // namespace
}  // namespace tervin::app_update
