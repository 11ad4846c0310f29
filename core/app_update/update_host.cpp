#include "app_update/update_host.h"

#include <mutex>

#include "wan/https_url.h"

#ifndef TERVIN_UPDATE_HOST
#define TERVIN_UPDATE_HOST "updates.example.com"
#endif

namespace tervin::app_update {
namespace {

std::mutex g_mu;
std::string g_override;  // guarded by g_mu

}  // namespace

std::string update_host() {
  std::lock_guard lock(g_mu);
  return g_override.empty() ? std::string(TERVIN_UPDATE_HOST) : g_override;
}

void set_update_host_for_testing(std::string host) {
  std::lock_guard lock(g_mu);
  g_override = std::move(host);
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
