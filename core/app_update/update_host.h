// The update server: one HTTPS host (a build setting, "name" or "name:port")
// under which the release feeds and every release asset live. Canonical asset
// URLs compare the whole "https://HOST/releases/TAG/NAME" text, so the host is
// kept exactly as configured.
#pragma once

#include <string>

#include "wire/core_error.h"

namespace tervin::app_update {

std::string update_host();

// "https://" HOST "/releases/"
std::string releases_base();

// The releases base when the host makes a valid https URL; otherwise the
// error an HTTP client built for it reports.
Result<std::string> checked_releases_base();

// Test hook: replaces the built-in host for the whole process; an empty text
// restores it.
void set_update_host_for_testing(std::string host);

}  // namespace tervin::app_update
