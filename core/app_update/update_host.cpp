#include "app_update/update_host.h"

#include <mutex>

#include "text/override_text.h"
#include "wan/https_url.h"

#ifndef TERVIN_UPDATE_HOST
#define TERVIN_UPDATE_HOST "updates.example.com"
#endif

namespace tervin::app_update {
namespace {

text::OverrideText& override_text() {
  static auto& t = *new text::OverrideText();  // never destroyed
  return t;
}

}  // namespace

std::string update_host() {
  return override_text().get_or(TERVIN_UPDATE_HOST);
}

void set_update_host_for_testing(std::string host) {
  override_text().set(std::move(host));
}

std::string releases_base() { return "https://" + update_host() + "/releases/"; }

Result<std::string> checked_releases_base() {
  const std::string base = releases_base();
  const auto url = wan::parse_https_url(base);
  // Anything the URL parser would rewrite (user information, a path, case)
  // would make the canonical asset test compare against a different text.
  if (!url || url->serialize() != base) {
    return CoreError::message("builder error: invalid update server address (" + update_host() + ")");
  }
  return base;
}

}  // namespace tervin::app_update
