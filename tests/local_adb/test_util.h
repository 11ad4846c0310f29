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

#include "text/app_dirs.h"

namespace tervin::local_adb::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <typename C>
std::string to_hex(const C& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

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
class ConfigDir {
 public:
  ConfigDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tervin-adb-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    text::set_app_dirs(path_, std::nullopt);
  }
  ~ConfigDir() {
    text::set_app_dirs(std::nullopt, std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tervin::local_adb::test
