// The core release check: fetches the release feed of the update server for
// the stable channel ("/releases/latest.json", one release) or the beta
// channel ("/releases/releases.json", a list), picks the release and the
// asset that fit, and hands one `UpdateCheckResult` JSON text to its sink.
// Every outcome, failures included, is delivered that way and exactly once.
// Redirects are never followed; the time limits bound the whole check.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app_update/release_feed.h"
#include "wan/http_client.h"

namespace tervin::app_update {

struct CoreCheckInputs {
  std::string version;  // the running application's, "" when none was given
  std::string platform = "windows";
  std::string architecture = "x86_64";
  UpdateChannel channel = UpdateChannel::Stable;
};

struct CoreCheckLimits {
  std::chrono::milliseconds total{6000};    // the whole request
  std::chrono::milliseconds connect{4000};  // connection and TLS set-up
};

// The HTTP client settings of the check.
wan::HttpClientSettings core_check_client_settings(const CoreCheckLimits& limits);

// The check's result (success or failure form); never fails itself.
asio::awaitable<UpdateCheckResult> run_core_release_check(CoreCheckInputs in, CoreCheckLimits limits = {});

// Runs the check and passes the result's JSON text to `deliver` once.
asio::awaitable<void> check_update_task(CoreCheckInputs in, std::function<void(std::string_view)> deliver,
                                        CoreCheckLimits limits = {});

}  // namespace tervin::app_update
