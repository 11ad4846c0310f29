// Small helpers shared by the identity tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "identity/crypto.h"
#include "support/bytes.h"
#include "support/dirs.h"

namespace tervin::identity::test {

using tervin::testing::from_hex;
using tervin::testing::to_hex;

// A unique directory under the system temp dir, removed at the end.
class TempDir : public tervin::testing::TempDir {
 public:
  TempDir() : tervin::testing::TempDir("tervin-identity") {}
};

// The status stays -1 when the command could not be started or was ended by a signal, so it cannot
// be mistaken for an exit code, which lies between 0 and 255.
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a shell command, stdout and stderr together.
inline RunResult run(const std::string& cmd) {
  RunResult r;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  // Output is read to the end before pclose, so a command that prints more than the pipe holds
  // does not block. Appending by length keeps zero bytes.
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

using tervin::testing::read_file;
using tervin::testing::write_file;

// Hands out a fixed byte script, for checking rejection sampling.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Once the script is used up it yields zeros without advancing. With the script 5, 9 a request
  // for three bytes gives 5, 9, 0 and consumed() reports 2.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = pos_ < bytes_.size() ? bytes_[pos_++] : 0;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace tervin::identity::test

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "log/log.h"

namespace tervin::identity::test {

struct LogLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// Collects every log line of every target while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { tervin::log::set_log_sink(sink_); }
  // Installs null instead of an earlier sink, so two captures must not overlap.
  ~LogCapture() { tervin::log::set_log_sink(nullptr); }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->mu_lines);
    return sink_->lines;
  }
  // Logger and level must match exactly, while the text may appear anywhere in the message.
  bool has(std::string_view logger, spdlog::level::level_enum level, std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.logger == logger && l.level == level && l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l.logger + ": " + l.text + "\n";
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // The base class locks its own mutex around sink_it_, but lines() reads from outside that
    // lock, so the vector needs this second one.
    mutable std::mutex mu_lines;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard lock(mu_lines);
      // The message holds views that are valid only during this call, so the name and payload are
      // copied into strings.
      lines.push_back({std::string(m.logger_name.data(), m.logger_name.size()), m.level,
                       std::string(m.payload.data(), m.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tervin::identity::test
