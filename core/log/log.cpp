/*
 * Keeps one process-wide table of named loggers that share a single sink. get looks a name up or
 * creates its logger at info level, and set_log_sink swaps the sink inside the existing loggers,
 * so pointers callers already hold follow the change.
 */
#include "log/log.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>
#include <string>

namespace tervin::log {
namespace {

struct Registry {
  std::mutex mu;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives static destructors of callers
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(spdlog::level::info);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_log_sink(spdlog::sink_ptr sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = sink ? std::move(sink) : std::make_shared<spdlog::sinks::null_sink_mt>();
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().clear();
    logger->sinks().push_back(r.sink);
  }
}

}  // namespace tervin::log
