// What one diagnosis delivered through its stage and report callbacks.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "text/json.h"

namespace tervin::testing {

struct DiagnosisSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> stages;
  std::vector<std::string> reports;

  // Kept for the whole process: late callbacks of a superseded run, or of
  // the runtime after a test ends, must still find it.
  static DiagnosisSeen* make() {
    static auto* all = new std::vector<DiagnosisSeen*>;
    all->push_back(new DiagnosisSeen);
    return all->back();
  }
  static void on_stage(void* ud, const char* t) {
    auto* s = static_cast<DiagnosisSeen*>(ud);
    std::lock_guard lk(s->mu);
    s->stages.emplace_back(t);
    s->cv.notify_all();
  }
  static void on_report(void* ud, const char* t) {
    auto* s = static_cast<DiagnosisSeen*>(ud);
    std::lock_guard lk(s->mu);
    s->reports.emplace_back(t);
    s->cv.notify_all();
  }
  bool wait_stage(const std::string& t, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::find(stages.begin(), stages.end(), t) != stages.end(); });
  }
  // The first report, parsed, once one has come (null after `limit`).
  text::Json wait_report(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return !reports.empty(); })) return {};
    auto doc = text::parse_json(reports.front());
    return doc ? *doc : text::Json{};
  }
  // The one report, parsed: null while there is none or more than one.
  text::Json report() {
    std::lock_guard lk(mu);
    if (reports.size() != 1) return {};
    auto doc = text::parse_json(reports.front());
    return doc ? *doc : text::Json{};
  }
  std::pair<std::vector<std::string>, std::size_t> snapshot() {
    std::lock_guard lk(mu);
    return {stages, reports.size()};
  }
};

}  // namespace tervin::testing
