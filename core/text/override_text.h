// A process-wide text with a built-in default that tests may override (the
// update host, the origin CA). Thread-safe; hold one in a static that is never
// destroyed, since runtime workers may read it while the process exits.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tervin::text {

class OverrideText {
 public:
  // The override, or `fallback` while none (or an empty one) is set.
  std::string get_or(std::string_view fallback) const {
    std::lock_guard lock(mu_);
    return text_.empty() ? std::string(fallback) : text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace tervin::text
