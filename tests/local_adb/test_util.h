// Helpers of the debug-bridge tests: hex, a child process on pipes, a
// private configuration directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/dirs.h"
#include "text/app_dirs.h"

namespace tervin::local_adb::test {

using tervin::testing::from_hex;
using tervin::testing::to_hex;

// A program with its stdin and stdout on pipes, killed and reaped at the end.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string read_line() {
    std::string s;
    for (int c; (c = fgetc(from_)) != EOF;) {
      s.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  void write_line(std::string_view line) {
    fprintf(to_, "%.*s\n", static_cast<int>(line.size()), line.data());
    fflush(to_);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A fresh configuration directory for the test's lifetime (removed after).
class ConfigDir : public tervin::testing::ConfigDir {
 public:
  ConfigDir() : tervin::testing::ConfigDir("tervin-adb") {}
};

}  // namespace tervin::local_adb::test
