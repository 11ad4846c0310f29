#include "app_update/appcast.h"

#include <pugixml.hpp>

#include "text/ascii.h"
#include "text/encoding.h"
#include "text/utf8.h"

namespace tervin::app_update {
namespace {

struct XmlError {
  std::string text;
};

std::string_view local_name(const char* qname) {
  std::string_view n(qname);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is_text_node(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Record elements hold elements and attributes; text directly inside one
// (beyond white space) means the document does not have the expected shape.
void refuse_text(const pugi::xml_node& record, std::string_view record_name) {
  for (auto c : record.children()) {
    if (is_text_node(c) && !text::is_blank(c.value())) {
      throw XmlError{"invalid type: text content, expected struct " + std::string(record_name)};
    }
  }
}

std::string element_text(const pugi::xml_node& e, std::string_view field) {
  std::string out;
  for (auto c : e.children()) {
    if (c.type() == pugi::node_element) {
      throw XmlError{"invalid type: element in field `" + std::string(field) + "`, expected a string"};
    }
    if (is_text_node(c)) out += c.value();
  }
  return out;
}

// The single child element of that local name; a second one is an error.
template <typename Fn>
void for_fields(const pugi::xml_node& record, Fn&& fn) {
  for (auto c : record.children()) {
    if (c.type() == pugi::node_element) fn(local_name(c.name()), c);
  }
}

void once(bool& seen, std::string_view field) {
  if (seen) throw XmlError{"duplicate field `" + std::string(field) + "`"};
  seen = true;
}

SparkleEnclosure read_enclosure(const pugi::xml_node& e) {
  refuse_text(e, "SparkleEnclosure");
  SparkleEnclosure out;
  bool url = false, sig = false;
  for (auto a : e.attributes()) {
    const auto name = local_name(a.name());
    if (name == "url") {
      once(url, "url");
      out.url = a.value();
    } else if (name == "edSignature") {
      once(sig, "edSignature");
      out.ed_signature = a.value();
    }
  }
  if (!url) throw XmlError{"missing field `url`"};
  return out;
}

SparkleItem read_item(const pugi::xml_node& e) {
  refuse_text(e, "SparkleItem");
  SparkleItem item;
  bool short_version = false, version = false, min = false, max = false, enclosure = false;
  for_fields(e, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "shortVersionString") {
      once(short_version, name);
      item.short_version_string = element_text(c, name);
    } else if (name == "version") {
      once(version, name);
      const std::string t = element_text(c, name);
      const auto n = parse_u64_text(text::trim_unicode(t));
      if (!n) throw XmlError{"invalid value in field `version`: \"" + t + "\", expected an unsigned 64-bit integer"};
      item.version = *n;
    } else if (name == "minimumSystemVersion") {
      once(min, name);
      item.minimum_system_version = element_text(c, name);
    } else if (name == "maximumSystemVersion") {
      once(max, name);
      item.maximum_system_version = element_text(c, name);
    } else if (name == "enclosure") {
      once(enclosure, name);
      item.enclosure = read_enclosure(c);
    }
  });
  if (!short_version) throw XmlError{"missing field `shortVersionString`"};
  if (!version) throw XmlError{"missing field `version`"};
  if (!enclosure) throw XmlError{"missing field `enclosure`"};
  return item;
}

RssChannel read_channel(const pugi::xml_node& e) {
  refuse_text(e, "RssChannel");
  RssChannel ch;
  enum { None, InItems, AfterItems } state = None;
  for_fields(e, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "item") {
      // A list field is one run of elements; a second run is a repeated field.
      if (state == AfterItems) throw XmlError{"duplicate field `item`"};
      state = InItems;
      ch.items.push_back(read_item(c));
    } else if (state == InItems) {
      state = AfterItems;
    }
  });
  return ch;
}

// Depth of the element tree, walked without recursion.
std::size_t tree_depth(const pugi::xml_node& root) {
  std::size_t depth = 0, max = 0;
  pugi::xml_node n = root.first_child();
  if (!n) return 0;
  depth = 1;
  while (n) {
    max = std::max(max, depth);
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == root) return max;
    }
    if (n) n = n.next_sibling();
  }
  return max;
}

bool signature_well_formed(const std::optional<std::string>& sig) {
  if (!sig) return false;
  const auto bytes = text::base64_decode(*sig);
  return bytes && bytes->size() == 64;
}

}  // namespace

std::variant<Rss, std::string> read_rss(std::string_view xml) {
  if (xml.size() > kMaxAppcastBytes) {
    return "XML error: document larger than " + std::to_string(kMaxAppcastBytes) + " bytes";
  }
  pugi::xml_document doc;
  const auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype,
                                   pugi::encoding_utf8);
  if (!res) {
    return "XML error: " + std::string(res.description()) + " at offset " + std::to_string(res.offset);
  }
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_doctype) return std::string("XML error: document type declarations are not accepted");
  }
  if (tree_depth(doc) > kMaxAppcastDepth) {
    return "XML error: elements nested deeper than " + std::to_string(kMaxAppcastDepth);
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::string("XML error: no root element");
  try {
    refuse_text(root, "Rss");
    Rss rss;
    bool channel = false;
    for_fields(root, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "channel") {
        once(channel, name);
        rss.channel = read_channel(c);
      }
    });
    if (!channel) throw XmlError{"missing field `channel`"};
    return rss;
  } catch (const XmlError& e) {
    return e.text;
  }
}

const SparkleItem* choose_sparkle_item(const std::vector<SparkleItem>& items, const SemVer& candidate,
                                       const Request& request) {
  for (const auto& item : items) {
    const auto v = parse_release_version(item.short_version_string);
    if (!v || !(*v == candidate)) continue;
    if (item.version <= request.build) continue;
    if (item.minimum_system_version) {
      const int c = compare_versions(request.system_version, *item.minimum_system_version);
      if (c != 0 && c != 1) continue;
    }
    if (item.maximum_system_version) {
      const int c = compare_versions(request.system_version, *item.maximum_system_version);
      if (c != 0 && c != -1) continue;
    }
    if (!signature_well_formed(item.enclosure.ed_signature)) continue;
    return &item;
  }
  return nullptr;
}

SparkleOutcome read_sparkle_feed(std::string_view xml, const PublishedRelease& release, const SemVer& candidate,
                                 const Request& request, std::string_view releases_base) {
  auto rss = read_rss(xml);
  if (auto* err = std::get_if<std::string>(&rss)) return {nullptr, std::move(*err)};
  const SparkleItem* item = choose_sparkle_item(std::get<Rss>(rss).channel.items, candidate, request);
  if (!item) return {};
  for (const auto& asset : release.assets) {
    if (asset.browser_download_url == item->enclosure.url && asset_url_is_canonical(release, asset, releases_base) &&
        macos_asset_matches_arch(text::ascii_lower(asset.name), request.arch)) {
      return {&asset, std::nullopt};
    }
  }
  return {};
}

}  // namespace tervin::app_update
