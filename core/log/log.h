// Structured logging for the whole core: one named spdlog logger per target
// ("tervin_core::identity", "tervin_core::transport", ...). The desktop
// application routes or silences every logger through set_log_sink.
// Never pass a private key, access code, PIN or token to a log call.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace tervin::log {

// The logger of a target; created on first use, shared afterwards. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the sink of every logger, present and future; nullptr silences all.
void set_log_sink(spdlog::sink_ptr sink);

}  // namespace tervin::log
